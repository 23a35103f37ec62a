/*
 * Builds a point's text by appending to one string.
 */
#include "MainScripts/Struct/Dot2.h"

std::string Dot2::ToString() const {
    std::string text;
    // Not a limit: longer text still grows.
    text.reserve(24);
    text += '(';
    text += std::to_string(x);
    text += ',';
    text += std::to_string(y);
    text += ')';
    return text;
}
