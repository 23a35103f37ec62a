#pragma once
// The shell's own way into CAppInfo's decoder (not installed: game code reads the decoded values).
#include <string>

#include "Engine/Core/Api.h"
#include "MainScripts/ProjectScript/CAppInfo.h"

struct HOTSHELL_TOOLS_API CAppInfo::TextDecoder {
    // What InitAppInfo does with each file's text once it is read.
    static bool DeserializeAppInfo(CAppInfo& info, const std::string& text) { return info.DeserializeAppInfo(text); }
};
