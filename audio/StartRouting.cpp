/*
 * Runs start-up in order: effects need existing streams, and capture feeds them last.
 */
#include "audio/StartRouting.h"

#include "audio/Capture.h"
#include "audio/EffectChains.h"
#include "audio/OutputDevices.h"

namespace kwelvox {

void startRouting(RoutingHost& host) {
  openOutputDevices(host);
  setEffectChains();
  startCapture();
}

}  // namespace kwelvox
