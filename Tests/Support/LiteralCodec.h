#pragma once
// The configuration codec's decoding exactly as its table defines it: a reverse table in
// first-entry order, then one whole-text replace pass per substitute, each building a new text.
// Slow on purpose: the tests compare the shell's one-pass decoder with it, the benchmark times
// the shell's decoder against it.
#include <string>
#include <utility>
#include <vector>

#include "MainScripts/Tools/EncryptionTable.h"

namespace testing_support {

// Every substitute of the table, in table order.
inline std::vector<std::string> AllSubstitutes() {
    std::vector<std::string> all;
    for (char32_t c : hotshell::encryption_table::kZero) all.push_back(hotshell::encryption_table::Utf8(c));
    for (const auto& row : hotshell::encryption_table::kSecret)
        for (char32_t c : row) all.push_back(hotshell::encryption_table::Utf8(c));
    return all;
}

inline std::string LiteralWhite(std::string text) {
    using hotshell::encryption_table::Utf8;
    std::vector<std::pair<std::string, std::string>> reverse;
    const auto enter = [&](const std::string& sub, const std::string& plain) {
        for (auto& e : reverse)
            if (e.first == sub) {
                e.second = plain;
                return;
            }
        reverse.emplace_back(sub, plain);
    };
    for (char32_t c : hotshell::encryption_table::kZero) enter(Utf8(c), "0");
    for (std::size_t k = 0; k < hotshell::encryption_table::kKeys.size(); ++k)
        for (char32_t c : hotshell::encryption_table::kSecret[k]) enter(Utf8(c), std::string(1, hotshell::encryption_table::kKeys[k]));
    for (const auto& [sub, plain] : reverse) {
        std::string next;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(sub, from)) != std::string::npos; from = at + sub.size())
            next.append(text, from, at - from).append(plain);
        next.append(text, from);
        text = std::move(next);
    }
    return text;
}

}  // namespace testing_support
