// The one file that defines the property keys' GUIDs (PKEY_Device_FriendlyName is not in libuuid).
// Windows' headers depend on this order.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>
// clang-format on

#include "audio/backends/wasapi/Endpoints.h"

#include "base/Utf16.h"

namespace kwelvox::backends {

// The calling thread must already have COM, usually through a ComThread that outlives `out`.
bool makeEnumerator(ComPtr<IMMDeviceEnumerator>& out) {
  return SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                    out.putVoid()));
}

std::wstring endpointId(IMMDevice* device) {
  // GetId allocates the string with COM's allocator, so it is copied and then freed with
  // CoTaskMemFree.
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || !id) return {};
  std::wstring out = id;
  CoTaskMemFree(id);
  return out;
}

std::wstring friendlyName(IMMDevice* device) {
  ComPtr<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.put()))) return {};
  PROPVARIANT value;
  // Initialised first so that the PropVariantClear below is valid even when GetValue fails.
  PropVariantInit(&value);
  std::wstring name;
  // PROPVARIANT is a union: pwszVal may be read only when vt says it holds a wide string.
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
    name = value.pwszVal;
  PropVariantClear(&value);
  return name;
}

std::vector<Endpoint> activeRenderEndpoints(IMMDeviceEnumerator* devices) {
  std::vector<Endpoint> list;
  ComPtr<IMMDeviceCollection> all;
  UINT count = 0;
  if (FAILED(devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, all.put())) || FAILED(all->GetCount(&count)))
    return list;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    // An endpoint that cannot be fetched is skipped, and the rest are still listed.
    if (FAILED(all->Item(i, device.put()))) continue;
    Endpoint endpoint{endpointId(device.get()), Narrow(friendlyName(device.get()))};
    if (endpoint.name.empty()) endpoint.name = Narrow(endpoint.id);
    list.push_back(std::move(endpoint));
  }
  return list;
}

std::wstring defaultRenderEndpoint(IMMDeviceEnumerator* devices) {
  ComPtr<IMMDevice> device;
  if (FAILED(devices->GetDefaultAudioEndpoint(eRender, eConsole, device.put()))) return {};
  return endpointId(device.get());
}

// The match is exact and case-sensitive; when two endpoints share a name, the first one enumerated
// wins. False means no match, or that Windows failed to list or hand over the endpoint.
bool findCaptureEndpoint(IMMDeviceEnumerator* devices, const std::wstring& name, ComPtr<IMMDevice>& out) {
  ComPtr<IMMDeviceCollection> all;
  UINT count = 0;
  if (FAILED(devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, all.put())) || FAILED(all->GetCount(&count)))
    return false;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    // The matching item is fetched a second time because ComPtr can be neither copied nor moved;
    // `out` thus gets a reference of its own.
    if (SUCCEEDED(all->Item(i, device.put())) && friendlyName(device.get()) == name)
      return SUCCEEDED(all->Item(i, out.put()));
  }
  return false;
}

}  // namespace kwelvox::backends
