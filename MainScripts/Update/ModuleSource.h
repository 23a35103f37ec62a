#pragma once
// Where the boot takes a code module from: the file packaged with the app, or the kept download
// in the data folder (checked against its signature before it is loaded).
#include <string>

namespace hotshell {

struct ModuleSource {
    enum class Kind {
        Packaged,  // shipped with the app: trusted as it is
        Kept,      // downloaded: it carries a trailer that must verify for the version loaded
    };
    Kind kind = Kind::Packaged;
    std::string path;

    static ModuleSource PackagedFile(std::string path) { return {Kind::Packaged, std::move(path)}; }
    static ModuleSource KeptFile(std::string path) { return {Kind::Kept, std::move(path)}; }
    bool IsKept() const noexcept { return kind == Kind::Kept; }
};

}  // namespace hotshell
