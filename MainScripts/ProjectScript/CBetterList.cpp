#include "MainScripts/ProjectScript/CBetterList.h"

// The lists that game code and the shell's dictionaries rely on live here once.
template class CBetterList<Dot2>;
template class CBetterList<std::uint32_t>;
template class CBetterList<std::string>;
