#include "MainScripts/ProjectScript/CBetterDic.h"

// The dictionary that game code relies on lives here once.
template class CBetterDic<std::uint32_t, std::string>;
