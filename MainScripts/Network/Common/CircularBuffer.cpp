#include "MainScripts/Network/Common/CircularBuffer.h"

// The byte ring that game code relies on lives here once.
template class CircularBuffer<std::uint8_t>;
