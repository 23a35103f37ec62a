#include "Engine/Code/CodeRuntime.h"
#include "Engine/Code/CodeRuntimeInternal.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Engine/Code/ElfImage.h"
#include "Engine/Code/ModuleImage.h"
#include "Engine/Core/Thread.h"
#include "Engine/Code/Export.h"

namespace engine::code {
namespace {

struct ExportEntry {
    std::string type;
    std::string method;
    void (*fn)();
};

// The export table of the module whose static initialisers are running right now. It is set
// only around dlopen, on the loading thread; registrations from anywhere else are ignored.
thread_local std::vector<ExportEntry>* tCollecting = nullptr;
thread_local bool tCollectFailed = false;

struct LoadedLibrary {
    void* handle;
    int fd;            // kept open: a closed fd's number could come back and alias this library's path
    std::string path;  // "/proc/self/fd/N", the loader's name for it
};

struct Registry {
    std::mutex mutex;
    std::vector<LoadedLibrary> libraries;
    std::vector<std::string> metadata;
};

Registry& TheRegistry() {
    static Registry r;
    return r;
}

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::vector<Type> GroupByType(const std::vector<ExportEntry>& entries) {
    std::vector<std::string> typeOrder;
    std::vector<std::vector<Method>> methods;
    for (const auto& e : entries) {
        auto it = std::find(typeOrder.begin(), typeOrder.end(), e.type);
        std::size_t index = static_cast<std::size_t>(it - typeOrder.begin());
        if (it == typeOrder.end()) {
            typeOrder.push_back(e.type);
            methods.emplace_back();
        }
        auto& list = methods[index];
        // A method exported twice keeps its first entry: one public method per name.
        bool known = std::any_of(list.begin(), list.end(), [&](const Method& m) { return m.Name() == e.method; });
        if (!known) list.emplace_back(e.method, e.fn);
    }
    std::vector<Type> types;
    for (std::size_t i = 0; i < typeOrder.size(); ++i) types.emplace_back(typeOrder[i], std::move(methods[i]));
    return types;
}

// ---- Loaded objects of the process, as the dynamic loader sees them.

struct LoadedObjectInfo {
    std::string soname;  // DT_SONAME, or the file name when the object has none
    std::string path;
    std::vector<std::uint8_t> buildId;
};

std::string BaseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The loader's own data for objects it mapped; trusted, unlike metadata bytes.
std::optional<std::string> InMemorySoname(const dl_phdr_info* info) {
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    const ElfW(Dyn)* dyn = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
            hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    }
    if (!dyn) return std::nullopt;
    std::optional<std::uintptr_t> strtab;
    std::optional<std::uint64_t> sonameAt, strsz;
    for (const auto* d = dyn; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        if (d->d_tag == DT_SONAME) sonameAt = d->d_un.d_val;
        if (d->d_tag == DT_STRSZ) strsz = d->d_un.d_val;
    }
    if (!strtab || !sonameAt || !strsz || *sonameAt >= *strsz) return std::nullopt;
    // Some loaders relocate the dynamic section's addresses in place and some leave them as
    // link-time addresses: take whichever lands inside the object.
    std::uintptr_t table = *strtab;
    if (table < lo || table >= hi) table += info->dlpi_addr;
    if (table < lo || table + *strsz > hi) return std::nullopt;
    const char* s = reinterpret_cast<const char*>(table + *sonameAt);
    return std::string(s, strnlen(s, *strsz - *sonameAt));
}

std::optional<LoadedObjectInfo> FindLoaded(const std::string& soname) {
    struct Search {
        const std::string* soname;
        std::optional<LoadedObjectInfo> found;
    } search{&soname, std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            std::string path = info->dlpi_name ? info->dlpi_name : "";
            auto own = InMemorySoname(info);
            std::string name = own ? *own : BaseName(path);
            if (name.empty() || name != *s.soname) return 0;
            LoadedObjectInfo found{name, path, {}};
            for (int i = 0; i < info->dlpi_phnum && found.buildId.empty(); ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_NOTE) continue;
                const auto* notes = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + ph.p_vaddr);
                found.buildId = BuildIdFromNotes({notes, ph.p_memsz}, ph.p_align);
            }
            s.found = std::move(found);
            return 1;
        },
        &search);
    return search.found;
}

}  // namespace

// ---- Export table

namespace detail {
void RegisterExport(const char* type, const char* method, void (*fn)()) noexcept {
    if (!tCollecting || !type || !method || !fn) return;
    try {
        tCollecting->push_back({type, method, fn});
    } catch (...) {
        tCollectFailed = true;
    }
}
}  // namespace detail

// ---- Types and modules

