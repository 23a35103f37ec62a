#include "Engine/IO/Json.h"

namespace engine::json {

namespace {
// Deeper than any document the shell reads. The parser builds one node per level, so a few
// megabytes of brackets from a server would otherwise cost gigabytes before anything is checked.
constexpr std::size_t kMaxDepth = 512;

// Whether the brackets outside strings nest deeper than kMaxDepth; one pass, no allocation.
bool TooDeep(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}
}  // namespace

std::optional<Value> Parse(std::string_view text, std::string* error) {
    if (TooDeep(text)) {
        if (error) *error = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return std::nullopt;
    }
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
