#include "MainScripts/Update/PatchIndex.h"

#include <algorithm>

#include "Engine/IO/Json.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ModulePatch.h"
#include "MainScripts/Tools/ModuleName.h"

namespace hotshell {

namespace {
void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// An unsigned count that fits in 64 bits (nlohmann reads larger ones as floating point).
std::optional<std::uint64_t> Count(const engine::json::Value& entry, std::string_view key, bool& malformed) {
    const auto* v = engine::json::Find(entry, key);
    if (!v) return std::nullopt;
    if (!v->is_number_unsigned()) {
        malformed = true;
        return std::nullopt;
    }
    return v->get<std::uint64_t>();
}
}  // namespace

const PatchIndexEntry* PatchIndex::Find(std::string_view from) const noexcept {
    for (const auto& e : patches)
        if (e.from == from) return &e;
    return nullptr;
}

std::optional<std::string> PatchIndexPath(std::string_view module, std::string_view toVersion) {
    // Beside the patches to that version; no patch is named "index.json" (each ends in ".patch").
    if (!IsSafeModuleName(module) || !IsSafeCodeVersion(toVersion)) return std::nullopt;
    std::string path = "table/";
    path.append(module).append(".").append(toVersion).append(".from/").append(kPatchIndexName);
    return path;
}

std::optional<PatchIndex> ParsePatchIndex(std::string_view text, std::string* error) {
    if (text.size() > kPatchIndexMaxBytes) {
        SetError(error, "it is larger than " + std::to_string(kPatchIndexMaxBytes) + " bytes");
        return std::nullopt;
    }
    std::string why;
    const auto doc = engine::json::Parse(text, &why);
    if (!doc) {
        SetError(error, "it is not JSON: " + why);
        return std::nullopt;
    }
    if (!doc->is_object()) {
        SetError(error, "it is not a JSON object");
        return std::nullopt;
    }
    const auto* format = engine::json::Find(*doc, "format");
    if (!format || !format->is_number_unsigned() || format->get<std::uint64_t>() != 1) {
        SetError(error, "its \"format\" is not 1");
        return std::nullopt;
    }
    const auto* list = engine::json::Find(*doc, "patches");
    if (!list || !list->is_array()) {
        SetError(error, "its \"patches\" is not a list");
        return std::nullopt;
    }
    if (list->size() > kPatchIndexMaxEntries) {
        SetError(error, "it lists more than " + std::to_string(kPatchIndexMaxEntries) + " patches");
        return std::nullopt;
    }
    PatchIndex index;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& item = (*list)[i];
        const std::string at = "patches[" + std::to_string(i) + "]";
        if (!item.is_object()) {
            SetError(error, at + " is not an object");
            return std::nullopt;
        }
        PatchIndexEntry e;
        e.from = engine::json::GetString(item, "from").value_or("");
        if (!IsSafeCodeVersion(e.from)) {
            SetError(error, at + ": \"from\" is not a code version a patch path takes");
            return std::nullopt;
        }
        if (index.Find(e.from)) {
            SetError(error, at + ": a second patch from " + e.from);
            return std::nullopt;
        }
        bool malformed = false;
        const auto bytes = Count(item, "bytes", malformed);
        e.baseBytes = Count(item, "baseBytes", malformed);
        if (!bytes || *bytes == 0 || malformed) {
            SetError(error, at + ": \"bytes\" and \"baseBytes\" are sizes, and \"bytes\" is required");
            return std::nullopt;
        }
        e.bytes = *bytes;
        if (const auto* base = engine::json::Find(item, "base")) {
            engine::Sha256Digest digest{};
            if (!base->is_string() || base->get_ref<const std::string&>().size() != 64 ||
                !FromHex(base->get_ref<const std::string&>(), digest.data(), digest.size())) {
                SetError(error, at + ": \"base\" is not a SHA-256 digest in hex");
                return std::nullopt;
            }
            e.base = digest;
        }
        if (const auto* method = engine::json::Find(item, "method")) {
            if (!method->is_string() || method->get_ref<const std::string&>().size() > 32) {
                SetError(error, at + ": \"method\" is not a method's name");
                return std::nullopt;
            }
            e.method = method->get<std::string>();
        }
        index.patches.push_back(std::move(e));
    }
    return index;
}

std::string FormatPatchIndex(const PatchIndex& index) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : index.patches) {
        nlohmann::ordered_json item = {{"from", e.from}, {"bytes", e.bytes}};
        if (e.baseBytes) item["baseBytes"] = *e.baseBytes;
        if (e.base) item["base"] = ToHex(e.base->data(), e.base->size());
        if (!e.method.empty()) item["method"] = e.method;
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json doc = {{"format", 1}, {"patches", std::move(list)}};
    return doc.dump(1) + "\n";
}

}  // namespace hotshell
