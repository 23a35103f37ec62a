#include "Engine/IO/Json.h"

namespace engine::json {

std::optional<Value> Parse(std::string_view text, std::string* error) {
    try {
        return Value::parse(text);
    } catch (const Value::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

const Value* Find(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> GetString(const Value& object, std::string_view key) {
    const Value* v = Find(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string ToText(const Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    // Text that came in as JSON is valid UTF-8; replacing bad bytes keeps this from throwing for
    // values built in code.
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace engine::json
