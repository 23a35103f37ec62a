#pragma once
// The looping track beside the music: plays on the manager's dedicated loop player. The music
// player slot it inherits stays empty.
#include "Engine/Core/Api.h"
#include "MainScripts/AudioModule/CBGMAudio.h"

extern template class CDedicatedAudio<CBGMAudio, DedicatedPlayer::Loop>;

class HOTSHELL_API CLoopAudio : public CDedicatedAudio<CBGMAudio, DedicatedPlayer::Loop> {};
