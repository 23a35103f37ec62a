#pragma once
// Makes x86-64 code comparable across a rebuild: the 32-bit relative operands of calls, jumps and
// RIP-relative memory operands are rewritten as the place they point to, which does not change
// when the code around them moves. A byte-difference patch is made between the two modules so
// rewritten and undone after applying. Conditional jumps are left alone: they stay inside a
// function, where the relative form is already the stable one (rewriting them made patches of
// real pairs larger).
//
// The rewrite is its own inverse's mirror: the scan decides at each place from the opcode byte
// and the byte after it alone, which neither direction changes, so undoing finds exactly the
// operands the rewrite touched. It works chunk by chunk (kBranchFilterChunk bytes from the start
// of each executable range, no operand across a chunk's end), so any part of the older module
// can be read rewritten without rewriting all of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Engine/Core/Api.h"

namespace hotshell {

inline constexpr std::size_t kBranchFilterChunk = std::size_t(64) << 10;
inline constexpr std::size_t kMaxCodeRanges = 16;

// An executable part of a module file: its place in the file and its address when loaded.
struct HOTSHELL_TOOLS_API CodeRange {
    std::uint64_t offset = 0, length = 0, address = 0;
};

// Finding the ranges and the moves, rewriting a whole file and writing ranges and moves are in the
// patch maker library (hotshell_patchmaker); the shell has FilterChunk, MoveAddresses and the
// readers, which applying needs.

// The executable segments of a 64-bit little-endian x86-64 ELF file (the file's second byte may
// be disguised); empty for anything else. At most kMaxCodeRanges, in file order, not overlapping.
HOTSHELL_TOOLS_API std::vector<CodeRange> X86CodeRanges(const std::uint8_t* data, std::size_t size);

// Rewrites (`forward`) or undoes the operands in one chunk: `n` bytes loaded at `address`.
HOTSHELL_TOOLS_API void FilterChunk(std::uint8_t* data, std::size_t n, std::uint64_t address, bool forward) noexcept;

// The same over a whole file, chunk by chunk over each range.
HOTSHELL_TOOLS_API void FilterImage(std::uint8_t* data, std::size_t size, const std::vector<CodeRange>& ranges, bool forward) noexcept;

// Where the older module's named things moved in the newer one: `length` bytes from address
// `start` moved by `delta`. A module's own addresses stored as 8-byte values (symbol tables,
// relocations, pointers in data) are rewritten into the newer module's before differencing, so
// only what really changed differs. Sorted by start, not overlapping.
struct HOTSHELL_TOOLS_API AddressMove {
    std::uint64_t start = 0, length = 0;
    std::int64_t delta = 0;
};
inline constexpr std::size_t kMaxAddressMoves = std::size_t(1) << 16;

// Adds its move's delta to each 8-byte little-endian value that lies in a move, at each file
// offset that is a multiple of 8 with all 8 bytes inside [offset, offset + n).
HOTSHELL_TOOLS_API void MoveAddresses(std::uint8_t* data, std::size_t n, std::uint64_t offset, const std::vector<AddressMove>& moves) noexcept;
// The moves of the symbols both ELF files name (same name and size, another address), close moves
// by the same delta merged; empty when either is not a 64-bit little-endian ELF file or none moved.
std::vector<AddressMove> SymbolMoves(const std::uint8_t* old, std::size_t oldSize, const std::uint8_t* nu,
                                     std::size_t newSize);
// The same over each stretch of a file outside `code` (as a patch's base is rewritten).
void MoveImageAddresses(std::uint8_t* data, std::size_t size, const std::vector<CodeRange>& code,
                        const std::vector<AddressMove>& moves) noexcept;
// Moves as a patch carries them (varints), and back; nullopt for a malformed or unsound list.
HOTSHELL_TOOLS_API void PutAddressMoves(std::vector<std::uint8_t>& out, const std::vector<AddressMove>& moves);
HOTSHELL_TOOLS_API std::optional<std::vector<AddressMove>> ReadAddressMoves(const std::uint8_t* data, std::size_t size);

// Ranges as a patch carries them (varints), and back; nullopt for a malformed or unsound list
// (overlapping, out of order, past `fileSize`, too many).
HOTSHELL_TOOLS_API void PutCodeRanges(std::vector<std::uint8_t>& out, const std::vector<CodeRange>& ranges);
HOTSHELL_TOOLS_API std::optional<std::vector<CodeRange>> ReadCodeRanges(const std::uint8_t* data, std::size_t size, std::size_t& at,
                                                     std::uint64_t fileSize);

}  // namespace hotshell