void Method::Invoke() const { mFn(); }

const Method* Type::GetMethod(const std::string& name) const noexcept {
    for (const auto& m : mMethods)
        if (m.Name() == name) return &m;
    return nullptr;
}

Module::Module(std::string name, std::vector<Type> types) : mName(std::move(name)), mTypes(std::move(types)) {}

// The library stays loaded: methods handed out may still be called, and unloading would run its
// static destructors at a moment nobody chose.
Module::~Module() = default;

const Type* Module::GetType(const std::string& name) const noexcept {
    for (const auto& t : mTypes)
        if (t.Name() == name) return &t;
    return nullptr;
}

std::shared_ptr<Module> LoadModule(const std::vector<std::uint8_t>& bytes, const std::string& name,
                                   std::string* error) {
    std::string reason;
    if (!ElfImage::CheckHeader(bytes, &reason)) {
        SetError(error, "cannot load module \"" + name + "\": " + reason);
        return nullptr;
    }
    auto image = ModuleImage::FromBytes(bytes, &reason);
    if (!image) {
        SetError(error, "cannot load module \"" + name + "\": " + reason);
        return nullptr;
    }
    return LoadModule(std::move(*image), name, error);
}

std::shared_ptr<Module> LoadModule(ModuleImage image, const std::string& name, std::string* error) {
    std::string reason;
    std::uint8_t header[sizeof(Elf64_Ehdr)] = {};
    const std::size_t got = image.Read(0, header);
    if (!ElfImage::CheckHeader(std::span<const std::uint8_t>(header, got), &reason)) {
        SetError(error, "cannot load module \"" + name + "\": " + reason);
        return nullptr;
    }

    // An anonymous memory file: no path on disk that someone could swap between our check and
    // the loader's open. Sealed, so the bytes cannot change under the loader either.
    const int fd = image.Release();
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        SetError(error, "cannot load module \"" + name + "\": sealing the memory file: " + ErrnoText(errno));
        ::close(fd);
        return nullptr;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    std::vector<ExportEntry> entries;
    tCollecting = &entries;
    tCollectFailed = false;
    // The module's static initialisers run inside this call; that cannot be avoided for native
    // code. It is why the loader verifies a downloaded module's signature before handing its
    // bytes here: whatever reaches this line is trusted code. RTLD_NOW binds every symbol now,
    // against the libraries already in the process, so a module with an unresolved symbol fails
    // here, before any of its code has run; RTLD_LOCAL keeps its symbols out of everyone else's.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    tCollecting = nullptr;
    if (!handle) {
        const char* why = ::dlerror();
        SetError(error, "cannot load module \"" + name + "\": " + (why ? why : "unknown loader error"));
        ::close(fd);
        return nullptr;
    }
    registry.libraries.push_back({handle, fd, path});
    if (tCollectFailed) {
        SetError(error, "cannot load module \"" + name + "\": out of memory reading its export table");
        return nullptr;
    }
    if (entries.empty()) {
        SetError(error, "cannot load module \"" + name + "\": no export table");
        return nullptr;
    }
    return std::make_shared<Module>(name, GroupByType(entries));
}

// ---- Supplementary metadata

MetadataResult LoadSupplementaryMetadata(const std::vector<std::uint8_t>& bytes, MetadataMode mode) {
    if (mode != MetadataMode::Exact && mode != MetadataMode::Superset)
        return MetadataResult::InvalidMode;
    auto image = ElfImage::Parse(bytes, nullptr);
    if (!image) return MetadataResult::NotALibrary;
    if (!image->soname()) return MetadataResult::LibraryNotLoaded;

    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto loaded = FindLoaded(*image->soname());
    if (!loaded) return MetadataResult::LibraryNotLoaded;
    bool fromBytes = std::any_of(registry.libraries.begin(), registry.libraries.end(),
                                 [&](const LoadedLibrary& l) { return l.path == loaded->path; });
    if (fromBytes) return MetadataResult::LoadedFromBytes;
    if (std::find(registry.metadata.begin(), registry.metadata.end(), loaded->soname) != registry.metadata.end())
        return MetadataResult::AlreadyRecorded;
    // Without build ids on both sides nothing proves the bytes are the loaded build.
    bool same = !image->buildId().empty() && image->buildId() == loaded->buildId;
    if (!same && mode == MetadataMode::Exact) return MetadataResult::OtherBuild;
    registry.metadata.push_back(loaded->soname);
    return MetadataResult::Recorded;
}

std::vector<std::string> LoadedMetadataNames() {
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.metadata;
}

void ForgetLoadedMetadata() {
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.metadata.clear();
}

}  // namespace engine::code
