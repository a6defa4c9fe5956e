/*
 * Holds the stream handles and zeroes them together with the effects' and watched outputs' state,
 * for another set-up.
 */
#include "audio/RoutingState.h"

#include "audio/EffectChains.h"
#include "audio/OutputDevices.h"

namespace kwelvox {

HSTREAM MainStream = 0;
HSTREAM Fx1Stream = 0;
HSTREAM Fx2Stream = 0;
HSTREAM TweeterStream = 0;


void resetRoutingState() {
  MainStream = Fx1Stream = Fx2Stream = TweeterStream = 0;
  forgetEffectChains();
  forgetWatchedOutputs();
}

}  // namespace kwelvox
