#pragma once
// The codec of the server configuration document: digits and some JSON punctuation are written
// as randomly chosen substitute characters (see EncryptionTable.h). White undoes that, Black
// does it. Both are pure functions of their input (Black also of its generator) and safe on any
// thread; the tables are built once and never change.
#include <string>
#include <utility>
#include <vector>

#include "Engine/Core/Api.h"

class HOTSHELL_API Encryption {
public:
    // Replaces every substitute by its plain character; everything else is kept as it is, so a
    // plain document passes through untouched. One left-to-right pass.
    static std::string White(const std::string& str);
    // Replaces every plain character that has substitutes by one of them, chosen at random with
    // a generator seeded anew for this call.
    static std::string Black(const std::string& str);

    Encryption() = delete;

private:
    struct Tables;
    static const Tables& Get();

    // Substitutes of "0", and of each other key in table order (texts of one character).
    static const std::vector<std::string>& Zero();
    static const std::vector<std::pair<std::string, std::vector<std::string>>>& Secret();
};
