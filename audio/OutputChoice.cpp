#include "audio/OutputChoice.h"

namespace kwelvox {

namespace {
// Ends the search on a library where every number answers (the offline render's virtual
// devices); far more outputs than any sound server lists.
constexpr int kMaxDevices = 1024;
}  // namespace

int ResolveDevice(int number, const std::string& serverName) {
  if (serverName.empty()) return number;
  for (int device = 1; device <= kMaxDevices; ++device) {
    BASS_DEVICEINFO info{};
    if (!BASS_GetDeviceInfo(device, &info)) break;
    if (info.driver && serverName == info.driver) return device;
  }
  return kNoDevice;
}

}  // namespace kwelvox
