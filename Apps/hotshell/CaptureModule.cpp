// The host's drawing, in a module of its own that the host loads only when a picture is asked
// for: a run without pictures does not load the drawing libraries at all.
#include <cstdio>
#include <string>

#include "Engine/UI/Render/UIRenderer.h"

// Draws the scene as it is now into a PNG file at `path`. Gives 1 on success; else 0 with the
// reason in `error`. `missingGlyphs` receives how many characters no installed font has.
extern "C" __attribute__((visibility("default"))) int hotshell_capture_write(const char* path, char* error,
                                                                            std::size_t errorSize, int* missingGlyphs) {
    try {
        static engine::render::UIRenderer renderer;
        const auto picture = renderer.RenderScene();
        if (missingGlyphs) *missingGlyphs = renderer.MissingGlyphs();
        std::string why;
        if (engine::render::WritePng(picture, path, &why)) return 1;
        std::snprintf(error, errorSize, "%s", why.c_str());
    } catch (const std::exception& e) {
        std::snprintf(error, errorSize, "%s", e.what());
    }
    return 0;
}
