#pragma once
// The file operations the shell uses. None throws: failures give false / nullopt and leave the
// reason in the optional `error` text. None follows a link at the file's own name: reads and
// writes refuse one, and nothing renames one into place.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/IO/UniqueFd.h"

namespace engine::files {

HOTSHELL_API bool FileExists(const std::string& path);
HOTSHELL_API bool DirectoryExists(const std::string& path);
// The folder part of a path ("a/b/c.txt" -> "a/b"; "c.txt" -> "").
HOTSHELL_API std::string DirectoryName(const std::string& path);
// Creates the folder and its parents; true when it exists afterwards.
HOTSHELL_API bool CreateDirectory(const std::string& path, std::string* error = nullptr);
HOTSHELL_API bool DeleteFile(const std::string& path, std::string* error = nullptr);
// Whether `path` itself is a symbolic link (dangling or not).
HOTSHELL_API bool IsLink(const std::string& path);
// Whether anything at all is at `path` (a file, a folder, a link, even a dangling one).
HOTSHELL_API bool EntryExists(const std::string& path);
// Removes whatever is at `path` without following it: a link goes, not what it names. A folder
// goes only while it holds no file (folders only, or nothing): one with anything else in it was
// put there by someone else, and is refused untouched. True when nothing is there afterwards.
HOTSHELL_API bool RemoveEntry(const std::string& path, std::string* error = nullptr);

HOTSHELL_API std::optional<std::string> ReadAllText(const std::string& path, std::string* error = nullptr);
HOTSHELL_API std::optional<std::vector<std::uint8_t>> ReadAllBytes(const std::string& path, std::string* error = nullptr);
// UTF-8 without byte-order mark; creates or truncates, flushes.
HOTSHELL_API bool WriteAllText(const std::string& path, std::string_view text, std::string* error = nullptr);
HOTSHELL_API bool WriteAllBytes(const std::string& path, const void* data, std::size_t size, std::string* error = nullptr);
// Writes a temporary file beside `path`, flushes it to disk and renames it over `path`: a reader
// sees the old contents or the new ones, never a torn file.
HOTSHELL_API bool ReplaceAtomically(const std::string& path, const void* data, std::size_t size, std::string* error = nullptr);
HOTSHELL_API bool ReplaceAtomically(const std::string& path, std::string_view text, std::string* error = nullptr);
// Renames `from` over `to` after flushing `from` to disk (for files written elsewhere first).
// Both moves refuse a `from` that is not a regular file.
HOTSHELL_API bool MoveAtomically(const std::string& from, const std::string& to, std::string* error = nullptr);
// Renames `from` over `to` in one step, without waiting for the disk: for files that are checked
// whenever they are read, so that a copy cut short by a power loss is caught then.
HOTSHELL_API bool MoveOver(const std::string& from, const std::string& to, std::string* error = nullptr);

// Flushes a folder's entries to disk: a deletion made before it survives a power loss.
HOTSHELL_API void SyncFolder(const std::string& folder);

// How OpenRegularFile opens: `flags` as for open(2) (read-only unless told; with O_CREAT a new
// file gets `mode`), relative to `dirFd`. A link at the file's own name is refused unless
// `followLink` (only for files outside the data folder, such as the packaged ones).
struct HOTSHELL_API OpenOptions {
    int flags = O_RDONLY;
    mode_t mode = 0666;
    int dirFd = AT_FDCWD;
    bool followLink = false;
};
// An opened regular file with its status, or why not: `error` holds the errno of the open (or of
// reading its status) that failed; `notRegular` says something else (a folder, a pipe, a device)
// is at the name, with its status in `status`.
struct HOTSHELL_API OpenedFile {
    UniqueFd fd;
    struct stat status {};
    int error = 0;
    bool notRegular = false;
    explicit operator bool() const { return fd.Valid(); }
    // The errno that describes the failure (EISDIR / EINVAL for something not a regular file).
    int Errno() const { return notRegular ? (S_ISDIR(status.st_mode) ? EISDIR : EINVAL) : error; }
};
// Opens a regular file, never through a link at its name and never waiting: a pipe put where a
// file should be is refused, not waited on (the descriptor is non-blocking, which a regular file
// ignores).
HOTSHELL_API OpenedFile OpenRegularFile(const std::string& path, const OpenOptions& how = {});

// Reads a small bookkeeping file: a regular file only (never through a link, never a pipe that
// could block), at most `maxBytes`; a larger file counts as damaged and gives nullopt.
HOTSHELL_API std::optional<std::string> ReadSmallText(const std::string& path, std::size_t maxBytes, std::string* error = nullptr);
// The same for a file the app ships, which may be reached through a link (still never a pipe).
HOTSHELL_API std::optional<std::string> ReadSmallPackagedText(const std::string& path, std::size_t maxBytes,
                                                 std::string* error = nullptr);
// Opens `relative` ("a/b/c", below `folder`) to read: a regular file only, reached through no link
// at any of its parts, never climbing out (an empty, "." or ".." part is refused) and never
// waiting on a pipe. The descriptor, which the caller closes, or -1 with the reason in `error`.
HOTSHELL_API int OpenRegularFileBeneath(const std::string& folder, std::string_view relative, std::string* error = nullptr);
// Makes `to` a second name of the regular file `from`, replacing `to` in one step (a hard link
// beside `to`, flushed, then renamed over it); where the file system has no hard links, a flushed
// copy. `from` keeps its name.
HOTSHELL_API bool LinkOver(const std::string& from, const std::string& to, std::string* error = nullptr);

}  // namespace engine::files
