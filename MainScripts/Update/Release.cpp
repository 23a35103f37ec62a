#include "MainScripts/Update/Release.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "Engine/Core/Log.h"
#include "Engine/IO/Digest.h"
#include "Engine/IO/Files.h"
#include "MainScripts/Tools/ModuleName.h"
#include "MainScripts/Update/CodeSignature.h"

namespace json = engine::json;
using engine::Log;

namespace hotshell {

namespace {

// A small file of ours: anything larger is not.
constexpr std::size_t kMaxSmallFile = 256;

// Whatever stands at a file's name and is not a regular file goes, never followed.
std::optional<std::string> ReadOurFile(const std::string& path) {
    if (engine::files::IsLink(path) || (engine::files::EntryExists(path) && !engine::files::FileExists(path))) {
        Log::Warning("Removed what stood at " + path + " (not a file)");
        engine::files::RemoveEntry(path);
        return std::nullopt;
    }
    if (!engine::files::EntryExists(path)) return std::nullopt;
    return engine::files::ReadSmallText(path, kMaxSmallFile);
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool FillRandom(std::uint8_t* out, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        const ssize_t n = ::getrandom(out + at, size - at, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

const char* TypeName(const json::Value& v) {
    switch (v.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::object: return "an object";
        case json::Value::value_t::array: return "a list";
        case json::Value::value_t::string: return "a string";
        case json::Value::value_t::boolean: return "a boolean";
        default: return "a number";
    }
}

std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// A code version at `where`, or nullopt with a problem.
std::optional<std::string> VersionAt(const json::Value& v, const std::string& where, ReleaseFieldProblems& problems) {
    if (!v.is_string()) {
        problems.push_back({where, std::string("must be a code version string, not ") + TypeName(v)});
        return std::nullopt;
    }
    const auto& text = v.get_ref<const std::string&>();
    if (const std::string why = CodeVersionProblem(text); !why.empty()) {
        problems.push_back({where, "cannot be a code version: " + why});
        return std::nullopt;
    }
    return text;
}

bool IsSaltText(std::string_view salt) {
    return !salt.empty() && salt.size() <= kMaxSalt && IsSafeModuleName(salt);
}

}  // namespace

// ---- install id ----

bool IsInstallIdText(std::string_view text) noexcept {
    return text.size() == kInstallIdDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string LoadOrCreateInstallId(const DataFolderLayout& layout) {
    const std::string path = layout.InstallId();
    if (const auto text = ReadOurFile(path)) {
        const std::string id = Trimmed(*text);
        if (IsInstallIdText(id)) return id;
        Log::Warning("Damaged " + path + "; a new install id is made");
    }
    std::uint8_t bytes[kInstallIdDigits / 2];
    if (!FillRandom(bytes, sizeof bytes)) {
        // No id is better than a predictable one: every device would share its buckets.
        Log::Error(std::string("Cannot read the system's random source: ") + std::strerror(errno));
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (std::uint8_t b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    std::string error;
    if (!engine::files::ReplaceAtomically(path, std::string_view(id), &error))
        Log::Error("Cannot keep the install id: " + error);
    return id;
}

// ---- buckets ----

std::uint32_t BucketOf(std::string_view installId, std::string_view salt) {
    engine::Sha256 hash;
    hash.Update(installId.data(), installId.size());
    hash.Update("\n", 1);
    hash.Update(salt.data(), salt.size());
    const auto digest = hash.Final();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | digest[static_cast<std::size_t>(i)];
    return static_cast<std::uint32_t>(v % kBuckets);
}

// ---- channels ----

bool IsChannelName(std::string_view name) noexcept { return name.size() <= kMaxChannelName && IsSafeModuleName(name); }

std::string CurrentChannel(const DataFolderLayout& layout, const std::optional<std::string>& packaged) {
    if (const auto text = ReadOurFile(layout.Channel())) {
        const std::string kept = Trimmed(*text);
        if (IsChannelName(kept)) return kept;
        Log::Warning("Ignored the kept channel: not a channel name");
    }
    if (packaged && IsChannelName(*packaged)) return *packaged;
    return kDefaultChannel;
}

bool KeepChannel(const DataFolderLayout& layout, std::string_view name, std::string* error) {
    if (!IsChannelName(name)) {
        if (error) *error = "not a channel name (letters, digits, '.', '_', '-', at most 64)";
        return false;
    }
    const std::string path = layout.Channel();
    if (engine::files::IsLink(path) || (engine::files::EntryExists(path) && !engine::files::FileExists(path)))
        engine::files::RemoveEntry(path);
    return engine::files::ReplaceAtomically(path, name, error);
}

// ---- what a configuration says ----

std::optional<std::uint32_t> ParseShare(std::string_view text) {
    // Digits, then at most two decimals: "50", "0.5", "12.34", "100".
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view part = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    const auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || whole.size() > 3 || !digits(whole) || part.size() > 2 || !digits(part) ||
        (dot != std::string_view::npos && part.empty()))
        return std::nullopt;
    std::uint32_t w = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), w);
    std::uint32_t p = 0;
    if (!part.empty()) std::from_chars(part.data(), part.data() + part.size(), p);
    if (part.size() == 1) p *= 10;
    const std::uint32_t hundredths = w * 100 + p;
    if (hundredths > kShareSteps) return std::nullopt;
    return hundredths;
}

std::string ShareText(std::uint32_t hundredths) {
    std::string text = std::to_string(hundredths / 100);
    if (const std::uint32_t p = hundredths % 100; p != 0) {
        text += '.';
        text += static_cast<char>('0' + p / 10);
        if (p % 10) text += static_cast<char>('0' + p % 10);
    }
    return text;
}

DocumentRelease DecodeDocumentRelease(const json::Value& document, ReleaseFieldProblems& problems) {
    DocumentRelease out;
    if (!document.is_object()) return out;
    if (const json::Value* list = json::Find(document, "withdrawn")) {
        if (!list->is_array()) {
            problems.push_back({"withdrawn", std::string("must be a list of code versions, not ") + TypeName(*list)});
        } else if (list->size() > kMaxWithdrawn) {
            problems.push_back({"withdrawn", "names " + std::to_string(list->size()) + " versions, more than " +
                                                 std::to_string(kMaxWithdrawn)});
        } else {
            for (std::size_t i = 0; i < list->size(); ++i)
                if (auto v = VersionAt((*list)[i], "withdrawn[" + std::to_string(i) + "]", problems))
                    out.withdrawn.push_back(std::move(*v));
        }
    }
    if (const json::Value* url = json::Find(document, "reportUrl")) {
        if (!url->is_string()) {
            problems.push_back({"reportUrl", std::string("must be an http:// or https:// address, not ") + TypeName(*url)});
        } else {
            const auto& text = url->get_ref<const std::string&>();
            const bool scheme = (text.rfind("http://", 0) == 0 && text.size() > 7) ||
                                (text.rfind("https://", 0) == 0 && text.size() > 8);
            const bool clean = std::none_of(text.begin(), text.end(), [](unsigned char c) {
                return c <= 0x20 || c >= 0x7f || c == '#';
            });
            if (!scheme || !clean || text.size() > kMaxReportUrl)
                problems.push_back({"reportUrl", "must be an http:// or https:// address of at most " +
                                                     std::to_string(kMaxReportUrl) +
                                                     " bytes without spaces, '#' or control characters"});
            else
                out.reportUrl = text;
        }
    }
    return out;
}

EntryRelease DecodeEntryRelease(const json::Value& entry, const std::string& path, ReleaseFieldProblems& problems) {
    EntryRelease out;
    if (!entry.is_object()) return out;
    if (const json::Value* list = json::Find(entry, "channels")) {
        const std::string where = Join(path, "channels");
        if (!list->is_array() || list->empty() || list->size() > kMaxEntryChannels) {
            problems.push_back({where, "must be a list of 1 to " + std::to_string(kMaxEntryChannels) +
                                           " channel names, not " + (list->is_array() ? "a list of " + std::to_string(list->size()) : std::string(TypeName(*list)))});
        } else {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < list->size(); ++i) {
                const json::Value& n = (*list)[i];
                if (n.is_string() && IsChannelName(n.get_ref<const std::string&>()))
                    names.push_back(n.get<std::string>());
                else
                    problems.push_back({where + "[" + std::to_string(i) + "]",
                                        "must be a channel name (letters, digits, '.', '_', '-', at most 64)"});
            }
            if (names.size() == list->size()) out.channels = std::move(names);
        }
    }
    if (const json::Value* r = json::Find(entry, "rollout")) {
        const std::string where = Join(path, "rollout");
        if (!r->is_object()) {
            problems.push_back({where, std::string("must be an object, not ") + TypeName(*r)});
            return out;
        }
        const std::size_t before = problems.size();
        for (const auto& [key, value] : r->items())
            if (key != "version" && key != "share" && key != "from" && key != "salt")
                problems.push_back({Join(where, key), "is not a rollout field (version, share, from, salt)"});
        Rollout rollout;
        if (const json::Value* v = json::Find(*r, "version")) {
            if (auto version = VersionAt(*v, Join(where, "version"), problems)) rollout.version = *version;
        } else {
            problems.push_back({Join(where, "version"), "missing (the new code version)"});
        }
        if (const json::Value* v = json::Find(*r, "share")) {
            // A number from 0 to 100 with at most two decimals.
            const double share = v->is_number() ? v->get<double>() : -1.0;
            const double steps = share * 100.0;
            if (!v->is_number() || !(share >= 0.0 && share <= 100.0) || std::fabs(steps - std::round(steps)) > 1e-6)
                problems.push_back({Join(where, "share"), "must be a percent from 0 to 100 with at most two decimals"});
            else
                rollout.shareHundredths = static_cast<std::uint32_t>(std::lround(steps));
        } else {
            problems.push_back({Join(where, "share"), "missing (the percent of devices that take the version)"});
        }
        if (const json::Value* v = json::Find(*r, "from")) {
            if (auto version = VersionAt(*v, Join(where, "from"), problems)) rollout.from = *version;
        }
        if (const json::Value* v = json::Find(*r, "salt")) {
            if (v->is_string() && IsSaltText(v->get_ref<const std::string&>()))
                rollout.salt = v->get<std::string>();
            else
                problems.push_back({Join(where, "salt"), "must be 1 to 64 letters, digits, '.', '_' or '-'"});
        } else {
            problems.push_back({Join(where, "salt"), "missing (it picks which devices are in the share)"});
        }
        if (problems.size() == before) out.rollout = std::move(rollout);
    }
    return out;
}

bool EntryServes(const EntryRelease& entry, std::string_view channel) {
    return !entry.channels || std::find(entry.channels->begin(), entry.channels->end(), channel) != entry.channels->end();
}

// ---- the decision ----

ReleaseChoice ChooseRelease(const ReleaseInput& input, std::uint32_t bucket, const Holdings& held) {
    const auto withdrawn = [&](const std::string& v) {
        return std::find(input.withdrawn.begin(), input.withdrawn.end(), v) != input.withdrawn.end();
    };
    ReleaseChoice choice;
    std::vector<std::string> candidates;
    if (input.rollout) {
        const Rollout& r = *input.rollout;
        const std::string& other = r.from.value_or(input.dllVersion);
        if (bucket < r.shareHundredths) {
            candidates.push_back(r.version);
            choice.inShare = !withdrawn(r.version);
        }
        candidates.push_back(other);
    } else {
        candidates.push_back(input.dllVersion);
    }
    choice.version = held.packaged;
    for (const auto& v : candidates) {
        if (withdrawn(v)) {
            choice.avoided = true;
            continue;
        }
        choice.version = v;
        break;
    }
    choice.download = choice.version != held.packaged && choice.version != held.kept.value_or("") &&
                      choice.version != held.lastGood.value_or("");
    return choice;
}

}  // namespace hotshell
