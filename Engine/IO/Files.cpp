#include "Engine/IO/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Engine/Core/Thread.h"

namespace engine::files {
namespace {

namespace fs = std::filesystem;

// Gives false so that callers can fail in one statement. The error number is a parameter because
// cleanup calls such as close may overwrite errno first.
bool Fail(std::string* error, const std::string& what, const std::string& path, int err) {
    if (error) *error = what + " " + path + ": " + ErrnoText(err);
    return false;
}

// One write may take only part of the data: if 4 of 10 bytes go out, the pointer moves on by 4 and
// the loop offers the other 6. Size 0 succeeds without a call.
bool WriteFully(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes a rename durable: the folder entry itself has to reach the disk too.
void SyncFolderOf(const std::string& path) {
    const std::string dir = DirectoryName(path);
    const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.Get());
}

// Writes a whole file through a fresh descriptor; `flags` decides create/truncate/exclusive.
bool WriteFile(const std::string& path, int flags, const void* data, std::size_t size, bool sync,
               std::string* error) {
    // Never through a link: a link planted in the data folder must not steer a write elsewhere.
    UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return Fail(error, "cannot create", path, errno);
    if (!WriteFully(fd.Get(), data, size) || (sync && ::fsync(fd.Get()) != 0) || fd.Close() != 0) {
        const int err = errno;
        return Fail(error, "cannot write", path, err);
    }
    return true;
}

// Reads the rest of `fd` into `out`; false, with the reason, on a read error or once more than
// `limit` bytes have arrived.
template <class Container>
bool ReadToEnd(int fd, Container& out, const std::string& path, std::size_t limit, std::string* error) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return Fail(error, "cannot read", path, err);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
        if (out.size() > limit) {
            if (error) *error = path + " is larger than expected";
            return false;
        }
    }
    return true;
}

template <class Container>
std::optional<Container> ReadFile(const std::string& path, std::string* error) {
    const OpenedFile file = OpenRegularFile(path);
    if (!file) {
        Fail(error, file.notRegular ? "cannot read" : "cannot open", path, file.Errno());
        return std::nullopt;
    }
    const int fd = file.fd.Get();
    Container out;
    // The size is known for a regular file: read straight into the result, in one go where the
    // system allows; a file that grew meanwhile is read on to its end.
    if (file.status.st_size > 0) {
        out.resize(static_cast<std::size_t>(file.status.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                Fail(error, "cannot read", path, err);
                return std::nullopt;
            }
            if (n == 0) break;  // it shrank: what is there is what it holds
            done += static_cast<std::size_t>(n);
        }
        const bool shrank = done < out.size();
        out.resize(done);
        if (shrank) return out;
    }
    if (!ReadToEnd(fd, out, path, SIZE_MAX, error)) return std::nullopt;
    return out;
}

// The folder at `path` and every folder below it, parents first, when they hold nothing but
// folders; false with the first other entry in `held` (or the depth or count it ran past).
// Never follows a link: one inside counts as something held.
bool ListFoldersOnly(const std::string& path, int depth, std::vector<std::string>& folders, std::string& held) {
    constexpr int kMaxDepth = 16;
    constexpr std::size_t kMaxFolders = 1024;
    if (depth > kMaxDepth || folders.size() >= kMaxFolders) {
        held = "folders nested too deep or too many";
        return false;
    }
    folders.push_back(path);
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code typeError;
        const auto type = it->symlink_status(typeError).type();
        if (typeError || type != fs::file_type::directory) {
            held = it->path().string();
            return false;
        }
        if (!ListFoldersOnly(it->path().string(), depth + 1, folders, held)) return false;
    }
    if (ec) {
        held = "entries that cannot be listed (" + ec.message() + ")";
        return false;
    }
    return true;
}

// lstat looks at the entry itself, so a link to a regular file gives false here, unlike in
// FileExists.
bool IsRegularFileNoFollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool FileExists(const std::string& path) {
    std::error_code ec;
    // This test follows links: a link to a regular file counts, a dangling one does not. The error
    // code overload turns a failed lookup into false instead of an exception.
    return !path.empty() && fs::is_regular_file(path, ec);
}

bool DirectoryExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

