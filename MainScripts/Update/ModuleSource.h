#pragma once
// Where the boot takes a code module from: the file packaged with the app, or the kept download
// in the data folder (checked against its signature before it is loaded).
#include <string>
#include <string_view>

#include "Engine/Core/Api.h"

namespace hotshell {

struct HOTSHELL_API ModuleSource {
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

// Which code a boot enters once it knows the server's code version: the one the code-version file
// names when the two agree; the app's packaged code when the server names the app's own version,
// whatever the device keeps, so that rolling the server back to it costs no download and needs no
// published copy; otherwise the server's, downloaded. The launch guard and the packer's verify both
// decide by this; `local` empty stands for a device on any other code.
enum class CodeChoice { Local, Packaged, Download };
constexpr CodeChoice ChooseCode(std::string_view server, std::string_view local, std::string_view app) noexcept {
    if (!local.empty() && server == local) return CodeChoice::Local;
    if (server == app) return CodeChoice::Packaged;
    return CodeChoice::Download;
}

}  // namespace hotshell
