// The composite formatter behind UIFixSceneView::UpdateProgress, on a format text from the game
// code. Input: current count (4 bytes), total count (4 bytes), then the format text.
//
// Every text either formats or raises engine::FormatError; any other exception escapes and ends
// the run as a crash. Two checks hold for any text: one without braces comes back as it stands,
// and the text with every brace doubled formats to the text itself.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Engine/Core/Errors.h"
#include "MainScripts/Tools/CompositeFormat.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::int32_t ReadInt(const std::uint8_t* at) {
    std::uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return static_cast<std::int32_t>(v);
}

std::string DoubleBraces(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        out += c;
        if (c == '{' || c == '}') out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const std::int32_t counts[2] = {ReadInt(data), ReadInt(data + 4)};
    const std::string format(reinterpret_cast<const char*>(data + 8), size - 8);

    try {
        std::string text = hotshell::composite_format::Format(format, counts);
        if (format.find_first_of("{}") == std::string::npos) Check(text == format);
    } catch (const engine::FormatError&) {
        Check(format.find_first_of("{}") != std::string::npos);
    }

    Check(hotshell::composite_format::Format(DoubleBraces(format), counts) == format);

    // The whole text as one item format, as after "{0:".
    try {
        hotshell::composite_format::FormatNumber(counts[0], format);
    } catch (const engine::FormatError&) {
    }
    return 0;
}