std::string DirectoryName(const std::string& path) {
    // For "a//b" the last slash is at index 2 and the last other character before it at index 0,
    // which leaves "a". For "/x" nothing but slashes precedes the name, so the root is returned.
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    // Collapse the separators before the name: "a//b" -> "a"; the root stays "/".
    auto end = path.find_last_not_of('/', slash);
    if (end == std::string::npos) return "/";
    return path.substr(0, end + 1);
}

bool CreateDirectory(const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error) *error = "cannot create a folder with an empty path";
        return false;
    }
    std::error_code ec;
    fs::create_directories(path, ec);
    // The outcome decides, not the error code: a folder that was already there, or that another
    // process made meanwhile, is a success.
    if (DirectoryExists(path)) return true;
    if (error) *error = "cannot create folder " + path + ": " + (ec ? ec.message() : "a file is in the way");
    return false;
}

bool IsLink(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool EntryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool RemoveEntry(const std::string& path, std::string* error) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return Fail(error, "cannot remove", path, errno);
    std::vector<std::string> folders;
    std::string held;
    if (!ListFoldersOnly(path, 0, folders, held)) {
        if (error) *error = "cannot remove " + path + ": it is a folder with " + held + " in it";
        return false;
    }
    // Deepest first, and only ever rmdir: something put in meanwhile stops it, and never goes.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (::rmdir(it->c_str()) != 0 && errno != ENOENT) return Fail(error, "cannot remove", *it, errno);
    return true;
}

// Unlike RemoveEntry, this never removes a folder: unlink's refusal is reported as the error.
bool DeleteFile(const std::string& path, std::string* error) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;  // gone either way
    return Fail(error, "cannot delete", path, errno);
}

std::optional<std::string> ReadAllText(const std::string& path, std::string* error) {
    auto text = ReadFile<std::string>(path, error);
    // Editors on some systems put a byte-order mark in front of UTF-8; it is not part of the text.
    if (text && text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    return text;
}

std::optional<std::vector<std::uint8_t>> ReadAllBytes(const std::string& path, std::string* error) {
    return ReadFile<std::vector<std::uint8_t>>(path, error);
}

bool WriteAllText(const std::string& path, std::string_view text, std::string* error) {
    // Truncates the file in place and does not wait for the disk, so a reader may meet it half
    // written; ReplaceAtomically is the choice where that matters.
    return WriteFile(path, O_CREAT | O_TRUNC, text.data(), text.size(), false, error);
}

bool WriteAllBytes(const std::string& path, const void* data, std::size_t size, std::string* error) {
    return WriteFile(path, O_CREAT | O_TRUNC, data, size, false, error);
}

bool ReplaceAtomically(const std::string& path, const void* data, std::size_t size, std::string* error) {
    static std::atomic<unsigned> counter{0};
    // The process id keeps processes apart and the counter keeps calls within one apart, as in
    // "x.tmp-42-1". Staying in the target's folder keeps the rename within one file system.
    const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    // Whatever sits at the temporary's name (a planted link, a leftover) goes first, never followed.
    if (EntryExists(temp)) RemoveEntry(temp);
    // O_EXCL makes the open fail if the name was taken again since the check above. The flush must
    // finish before the rename exposes the contents.
    if (!WriteFile(temp, O_CREAT | O_EXCL, data, size, true, error)) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Fail(error, "cannot replace", path, err);
    }
    SyncFolderOf(path);
    return true;
}

bool ReplaceAtomically(const std::string& path, std::string_view text, std::string* error) {
    return ReplaceAtomically(path, text.data(), text.size(), error);
}

