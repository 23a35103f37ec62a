#pragma once
// JSON with the shell's reading rules: values are taken with a type test (a string field that
// holds another JSON type counts as absent), and every value has a text form.
#include <optional>
#include <string>
#include <string_view>

#include "Engine/Core/Api.h"

#include <nlohmann/json.hpp>

namespace engine::json {

using Value = nlohmann::json;

// Parses text; nullopt (and the reason in `error`) when it is not JSON or nests deeper than 512
// levels.
HOTSHELL_API std::optional<Value> Parse(std::string_view text, std::string* error = nullptr);

// The member `key` of an object when it is a string; absent when missing, not a string, or when
// `object` is not an object.
HOTSHELL_API std::optional<std::string> GetString(const Value& object, std::string_view key);
// The member `key` when present (any type); nullptr otherwise.
HOTSHELL_API const Value* Find(const Value& object, std::string_view key);

// The text form: a string is its characters, numbers and booleans as written in JSON ("12",
// "1.5", "true"), null is "", objects and lists their compact JSON text.
HOTSHELL_API std::string ToText(const Value& value);

}  // namespace engine::json
