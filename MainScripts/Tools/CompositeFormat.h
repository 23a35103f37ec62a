#pragma once
// Composite formatting of 32-bit integers, culture-invariant: "{0}", "{1,5}", "{0,-5:D3}",
// "{{" and "}}" for literal braces. A format item is
//     "{" index [spaces] ["," [spaces] ["-"] width [spaces]] [":" format] "}"
// and its format is either a standard one, a letter D N F X E G P (any case) with an optional
// precision of one or two digits, or a custom pattern of '0', '#', ',', '.', '%', '‰', quoted or
// backslash-escaped literals and up to three ';'-separated sections. Other characters of a
// custom pattern are copied as they stand.
//
// A malformed text, an index outside the argument list, an unknown standard letter or a width
// or index of a million or more raises engine::FormatError; nothing is written then.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Engine/Core/Api.h"

namespace hotshell::composite_format {

HOTSHELL_API std::string Format(std::string_view format, std::span<const std::int32_t> args);

// One value with one item format (the part after ':'), as Format does it.
HOTSHELL_API std::string FormatNumber(std::int32_t value, std::string_view itemFormat);

}  // namespace hotshell::composite_format
