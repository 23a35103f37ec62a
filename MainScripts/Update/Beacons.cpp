#include "MainScripts/Update/Beacons.h"

#include <algorithm>

#include "Engine/Core/Log.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"

namespace hotshell {

namespace {

constexpr std::size_t kMaxQueueFile = 16 * 1024;
constexpr std::size_t kMaxUrl = 1024;

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void AddField(std::string& query, const char* key, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    for (unsigned char c : value) {
        if (Unreserved(c)) {
            query += static_cast<char>(c);
        } else {
            query += '%';
            query += kHex[c >> 4];
            query += kHex[c & 15];
        }
    }
}

}  // namespace

std::string BeaconQuery(const BeaconFields& f) {
    std::string q;
    AddField(q, "event", f.event);
    if (!f.version.empty()) AddField(q, "version", f.version);
    if (!f.previous.empty()) AddField(q, "previous", f.previous);
    if (!f.channel.empty()) AddField(q, "channel", f.channel);
    if (!f.reason.empty()) AddField(q, "reason", f.reason);
    if (f.bucket) AddField(q, "bucket", std::to_string(*f.bucket));
    if (!f.app.empty()) AddField(q, "app", f.app);
    if (f.sequence) AddField(q, "seq", std::to_string(*f.sequence));
    return q;
}

bool IsBeaconQuery(std::string_view q) noexcept {
    if (q.empty() || q.size() > kMaxBeaconQuery || q.rfind("event=", 0) != 0) return false;
    return std::all_of(q.begin(), q.end(),
                       [](unsigned char c) { return Unreserved(c) || c == '%' || c == '&' || c == '='; });
}

std::string BeaconUrl(const std::string& base, const std::string& query) {
    return base + (base.find('?') == std::string::npos ? '?' : '&') + query;
}

void BeaconQueue::Push(std::string query) {
    queries.push_back(std::move(query));
    while (queries.size() > kMaxQueuedBeacons) queries.pop_front();
}

BeaconQueue ReadBeaconQueue(const std::string& path) {
    BeaconQueue queue;
    if (engine::files::IsLink(path) || (engine::files::EntryExists(path) && !engine::files::FileExists(path))) {
        engine::Log::Warning("Removed what stood at " + path + " (not a file)");
        engine::files::RemoveEntry(path);
        return queue;
    }
    if (!engine::files::EntryExists(path)) return queue;
    const auto text = engine::files::ReadSmallText(path, kMaxQueueFile);
    const auto root = text ? engine::json::Parse(*text) : std::nullopt;
    if (!root || !root->is_object()) {
        engine::Log::Warning("Damaged " + path + "; the reports in it are dropped");
        return queue;
    }
    // Only what this shell writes is taken back: an address as the configuration gave it, reports
    // as BeaconQuery makes them.
    if (auto url = engine::json::GetString(*root, "url");
        url && url->size() <= kMaxUrl && (url->rfind("http://", 0) == 0 || url->rfind("https://", 0) == 0) &&
        std::none_of(url->begin(), url->end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '#'; }))
        queue.url = *url;
    if (const auto* list = engine::json::Find(*root, "queued"); list && list->is_array())
        for (const auto& q : *list)
            if (q.is_string() && IsBeaconQuery(q.get_ref<const std::string&>())) queue.Push(q.get<std::string>());
    return queue;
}

bool WriteBeaconQueue(const std::string& path, const BeaconQueue& queue, std::string* error) {
    engine::json::Value root = engine::json::Value::object();
    root["url"] = queue.url;
    root["queued"] = engine::json::Value::array();
    for (const auto& q : queue.queries) root["queued"].push_back(q);
    if (engine::files::IsLink(path)) engine::files::RemoveEntry(path);
    return engine::files::ReplaceAtomically(path, std::string_view(root.dump()), error);
}

}  // namespace hotshell
