#include "audio/backends/wasapi/WasapiPlaybackPort.h"

// Windows' headers depend on this order.
// clang-format off
// mmreg.h before ksmedia.h: ksmedia.h declares the float subtype only after it.
#include <mmreg.h>
#include <ksmedia.h>
#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>
// clang-format on

#include "audio/backends/wasapi/ComThread.h"

namespace kwelvox::backends {
namespace {

// How long the control thread waits for the port's thread to answer.
constexpr DWORD kAnswerMs = 5000;

WAVEFORMATEXTENSIBLE floatStereo(int rate) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = 2;
  format.Format.nSamplesPerSec = static_cast<DWORD>(rate);
  format.Format.wBitsPerSample = 32;
  format.Format.nBlockAlign = 2 * sizeof(float);
  format.Format.nAvgBytesPerSec = format.Format.nSamplesPerSec * format.Format.nBlockAlign;
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return format;
}

}  // namespace

WasapiPlaybackPort::WasapiPlaybackPort(std::wstring endpointId, int rate, int bufferFrames,
                                       engine::RenderSource& source)
    : endpointId_(std::move(endpointId)), rate_(rate), requestedFrames_(bufferFrames), source_(source) {}

std::unique_ptr<WasapiPlaybackPort> WasapiPlaybackPort::open(const std::wstring& endpointId, int rate, int bufferFrames,
                                                             engine::RenderSource& source) {
  if (rate <= 0 || bufferFrames <= 0) return nullptr;
  std::unique_ptr<WasapiPlaybackPort> port(new WasapiPlaybackPort(endpointId, rate, bufferFrames, source));
  port->stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  port->startEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  port->readyEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!port->stopEvent_ || !port->startEvent_ || !port->readyEvent_) return nullptr;
  port->thread_ = std::thread([p = port.get()] { p->run(); });
  // The thread always answers; a stuck audio service is the one case the wait gives up on.
  if (WaitForSingleObject(port->readyEvent_, kAnswerMs) != WAIT_OBJECT_0 || !port->opened_.load()) return nullptr;
  return port;
}

WasapiPlaybackPort::~WasapiPlaybackPort() {
  if (thread_.joinable()) {
    SetEvent(stopEvent_);
    thread_.join();
  }
  for (HANDLE h : {stopEvent_, startEvent_, readyEvent_})
    if (h) CloseHandle(h);
}

bool WasapiPlaybackPort::start() {
  if (started_.load()) return true;
  SetEvent(startEvent_);
  WaitForSingleObject(readyEvent_, kAnswerMs);
  return started_.load();
}

void WasapiPlaybackPort::run() {
  ComThread com;
  DWORD taskIndex = 0;
  // Pro Audio priority for the feeding loop; without MMCSS it still runs, only less promptly.
  HANDLE mmcss = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  HANDLE bufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ComPtr<IMMDeviceEnumerator> devices;
  ComPtr<IMMDevice> device;
  ComPtr<IAudioClient> client;
  ComPtr<IAudioRenderClient> renderClient;
  UINT32 size = 0;
  bool ok = com.usable() && bufferEvent &&
            SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                       devices.putVoid())) &&
            SUCCEEDED(devices->GetDevice(endpointId_.c_str(), device.put())) &&
            SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid()));
  if (ok) {
    const WAVEFORMATEXTENSIBLE format = floatStereo(rate_);
    // The audio engine converts rate and format to the endpoint's mix format for us.
    const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(requestedFrames_) * 10'000'000 / rate_;
    ok = SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0,
                                      reinterpret_cast<const WAVEFORMATEX*>(&format), nullptr)) &&
         SUCCEEDED(client->SetEventHandle(bufferEvent)) && SUCCEEDED(client->GetBufferSize(&size)) && size > 0 &&
         SUCCEEDED(client->GetService(__uuidof(IAudioRenderClient), renderClient.putVoid()));
  }
  granted_.store(static_cast<int>(size));
  opened_.store(ok);
  present_.store(ok);
  SetEvent(readyEvent_);

  // Hands the endpoint every frame it has room for; stops feeding for good once it is gone.
  auto fill = [&] {
    UINT32 padding = 0;
    HRESULT hr = client->GetCurrentPadding(&padding);
    if (SUCCEEDED(hr) && padding < size) {
      const UINT32 room = size - padding;
      BYTE* data = nullptr;
      hr = renderClient->GetBuffer(room, &data);
      if (SUCCEEDED(hr)) {
        source_.render(reinterpret_cast<float*>(data), static_cast<int>(room));
        hr = renderClient->ReleaseBuffer(room, 0);
        if (SUCCEEDED(hr)) rendered_.fetch_add(room, std::memory_order_relaxed);
      }
    }
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED) present_.store(false);
  };

  bool running = false;
  while (ok) {
    HANDLE waits[3] = {stopEvent_, startEvent_, bufferEvent};
    const DWORD which = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      if (!running && present_.load()) {
        fill();  // a full buffer first, so the stream does not start on an underrun
        const HRESULT hr = client->Start();
        running = SUCCEEDED(hr);
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) present_.store(false);
      }
      started_.store(running);
      SetEvent(readyEvent_);
    } else if (which == WAIT_OBJECT_0 + 2) {
      if (running && present_.load()) fill();
    } else {
      break;  // stop, or the wait itself failed
    }
  }
  if (running) client->Stop();
  renderClient.reset();
  client.reset();
  device.reset();
  devices.reset();
  if (bufferEvent) CloseHandle(bufferEvent);
  if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
}

}  // namespace kwelvox::backends
