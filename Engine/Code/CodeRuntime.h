#pragma once
// The hot-update code runtime. Game code modules are native shared libraries loaded from bytes
// (through an anonymous memory file, so no path on disk can be swapped under us); all of their
// symbols are bound at load time against the libraries already in the process.
//
// A module declares what may be entered through an export table (see Export.h): types by name,
// each with public static parameterless methods.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Code/ModuleImage.h"
#include "Engine/Core/Api.h"

namespace engine::code {

class Module;

class HOTSHELL_API Method {
public:
    const std::string& Name() const noexcept { return mName; }
    // Runs the method, without instance or arguments. An exception it throws reaches the caller.
    void Invoke() const;

    Method(std::string name, void (*fn)()) : mName(std::move(name)), mFn(fn) {}

private:
    std::string mName;
    void (*mFn)();
};

class HOTSHELL_API Type {
public:
    const std::string& Name() const noexcept { return mName; }
    // The public static method of that name, or null.
    const Method* GetMethod(const std::string& name) const noexcept;
    const std::vector<Method>& Methods() const noexcept { return mMethods; }

    Type(std::string name, std::vector<Method> methods) : mName(std::move(name)), mMethods(std::move(methods)) {}

private:
    std::string mName;
    std::vector<Method> mMethods;
};

class HOTSHELL_API Module {
public:
    ~Module();
    const std::string& Name() const noexcept { return mName; }
    // The type of that name (no namespace), or null.
    const Type* GetType(const std::string& name) const noexcept;
    const std::vector<Type>& Types() const noexcept { return mTypes; }

    Module(std::string name, std::vector<Type> types);

private:
    std::string mName;
    std::vector<Type> mTypes;
};

// Loads a module from its bytes. Not a shared library of this machine, a symbol that does not
// resolve, or a library without an export table: nullptr, and the reason in `error`. Bytes that
// are not a shared library and libraries with unresolved symbols run nothing; a library without
// an export table has run its static initialisers, but nothing of it is entered. Loaded
// libraries stay loaded for the life of the process. Safe to call from any one thread at a time.
HOTSHELL_API std::shared_ptr<Module> LoadModule(const std::vector<std::uint8_t>& bytes, const std::string& name,
                                   std::string* error = nullptr);
// The same for bytes already staged in a memory file (a module read from disk goes there without
// a copy of ours); the image is used up.
HOTSHELL_API std::shared_ptr<Module> LoadModule(ModuleImage image, const std::string& name, std::string* error = nullptr);

enum class MetadataMode { Exact = 0, Superset = 1 };

// Result codes of LoadSupplementaryMetadata.
enum class MetadataResult {
    Recorded = 0,
    NotALibrary = 1,       // the bytes are not a metadata file
    LibraryNotLoaded = 2,  // no such ahead-of-time module in the process
    LoadedFromBytes = 3,   // the library named is a module loaded from bytes
    AlreadyRecorded = 4,   // recorded before
    InvalidMode = 5,
    OtherBuild = 6,        // exact mode: the bytes are another build of it
};

// Records supplementary metadata for an ahead-of-time module. On this platform those are the
// shared libraries a game module links against, and the metadata file is the library file
// itself: its soname names the library that must be loaded in the process, and its GNU build id
// must equal the loaded one's, except in superset mode, where another build is accepted.
HOTSHELL_API MetadataResult LoadSupplementaryMetadata(const std::vector<std::uint8_t>& bytes, MetadataMode mode);

}  // namespace engine::code
