#pragma once
// Looking Windows' audio endpoints up: the active render endpoints, the default one, a capture
// endpoint by name. Each call works with the enumerator it is given, on the caller's thread.

#include <string>
#include <vector>

#include "audio/backends/wasapi/ComThread.h"

struct IMMDevice;
struct IMMDeviceEnumerator;

namespace kwelvox::backends {

struct Endpoint {
  std::wstring id;   // as IMMDevice::GetId gives it
  std::string name;  // friendly name, UTF-8; the ID when it has none
};

bool makeEnumerator(ComPtr<IMMDeviceEnumerator>& out);
// Active render endpoints in the order Windows enumerates them.
std::vector<Endpoint> activeRenderEndpoints(IMMDeviceEnumerator* devices);
// The default render endpoint for the console role; empty when there is none.
std::wstring defaultRenderEndpoint(IMMDeviceEnumerator* devices);
std::wstring endpointId(IMMDevice* device);
std::wstring friendlyName(IMMDevice* device);
// The active capture endpoint with this friendly name.
bool findCaptureEndpoint(IMMDeviceEnumerator* devices, const std::wstring& name, ComPtr<IMMDevice>& out);

}  // namespace kwelvox::backends
