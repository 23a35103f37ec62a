#pragma once
// Delta patches that code byte differences: the second patch method beside the reference-prefix
// frame of ModulePatch.h.
//
// The maker sorts the suffixes of the older module and walks the newer one, finding for each
// place the longest match in the older; close matches that differ in a few bytes (an address
// inside otherwise equal code) are extended across those bytes. What comes out is three streams:
// control entries (copy this many bytes from the older module, adding the difference bytes; then
// this many new bytes; then move in the older module), the differences themselves (mostly zeros),
// and the new bytes, each compressed with zstd at a high level.
//
// The file, all numbers little-endian:
//   header   4 bytes kByteDiffMagic, 1 byte format (1; 3 below), 1 byte method (1: byte differences),
//            1 byte filter (bits: 1 x86-64 branch and RIP-relative operands; 2 address moves;
//            BranchFilter.h), 1 byte 0,
//            8 bytes base size, 8 bytes result size, 32 bytes SHA-256 of the base, 32 of the result
//   ranges   with any filter: the base's code ranges, then the result's (BranchFilter.h); with
//            filter bit 1 the differences are between the two modules rewritten there, undone as
//            the result is made
//   moves    with filter bit 2: a varint byte count, then the address moves (BranchFilter.h):
//            the base's 8-byte values outside its code that lie in a move were moved by it before
//            the differences were taken (the result is not rewritten: nothing to undo)
//   segments each: six varints (control, difference and new bytes as decoded; then each as
//            packed), then the three packed pieces in that order. A segment makes at most
//            kByteDiffSegmentBytes of the result; each stream is one zstd frame across all
//            segments, flushed at every segment's end so a segment decodes on its own arrival.
//   end      a segment of six zeros; nothing follows.
// Format 3 (method 1) is format 1 with every zstd frame without its magic number and no end
// segment: the segments end where they have made the header's result size (none for an empty
// result).
// Applying keeps one segment in memory (and the three decoders' windows, at most 2^22 bytes
// each), reads the older module where the control entries point and hands the result out in
// pieces as each segment arrives: memory stays bounded whatever the module's size. The base's
// digest is made on a thread of its own meanwhile (hotshell-patch), and checked at the end,
// before the result is called good.
//
// Format 2 (method 2: byte differences in the result's order) carries the same header (format 2,
// method 2), ranges and moves, then
//   control  a varint byte count as decoded, a varint byte count as packed, and one zstd frame of
//            all control entries (at most kInPlaceControlBytes decoded);
//   bytes    one zstd frame, with its content size, to the patch's end (none for an empty result):
//            the result in its own order, where each byte is either the difference to add to the
//            older module's byte the control entries point at, or a new byte.
// It decodes straight into memory that holds the whole result (the memory file the module is
// loaded from): zstd then keeps no window of its own and reads back what it wrote, so the window
// may span the whole module at no memory cost. Once the frame is done, one pass adds the older
// module's bytes where the entries say, undoes the filter and digests the result a piece behind
// (on a thread of its own). Beyond the result's memory it holds the control entries and zstd's
// input block. Patches of format 1 still apply.
//
// Format 3 (method 2) is format 2 with both zstd frames without their magic number, the bytes
// frame without its content size (the header's result size), and the control entries stored as
// they are (packed size equal to decoded size) where zstd would not make them smaller.
//
// The base's and the result's digests are checked: a patch for another base or a result that
// differs fails, as an error text, and the caller downloads the whole module. Nothing here throws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/IO/Digest.h"
#include "MainScripts/Update/ModulePatch.h"

