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

namespace engine::code {

class Module;

class Method {
public:
    const std::string& Name() const noexcept { return mName; }
    // Runs the method, without instance or arguments. An exception it throws reaches the caller.
    void Invoke() const;

    Method(std::string name, void (*fn)()) : mName(std::move(name)), mFn(fn) {}

private:
    std::string mName;
    void (*mFn)();
};

class Type {
public:
    const std::string& Name() const noexcept { return mName; }
    // The public static method of that name, or null.
    const Method* GetMethod(const std::string& name) const noexcept;

    Type(std::string name, std::vector<Method> methods) : mName(std::move(name)), mMethods(std::move(methods)) {}

private:
    std::string mName;
    std::vector<Method> mMethods;
};

class Module {
public:
    ~Module();
    const std::string& Name() const noexcept { return mName; }
    // The type of that name (no namespace), or null.
    const Type* GetType(const std::string& name) const noexcept;
    const std::vector<Type>& Types() const noexcept { return mTypes; }

    struct Private;
    Module(std::string name, void* library, std::vector<Type> types);

private:
    std::string mName;
    void* mLibrary;
    std::vector<Type> mTypes;
};

// Loads a module from its bytes. Not a shared library, a symbol that does not resolve, or a
// library without an export table: nullptr, and the reason in `error`. Nothing of a rejected
// module runs. Loaded modules stay loaded for the life of the process.
std::shared_ptr<Module> LoadModule(const std::vector<std::uint8_t>& bytes, const std::string& name,
                                   std::string* error = nullptr);

enum class HomologousImageMode { Consistent = 0, SuperSet = 1 };

// Result codes of LoadMetadataForAOTAssembly.
enum class LoadImageErrorCode {
    OK = 0,
    BAD_IMAGE_FORMAT = 1,        // the bytes are not a metadata file
    AOT_ASSEMBLY_NOT_FIND = 2,   // no such ahead-of-time module in the process
    HOMOLOGOUS_ONLY_SUPPORT_AOT_ASSEMBLY = 3,
    HOMOLOGOUS_ASSEMBLY_HAS_BEEN_LOADED = 4,  // recorded before
    INVALID_HOMOLOGOUS_MODE = 5,
};

// Records supplementary metadata for an ahead-of-time module (a library that game modules link
// against). The bytes are a metadata file the build writes; in SuperSet mode it may describe
// more than the module in this process holds.
LoadImageErrorCode LoadMetadataForAOTAssembly(const std::vector<std::uint8_t>& bytes, HomologousImageMode mode);
// Names whose metadata was recorded (tests).
std::vector<std::string> LoadedMetadataNames();

}  // namespace engine::code
