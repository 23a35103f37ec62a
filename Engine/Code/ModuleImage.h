#pragma once
// A module's bytes staged in the memory file the code runtime loads it from. A module read from
// disk goes into it in the kernel, file to memory file, without passing through a buffer of ours;
// the few bytes the shell changes before loading (the disguised byte, a signature trailer) are
// changed in place. LoadModule seals the file, so the loader sees exactly what was checked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace engine::code {

class ModuleImage {
public:
    // The regular file at `path` (never through a link), copied whole into a new memory file.
    // A file that shrinks while it is copied ends where it ends. nullopt, and why, on failure.
    static std::optional<ModuleImage> FromFile(const std::string& path, std::string* error = nullptr);
    // A copy of `bytes` in a new memory file.
    static std::optional<ModuleImage> FromBytes(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

    ModuleImage(ModuleImage&& other) noexcept;
    ModuleImage& operator=(ModuleImage&& other) noexcept;
    ModuleImage(const ModuleImage&) = delete;
    ModuleImage& operator=(const ModuleImage&) = delete;
    ~ModuleImage();

    std::size_t size() const noexcept { return mSize; }
    // All bytes, read-only, for checks that read them whole (signatures); mapped on first use and
    // valid until the image is changed or loaded. Empty when the mapping fails.
    std::span<const std::uint8_t> Bytes() const;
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

    int mFd = -1;
    std::size_t mSize = 0;
    mutable const std::uint8_t* mMap = nullptr;
};

}  // namespace engine::code