namespace hotshell {

// Not a zstd frame's magic number, so one look at the first four bytes tells the methods apart.
inline constexpr std::uint8_t kByteDiffMagic[4] = {0x89, 'H', 'S', 'P'};
inline constexpr std::size_t kByteDiffHeaderBytes = 88;
// The most of the result one segment makes, and the most control bytes it holds.
inline constexpr std::size_t kByteDiffSegmentBytes = std::size_t(1) << 20;
inline constexpr std::size_t kByteDiffSegmentControlBytes = std::size_t(1) << 20;
// The largest zstd window a stream of format 1 may use (the decoder refuses more).
inline constexpr int kByteDiffWindowLogMax = 22;
// Format 2: the most control bytes a patch holds, decoded, and the largest window of its control
// frame; its bytes frame may use any window zstd knows (it decodes into the result itself).
inline constexpr std::size_t kInPlaceControlBytes = std::size_t(16) << 20;
inline constexpr int kInPlaceControlWindowLogMax = 24;
// The filter byte's bits; a patch may carry both.
inline constexpr std::uint8_t kByteDiffFilterX86 = 1;
inline constexpr std::uint8_t kByteDiffFilterMoves = 2;

struct HOTSHELL_TOOLS_API ByteDiffMakeOptions {
    int level = 22;
    // The branch filter where both modules are x86-64 ELF files: tried beside no filter and kept
    // when smaller (Auto), always (On), never (Off). It pays on some pairs and costs on others.
    enum class Filter { Auto, On, Off } filter = Filter::Auto;
    // The address moves of the symbols both modules name (BranchFilter.h), alone or with the
    // branch filter: tried where both are ELF files whose symbols moved, kept when smaller (Auto);
    // always where they can (On: only patches with them are tried); never (Off).
    Filter moves = Filter::Auto;
    // 1: three streams in segments; 2: one stream in the result's order, decoded in place.
    int method = 1;
    // 3: frames without magic numbers; 1 (method 1) and 2 (method 2): as patches were first
    // published, which shells still apply.
    int format = 3;
};

// Makes the patch that turns `base` into `target`; nullopt with the reason in `error` on failure.
// Bases of 2 GiB or more are refused (the suffix array is of 32-bit positions). In the patch maker
// library (hotshell_patchmaker), not the shell's.
std::optional<std::vector<std::uint8_t>> MakeByteDiffPatch(const void* base, std::size_t baseSize,
                                                           const void* target, std::size_t targetSize,
                                                           std::string* error = nullptr,
                                                           const ByteDiffMakeOptions& options = {});

// True when `data` (at least 4 bytes) starts as a patch of this method does.
HOTSHELL_TOOLS_API bool IsByteDiffPatch(const void* data, std::size_t size) noexcept;

// What a patch's header says, once its first kByteDiffHeaderBytes have been read.
struct HOTSHELL_TOOLS_API ByteDiffHeader {
    std::uint8_t format = 1;  // 1, 2 or 3
    std::uint8_t method = 1;  // 1 or 2
    std::uint8_t filter = 0;
    std::uint64_t baseSize = 0;
    std::uint64_t resultSize = 0;
    std::uint8_t baseSha256[32]{};
    std::uint8_t resultSha256[32]{};
};
HOTSHELL_TOOLS_API std::optional<ByteDiffHeader> ParseByteDiffHeader(const void* data, std::size_t size, std::string* error = nullptr);

// Decodes a patch as it arrives, in pieces of any size, handing the result to `output` a segment
// at a time (format 2: all at the end, from memory of the result's size that it maps itself,
// unless it is given the result's memory). The base must outlive the decoder. After a failure
// every call gives false and Error() says why. `limits.windowLogMax` is not used: the streams' windows have their own bound.
// Finish() is true when the base and the result have the digests the patch names.
struct HOTSHELL_TOOLS_API ByteDiffPatchState;  // exported so that the decoder made of it is
extern template class BasicPatchDecoder<ByteDiffPatchState>;  // made in ByteDiffPatch.cpp
class HOTSHELL_TOOLS_API ByteDiffPatchDecoder : public BasicPatchDecoder<ByteDiffPatchState> {
public:
    using BasicPatchDecoder::BasicPatchDecoder;

    // The SHA-256 of the result handed out, once Finish() found it the one the patch names: a
    // caller that checks the result's signature needs to digest it no second time.
    std::optional<engine::Sha256Digest> ResultSha256() const noexcept;
    // The format (1, 2 or 3) and the method (1 or 2) the header names, once it is in; 0 before.
    int Format() const noexcept;
    int Method() const noexcept;
};

}  // namespace hotshell
