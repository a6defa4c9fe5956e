#include "audio/RoutingState.h"

#include "audio/OutputDevices.h"

namespace kwelvox {

HSTREAM MainStream = 0;
HSTREAM Fx1Stream = 0;
HSTREAM Fx2Stream = 0;
HSTREAM TweeterStream = 0;

BASS_DEVICEINFO DeviceInfo{};

BASS_BFX_BQF MainShelf{};
BASS_BFX_BQF MainLowpass{};
BASS_BFX_BQF TweeterHighpass{};
BASS_BFX_BQF Fx1Lowpass{};
BASS_BFX_BQF Fx1Shelf{};
BASS_BFX_BQF Fx2Lowpass{};
BASS_BFX_BQF Fx2Shelf{};
BASS_BFX_PITCHSHIFT Fx1Pitch{};
BASS_BFX_PITCHSHIFT Fx2Pitch{};

BASS_BFX_ECHO4 MainDelay{}, Fx1Delay{}, Fx2Delay{}, TweeterDelay{};
HFX MainDelayFx = 0, Fx1DelayFx = 0, Fx2DelayFx = 0, TweeterDelayFx = 0;

HFX MainShelfFx = 0, MainLowpassFx = 0, TweeterHighpassFx = 0, Fx1LowpassFx = 0, Fx1ShelfFx = 0, Fx2LowpassFx = 0,
    Fx2ShelfFx = 0, Fx1PitchFx = 0, Fx2PitchFx = 0;

void ResetRoutingState() {
  MainStream = Fx1Stream = Fx2Stream = TweeterStream = 0;
  DeviceInfo = {};
  MainShelf = MainLowpass = TweeterHighpass = Fx1Lowpass = Fx1Shelf = Fx2Lowpass = Fx2Shelf = {};
  Fx1Pitch = Fx2Pitch = {};
  MainShelfFx = MainLowpassFx = TweeterHighpassFx = Fx1LowpassFx = Fx1ShelfFx = Fx2LowpassFx = Fx2ShelfFx = 0;
  Fx1PitchFx = Fx2PitchFx = 0;
  MainDelay = Fx1Delay = Fx2Delay = TweeterDelay = {};
  MainDelayFx = Fx1DelayFx = Fx2DelayFx = TweeterDelayFx = 0;
  ForgetWatchedOutputs();
}

}  // namespace kwelvox
