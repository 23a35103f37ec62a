#pragma once
// Compressed copies of content files, made once by the packer so that a content server sends
// them as they are ("gzip_static" and the like) instead of compressing every answer: "<file>.gz"
// (gzip format) and "<file>.zst" beside the file. Clients that ask for an encoding get the copy
// and decode it; the digest and signature still cover the file itself. Nothing here throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"

namespace hotshell {

// The whole of `data` as one gzip member (zlib, level 1 to 9) or one zstd frame with its
// checksum (level 1 to 19); nullopt with the reason in `error` on failure.
HOTSHELL_TOOLS_API std::optional<std::vector<std::uint8_t>> GzipBytes(const void* data, std::size_t size, int level = 9,
                                                   std::string* error = nullptr);
HOTSHELL_TOOLS_API std::optional<std::vector<std::uint8_t>> ZstdBytes(const void* data, std::size_t size, int level = 19,
                                                   std::string* error = nullptr);

struct HOTSHELL_TOOLS_API PrecompressOptions {
    bool gzip = true;
    bool zstd = true;
};

// Writes "<path>.gz" and "<path>.zst" (as chosen) beside the regular file at `path`, each
// replaced atomically; a copy no smaller than the file is still written, so the server's answer
// never depends on which copies happen to exist. False with the reason in `error` on failure.
HOTSHELL_TOOLS_API bool WritePrecompressedCopies(const std::string& path, std::string* error = nullptr,
                              const PrecompressOptions& options = {});

// Whether the copy at `copyPath` ("<file>.gz" or "<file>.zst", told apart by that suffix)
// decodes to exactly the bytes of the regular file at `filePath`: decoded and compared in pieces,
// stopping at the first byte past the file's. False with the reason in `error` otherwise (a copy
// made before the file last changed, a corrupt one, a name of neither kind).
HOTSHELL_TOOLS_API bool CopyDecodesTo(const std::string& copyPath, const std::string& filePath,
                                      std::string* error = nullptr);

}  // namespace hotshell