bool MoveAtomically(const std::string& from, const std::string& to, std::string* error) {
    const OpenedFile file = OpenRegularFile(from);
    if (file.notRegular) return Fail(error, "refused to move a non-file", from, EINVAL);
    if (!file) return Fail(error, "cannot open", from, file.error);
    if (::fsync(file.fd.Get()) != 0) {
        const int err = errno;
        return Fail(error, "cannot flush", from, err);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(error, "cannot move " + from + " to", to, errno);
    SyncFolderOf(to);
    return true;
}

bool MoveOver(const std::string& from, const std::string& to, std::string* error) {
    if (!IsRegularFileNoFollow(from)) return Fail(error, "refused to move a link or non-file", from, ELOOP);
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(error, "cannot move " + from + " to", to, errno);
    return true;
}

// The added "/." makes DirectoryName give back the folder itself: "a/b" becomes "a/b/.", whose
// folder part is "a/b".
void SyncFolder(const std::string& folder) { SyncFolderOf(folder + "/."); }

OpenedFile OpenRegularFile(const std::string& path, const OpenOptions& how) {
    OpenedFile file;
    const int flags = how.flags | O_NONBLOCK | O_CLOEXEC | (how.followLink ? 0 : O_NOFOLLOW);
    file.fd.Reset(::openat(how.dirFd, path.c_str(), flags, how.mode));
    if (!file.fd || ::fstat(file.fd.Get(), &file.status) != 0) {
        file.error = errno;
        file.fd.Reset();
    } else if (!S_ISREG(file.status.st_mode)) {
        file.notRegular = true;
        file.fd.Reset();
    }
    return file;
}

namespace {
std::optional<std::string> ReadSmall(const std::string& path, std::size_t maxBytes, std::string* error, bool followLink) {
    const OpenedFile file = OpenRegularFile(path, {.followLink = followLink});
    if (!file && !file.notRegular) {
        Fail(error, "cannot open", path, file.error);
        return std::nullopt;
    }
    if (!file || static_cast<std::uint64_t>(file.status.st_size) > maxBytes) {
        if (error) *error = path + (file ? " is larger than expected" : " is not a regular file");
        return std::nullopt;
    }
    std::string out;
    if (!ReadToEnd(file.fd.Get(), out, path, maxBytes, error)) return std::nullopt;  // also when it grew meanwhile
    return out;
}
}  // namespace

std::optional<std::string> ReadSmallText(const std::string& path, std::size_t maxBytes, std::string* error) {
    return ReadSmall(path, maxBytes, error, false);
}

std::optional<std::string> ReadSmallPackagedText(const std::string& path, std::size_t maxBytes, std::string* error) {
    return ReadSmall(path, maxBytes, error, true);
}

int OpenRegularFileBeneath(const std::string& folder, std::string_view relative, std::string* error) {
    const std::string shown = folder + "/" + std::string(relative);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        const int err = errno;
        return Fail(error, "cannot open", folder, err), -1;
    }
    for (;;) {
        const std::size_t slash = relative.find('/');
        const std::string part(relative.substr(0, slash));
        if (part.empty() || part == "." || part == "..") return Fail(error, "refused to open", shown, EINVAL), -1;
        if (slash == std::string_view::npos) {
            OpenedFile file = OpenRegularFile(part, {.dirFd = dir.Get()});
            if (!file) return Fail(error, file.notRegular ? "cannot read" : "cannot open", shown, file.Errno()), -1;
            return file.fd.Release();
        }
        // Each folder on the way is opened without following a link either, so none steers the
        // open outside `folder`.
        dir.Reset(::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            const int err = errno;
            return Fail(error, "cannot open", shown, err), -1;
        }
        relative.remove_prefix(slash + 1);
    }
}

bool LinkOver(const std::string& from, const std::string& to, std::string* error) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return Fail(error, "cannot link", from, errno);
    if (!S_ISREG(st.st_mode)) return Fail(error, "refused to link a link or non-file", from, EINVAL);
    static std::atomic<unsigned> counter{0};
    // link() cannot replace an existing name, so the new link is made under a temporary name and
    // then renamed over `to`.
    const std::string temp = to + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ::unlink(temp.c_str());
    if (::link(from.c_str(), temp.c_str()) != 0) {
        const int err = errno;
        // These codes mean that the file system refuses hard links or that the file has reached
        // its link limit, where a copy still works. Other errors, such as `to` being on another
        // file system, are reported.
        if (err != EPERM && err != ENOTSUP && err != EMLINK) return Fail(error, "cannot link " + from + " to", temp, err);
        auto bytes = ReadAllBytes(from, error);
        return bytes && ReplaceAtomically(to, bytes->data(), bytes->size(), error);
    }
    // If the move fails, its reason is already in `error`; the comma expression then drops the
    // temporary link and yields false.
    return MoveAtomically(temp, to, error) || (::unlink(temp.c_str()), false);
}

}  // namespace engine::files
