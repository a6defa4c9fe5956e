#include "audio/routing/OutputChoice.h"

#include "audio/OutputNames.h"
#include "config/Config.h"

namespace kwelvox {

namespace {
// Ends the search on a library where every number answers (the offline render's virtual
// devices); far more outputs than any sound server lists.
constexpr int kMaxDevices = 1024;
}  // namespace

OutputSetting mainOutputSetting() { return {"out1", "device", Config.device, "device_name", DeviceNames.device_name}; }

OutputSetting secondOutputSetting() {
  return {"out2", "tweeter", Config.tweeter, "tweeter_name", DeviceNames.tweeter_name};
}

int resolveDevice(int number, const std::string& serverName) {
  if (serverName.empty()) return number;
  for (int device = 1; device <= kMaxDevices; ++device) {
    BASS_DEVICEINFO info{};
    if (!BASS_GetDeviceInfo(device, &info)) break;
    if (info.driver && serverName == info.driver) return device;
  }
  return AwaitedOutputs::add(serverName);
}

}  // namespace kwelvox
