// The one file that defines the property keys' GUIDs (PKEY_Device_FriendlyName is not in libuuid).
// Windows' headers depend on this order.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>
// clang-format on

#include "audio/backends/wasapi/WasapiBackend.h"

#include "audio/backends/wasapi/ComThread.h"
#include "audio/backends/wasapi/WasapiLoopbackPort.h"
#include "audio/backends/wasapi/WasapiPlaybackPort.h"

namespace kwelvox::backends {
namespace {

std::string endpointId(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || !id) return {};
  std::string out = toUtf8(id);
  CoTaskMemFree(id);
  return out;
}

std::string friendlyName(IMMDevice* device) {
  ComPtr<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.put()))) return {};
  PROPVARIANT value;
  PropVariantInit(&value);
  std::string out;
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR)
    out = toUtf8(value.pwszVal);
  PropVariantClear(&value);
  return out;
}

bool enumerator(ComPtr<IMMDeviceEnumerator>& out) {
  return SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                    out.putVoid()));
}

// The endpoint ID of output `index` (as outputs() counts), or of the default one when negative.
std::wstring renderEndpointId(int index) {
  ComPtr<IMMDeviceEnumerator> devices;
  if (!enumerator(devices)) return {};
  ComPtr<IMMDevice> device;
  if (index < 0) {
    if (FAILED(devices->GetDefaultAudioEndpoint(eRender, eConsole, device.put()))) return {};
  } else {
    ComPtr<IMMDeviceCollection> all;
    if (FAILED(devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, all.put()))) return {};
    UINT count = 0;
    if (FAILED(all->GetCount(&count)) || static_cast<UINT>(index) >= count) return {};
    if (FAILED(all->Item(static_cast<UINT>(index), device.put()))) return {};
  }
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || !id) return {};
  std::wstring out = id;
  CoTaskMemFree(id);
  return out;
}

}  // namespace

std::vector<engine::OutputInfo> WasapiBackend::outputs() {
  ComThread com;
  std::vector<engine::OutputInfo> list;
  ComPtr<IMMDeviceEnumerator> devices;
  if (!com.usable() || !enumerator(devices)) return list;
  std::string defaultId;
  {
    ComPtr<IMMDevice> fallback;
    if (SUCCEEDED(devices->GetDefaultAudioEndpoint(eRender, eConsole, fallback.put())))
      defaultId = endpointId(fallback.get());
  }
  ComPtr<IMMDeviceCollection> all;
  if (FAILED(devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, all.put()))) return list;
  UINT count = 0;
  if (FAILED(all->GetCount(&count))) return list;
  std::vector<std::wstring> ids;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(all->Item(i, device.put()))) continue;
    engine::OutputInfo info;
    LPWSTR wideId = nullptr;
    if (SUCCEEDED(device->GetId(&wideId)) && wideId) {
      ids.emplace_back(wideId);
      CoTaskMemFree(wideId);
    } else {
      ids.emplace_back();
    }
    info.id = toUtf8(ids.back().c_str());
    info.name = friendlyName(device.get());
    if (info.name.empty()) info.name = info.id;
    info.isDefault = !info.id.empty() && info.id == defaultId;
    list.push_back(std::move(info));
  }
  listedIds_ = std::move(ids);
  return list;
}

std::unique_ptr<engine::Port> WasapiBackend::openPlayback(const engine::PlaybackRequest& request,
                                                          engine::RenderSource& source) {
  std::wstring id;
  {
    ComThread com;
    if (!com.usable()) return nullptr;
    const auto listed = static_cast<std::size_t>(request.outputIndex);
    if (request.outputIndex >= 0 && listed < listedIds_.size())
      id = listedIds_[listed];
    else
      id = renderEndpointId(request.outputIndex);
  }
  if (id.empty()) return nullptr;
  return WasapiPlaybackPort::open(id, request.rate, request.bufferFrames, source);
}

std::unique_ptr<engine::Port> WasapiBackend::openLoopback(const engine::CaptureRequest& request,
                                                          engine::CaptureSink& sink) {
  return WasapiLoopbackPort::open(request, sink);
}

}  // namespace kwelvox::backends
