#pragma once
// The music request: plays on the manager's one dedicated music player instead of the pool.
#include "MainScripts/AudioModule/CDedicatedAudio.h"

extern template class CDedicatedAudio<CAudio, DedicatedPlayer::Music>;

class CBGMAudio : public CDedicatedAudio<CAudio, DedicatedPlayer::Music> {};
