#pragma once
// A module's bytes staged in the memory file the code runtime loads it from. A module read from
// disk goes into it in the kernel, file to memory file, without passing through a buffer of ours;
// the few bytes the shell changes before loading (the disguised byte, a signature trailer) are
// changed in place. LoadModule seals the file, so the loader sees exactly what was checked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "Engine/Core/Api.h"
#include "Engine/IO/Digest.h"
#include "Engine/IO/UniqueFd.h"

namespace engine::code {

// What tells one file from another at the same path: a file replaced, or written to in place, has
// another identity (the change time moves even when the size and modification time are put back).
struct HOTSHELL_API FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path`, never through a link; nullopt for anything else.
HOTSHELL_API std::optional<FileIdentity> IdentityOf(const std::string& path);

class HOTSHELL_API ModuleImage {
public:
    // The regular file at `path` (never through a link), copied whole into a new memory file.
    // A file that shrinks while it is copied ends where it ends. nullopt, and why, on failure,
    // when `stop` is asked for while the copy runs (it is checked between pieces), and for a file
    // longer than `maxBytes`, which is never copied.
    // With `digestBytes`, the SHA-256 of the image's first that many bytes is taken while it is
    // copied, by a second thread that reads back the pieces already in the memory file, so the
    // copy takes about as long as the longer of the two rather than their sum (see DigestOf).
    static std::optional<ModuleImage> FromFile(const std::string& path, std::string* error = nullptr,
                                               std::stop_token stop = {},
                                               std::uint64_t maxBytes = UINT64_MAX,
                                               std::optional<std::uint64_t> digestBytes = std::nullopt);
    // A copy of `bytes` in a new memory file.
    static std::optional<ModuleImage> FromBytes(std::span<const std::uint8_t> bytes, std::string* error = nullptr);
    // A new memory file of `size` zero bytes, to be filled in place through Writable() (a patch
    // decodes straight into it).
    static std::optional<ModuleImage> WithSize(std::size_t size, std::string* error = nullptr);

    ModuleImage(ModuleImage&& other) noexcept;
    ModuleImage& operator=(ModuleImage&& other) noexcept;
    ModuleImage(const ModuleImage&) = delete;
    ModuleImage& operator=(const ModuleImage&) = delete;
    ~ModuleImage();

    std::size_t size() const noexcept { return mSize; }
    // The identity of the file FromFile copied, when it did not change while it was copied;
    // nullopt for an image made from bytes or from a file that changed under the copy.
    const std::optional<FileIdentity>& source() const noexcept { return mSource; }
    // All bytes, read-only, for checks that read them whole (signatures); mapped on first use and
    // valid until the image is changed or loaded. Empty when the mapping fails.
    std::span<const std::uint8_t> Bytes() const;
    // The SHA-256 of the first `bytes` bytes, when FromFile took it over exactly that many and no
    // write or cut has touched them since; nullopt otherwise (a file shorter than that, no
    // thread to hash on), and the caller hashes Bytes() itself.
    std::optional<Sha256Digest> DigestOf(std::size_t bytes) const;
    // Records the SHA-256 of the first `bytes` bytes as the code that has just written them took
    // it (a patch decoded into the image); DigestOf then gives it, under the same rules.
    void NoteDigest(std::size_t bytes, const Sha256Digest& digest);
    // All bytes, writable in place through a shared mapping (Bytes() then gives the same one);
    // valid as Bytes() is. Empty when the mapping fails. Drops any digest taken before.
    std::span<std::uint8_t> Writable();
    // Copies all bytes to the end of `fd`, in the kernel where it can (a kept copy on disk).
    bool CopyTo(int fd, std::string* error = nullptr) const;
    // Adds `bytes` at the end.
    bool Append(std::span<const std::uint8_t> bytes);
    // Copies the bytes from `offset` into `out` (fewer at the end); gives how many.
    std::size_t Read(std::size_t offset, std::span<std::uint8_t> out) const;
    // Overwrites bytes from `offset`; false when they do not all lie within the image.
    bool Write(std::size_t offset, std::span<const std::uint8_t> bytes);
    // Cuts the image to its first `size` bytes.
    bool Truncate(std::size_t size);

    // The memory file, handed to the runtime (which then owns it); -1 afterwards.
    int Release() noexcept;

private:
    explicit ModuleImage(int fd) noexcept : mFd(fd) {}
    void Unmap() const noexcept;

    struct PrefixDigest {
        std::size_t bytes = 0;
        Sha256Digest value{};
    };

    UniqueFd mFd;
    std::size_t mSize = 0;
    std::optional<FileIdentity> mSource;
    std::optional<PrefixDigest> mDigest;
    mutable const std::uint8_t* mMap = nullptr;
    mutable bool mWritable = false;  // mMap is a writable mapping
};

}  // namespace engine::code
