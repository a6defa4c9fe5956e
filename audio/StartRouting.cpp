#include "audio/StartRouting.h"

#include "audio/Capture.h"
#include "audio/EffectChains.h"
#include "audio/OutputDevices.h"

namespace kwelvox {

void StartRouting(RoutingHost& host) {
  OpenOutputDevices(host);
  SetEffectChains();
  StartCapture();
}

}  // namespace kwelvox
