#include "audio/routing/StartRouting.h"

#include "audio/SoundServer.h"
#include "audio/routing/Capture.h"
#include "audio/routing/EffectChains.h"
#include "audio/routing/OutputDevices.h"
#include "audio/routing/RouteSettings.h"
#include "audio/routing/RoutingState.h"
#include "config/Config.h"

namespace kwelvox {

void startRouting(RoutingHost& host) {
  // Before any device opens: a capture that cannot be had stops the routing whole.
  if (!chooseCapture(captureChoice()))
    throw ConfigError(std::string(kNoOwnInputMessage));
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
