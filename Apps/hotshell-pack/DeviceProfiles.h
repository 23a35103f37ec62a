#pragma once
// Phone shapes for the safe-area preview: the screen in pixels as held upright, the cut-out (a
// notch on the top edge or a camera hole below it) and the safe-area insets the system keeps
// clear at the top and bottom. A few common shapes ship; a team adds its own from a JSON file.
#include <string>
#include <vector>

struct DeviceProfile {
    std::string name;           // letters, digits, '.', '_', '-': it names the output files
    int width = 0, height = 0;  // pixels, portrait
    int notchWidth = 0, notchHeight = 0;  // 0 x 0: no cut-out
    int notchOffset = 0;  // the cut-out's centre from the top edge's centre, pixels, + to the right
    int notchTop = 0;     // gap between the top edge and the cut-out (a camera hole's margin)
    bool hole = false;    // a round camera hole rather than a notch
    int insetTop = 0, insetBottom = 0;  // safe-area insets, portrait, pixels
    int cornerRadius = 0;               // the screen's rounded corners, pixels
};

// The shipped shapes (figures as publicly given by their makers, rounded to whole pixels).
const std::vector<DeviceProfile>& BuiltInProfiles();

// Reads team profiles: {"devices": [{"name": ..., "width": ..., "height": ..., "notch": {"width",
// "height", "offset", "top", "shape": "notch"|"hole"}, "safeInsets": {"top", "bottom"},
// "cornerRadius": ...}, ...]}. Throws std::runtime_error naming the fault.
std::vector<DeviceProfile> LoadProfiles(const std::string& path);
