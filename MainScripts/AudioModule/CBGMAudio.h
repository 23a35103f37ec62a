#pragma once
// The music request: plays on the manager's one dedicated music player instead of the pool.
#include "Engine/Core/Api.h"
#include "MainScripts/AudioModule/CDedicatedAudio.h"

extern template class CDedicatedAudio<CAudio, DedicatedPlayer::Music>;

class HOTSHELL_API CBGMAudio : public CDedicatedAudio<CAudio, DedicatedPlayer::Music> {};
