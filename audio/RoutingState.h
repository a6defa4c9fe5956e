#pragma once
// Program-wide audio state. Written once on the window's thread during start-up, before
// capture starts; the capture thread only reads it afterwards, so it takes no lock.

#include "audio/AudioApi.h"

namespace kwelvox {

extern HSTREAM MainStream;
extern HSTREAM Fx1Stream;
extern HSTREAM Fx2Stream;
extern HSTREAM TweeterStream;

extern BASS_DEVICEINFO DeviceInfo;

extern BASS_BFX_BQF MainShelf;
extern BASS_BFX_BQF MainLowpass;
extern BASS_BFX_BQF TweeterHighpass;
extern BASS_BFX_BQF Fx1Lowpass;
extern BASS_BFX_BQF Fx1Shelf;
extern BASS_BFX_BQF Fx2Lowpass;
extern BASS_BFX_BQF Fx2Shelf;
extern BASS_BFX_PITCHSHIFT Fx1Pitch;
extern BASS_BFX_PITCHSHIFT Fx2Pitch;

// Effect handles, kept only to pass each effect its parameters.
extern HFX MainShelfFx, MainLowpassFx, TweeterHighpassFx, Fx1LowpassFx, Fx1ShelfFx, Fx2LowpassFx, Fx2ShelfFx,
    Fx1PitchFx, Fx2PitchFx;

// With align=1: the delays that hold the channels back to the slowest FX channel.
extern BASS_BFX_ECHO4 MainDelay, Fx1Delay, Fx2Delay, TweeterDelay;
extern HFX MainDelayFx, Fx1DelayFx, Fx2DelayFx, TweeterDelayFx;

// Back to all zero, as at process start. For tests and offline renders that set up more than once.
void ResetRoutingState();

}  // namespace kwelvox
