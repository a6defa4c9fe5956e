#include "audio/routing/StartRouting.h"

#include "audio/SoundServer.h"
#include "audio/routing/Capture.h"
#include "audio/routing/EffectChains.h"
#include "audio/routing/OutputDevices.h"
#include "audio/routing/RoutingState.h"

namespace kwelvox {

void startRouting(RoutingHost& host) {
  openOutputDevices(host);
  setEffectChains();
  startCapture();
}

bool startRoutingWhenServerIsThere(RoutingHost& host) {
  if (!soundServerPresent()) return false;
  startRouting(host);
  return true;
}

void resetRoutingState() {
  MainStream = Fx1Stream = Fx2Stream = TweeterStream = 0;
  forgetEffectChains();
  forgetWatchedOutputs();
}

}  // namespace kwelvox
