/*
 * Supplies device screen descriptions, either from a fixed table or from a JSON file. LoadProfiles
 * accepts a file only within limits on its size and device count, and throws std::runtime_error at
 * the first thing it cannot take, so a caller gets the whole list or none of it. Within a device
 * the reading order matters: width and height come first because the limits for the notch, insets
 * and corners are computed from them.
 */
#include "Apps/hotshell-pack/DeviceProfiles.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Engine/IO/Files.h"
#include "Engine/UI/Render/Picture.h"

namespace {

// The messages in LoadProfiles spell these limits out as "1 MiB" and "256", so the two have to
// change together.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::size_t kMaxProfiles = 256;

// Reads an optional integer, with 0 for an absent key. As width and height have a minimum of 1, a
// 0 from them can only mean that the key was absent, which is how LoadProfiles detects it.
int Number(const nlohmann::json& object, const char* key, const std::string& where, int min, int max) {
    if (!object.is_object() || !object.contains(key)) return 0;
    const auto& v = object.at(key);
    // The range is tested before narrowing to int, so 4294967297 is refused instead of turning
    // into 1. A value written as 12.0 is a floating number to the library and is refused too.
    if (!v.is_number_integer() || v.get<long long>() < min || v.get<long long>() > max)
        throw std::runtime_error(where + ": \"" + key + "\" must be a whole number from " + std::to_string(min) +
                                 " to " + std::to_string(max));
    return static_cast<int>(v.get<long long>());
}

// "." and ".." are ruled out by name, since both consist of permitted characters. Spelling out the
// ranges keeps the result independent of the locale.
bool ValidName(const std::string& name) {
    return !name.empty() && name.size() <= 64 && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
           });
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. These
// rows do not go through the checks in LoadProfiles; a new one has to respect those limits by
// hand.
const std::vector<DeviceProfile>& BuiltInProfiles() {
    // name, width, height, notch w, h, offset, top, hole, inset top, bottom, corner radius
    static const std::vector<DeviceProfile> profiles = {
        {"iphone-8", 750, 1334, 0, 0, 0, 0, false, 0, 0, 0},
        {"iphone-x", 1125, 2436, 627, 90, 0, 0, false, 132, 102, 117},
        {"iphone-14", 1170, 2532, 486, 99, 0, 0, false, 141, 102, 141},
        {"pixel-7", 1080, 2400, 84, 84, 0, 36, true, 132, 0, 96},
        {"galaxy-s10", 1440, 3040, 120, 120, 560, 40, true, 160, 0, 110},
        {"ipad-10.2", 1620, 2160, 0, 0, 0, 0, false, 0, 0, 0},
    };
    return profiles;
}

std::vector<DeviceProfile> LoadProfiles(const std::string& path) {
    // A regular file of bounded size: a pipe or a device would never end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error(path + " is not a file");
    // When the size cannot be read, file_size returns the largest possible value, so that failure
    // ends here as well.
    if (std::filesystem::file_size(path, ec) > kMaxFileBytes || ec) throw std::runtime_error(path + " is larger than 1 MiB");
    std::string error;
    auto text = engine::files::ReadAllText(path, &error);
    if (!text) throw std::runtime_error("cannot read " + path + ": " + error);
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array())
        throw std::runtime_error(path + ": expected {\"devices\": [ ... ]}");
    if (doc["devices"].size() > kMaxProfiles) throw std::runtime_error(path + ": more than 256 devices");
    constexpr int kSide = engine::render::kMaxPictureSide;
    std::vector<DeviceProfile> out;
    // Names are not compared with one another, so devices that share a name are all kept, in file
    // order.
    for (const auto& d : doc["devices"]) {
        DeviceProfile p;
        if (!d.is_object() || !d.contains("name") || !d["name"].is_string())
            throw std::runtime_error(path + ": every device needs a \"name\"");
        p.name = d["name"].get<std::string>();
        if (!ValidName(p.name))
            throw std::runtime_error(path + ": device name '" + p.name + "' may hold only letters, digits, '.', '_', '-'");
        const std::string where = path + ": device " + p.name;
        p.width = Number(d, "width", where, 1, kSide);
        p.height = Number(d, "height", where, 1, kSide);
        if (p.width == 0 || p.height == 0) throw std::runtime_error(where + ": needs \"width\" and \"height\"");
        if (d.contains("notch")) {
            const auto& n = d["notch"];
            if (!n.is_object()) throw std::runtime_error(where + ": \"notch\" must be an object");
            // The limits follow the screen: at 1125 x 2436 a notch may be up to 1125 wide and 1218
            // high, with an offset from -562 to 562, as integer division drops the half.
            p.notchWidth = Number(n, "width", where + " notch", 0, p.width);
            p.notchHeight = Number(n, "height", where + " notch", 0, p.height / 2);
            p.notchOffset = Number(n, "offset", where + " notch", -p.width / 2, p.width / 2);
            p.notchTop = Number(n, "top", where + " notch", 0, p.height / 2);
            if (n.contains("shape")) {
                if (!n["shape"].is_string() || (n["shape"] != "notch" && n["shape"] != "hole"))
                    throw std::runtime_error(where + ": notch \"shape\" is \"notch\" or \"hole\"");
                p.hole = n["shape"] == "hole";
            }
        }
        if (d.contains("safeInsets")) {
            // Each inset is capped at half the height, so the two together can never exceed the
            // screen.
            p.insetTop = Number(d["safeInsets"], "top", where + " safeInsets", 0, p.height / 2);
            p.insetBottom = Number(d["safeInsets"], "bottom", where + " safeInsets", 0, p.height / 2);
        }
        // Half the shorter side is the largest radius at which two corners still fit along it: 562
        // for a width of 1125.
        p.cornerRadius = Number(d, "cornerRadius", where, 0, std::min(p.width, p.height) / 2);
        out.push_back(std::move(p));
    }
    return out;
}
