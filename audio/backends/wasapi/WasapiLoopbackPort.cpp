#include "audio/backends/wasapi/WasapiLoopbackPort.h"

// Windows' headers depend on this order.
// clang-format off
#include <mmreg.h>
#include <ksmedia.h>
#include <audioclient.h>
#include <avrt.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/backends/wasapi/ComThread.h"

namespace kwelvox::backends {
namespace {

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

// The active capture endpoint with this friendly name.
bool findCaptureEndpoint(IMMDeviceEnumerator* devices, const std::wstring& name, ComPtr<IMMDevice>& out) {
  ComPtr<IMMDeviceCollection> all;
  if (FAILED(devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, all.put()))) return false;
  UINT count = 0;
  if (FAILED(all->GetCount(&count))) return false;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    ComPtr<IPropertyStore> store;
    if (FAILED(all->Item(i, device.put())) || FAILED(device->OpenPropertyStore(STGM_READ, store.put()))) continue;
    PROPVARIANT value;
    PropVariantInit(&value);
    const bool match =
        SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && name == value.pwszVal;
    PropVariantClear(&value);
    if (match) return SUCCEEDED(all->Item(i, out.put()));
  }
  return false;
}

}  // namespace

WasapiLoopbackPort::WasapiLoopbackPort(const engine::CaptureRequest& request, engine::CaptureSink& sink,
                                       std::wstring captureFrom)
    : rate_(request.rate),
      periodFrames_(std::max(request.periodFrames, 1)),
      bufferFrames_(std::max(request.bufferFrames, request.periodFrames)),
      sink_(sink),
      captureFrom_(std::move(captureFrom)),
      silence_(static_cast<std::size_t>(2 * std::max(request.periodFrames, 1)), 0.0f) {}

std::unique_ptr<WasapiLoopbackPort> WasapiLoopbackPort::open(const engine::CaptureRequest& request,
                                                             engine::CaptureSink& sink) {
  if (request.rate <= 0) return nullptr;
  const char* from = std::getenv(kCaptureFromVariable);
  std::unique_ptr<WasapiLoopbackPort> port(
      new WasapiLoopbackPort(request, sink, from && *from ? fromUtf8(from) : std::wstring{}));
  port->stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  port->startEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  port->readyEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!port->stopEvent_ || !port->startEvent_ || !port->readyEvent_) return nullptr;
  port->thread_ = std::thread([p = port.get()] { p->run(); });
  if (WaitForSingleObject(port->readyEvent_, kAnswerMs) != WAIT_OBJECT_0 || !port->opened_.load()) return nullptr;
  return port;
}

WasapiLoopbackPort::~WasapiLoopbackPort() {
  if (thread_.joinable()) {
    SetEvent(stopEvent_);
    thread_.join();
  }
  for (HANDLE h : {stopEvent_, startEvent_, readyEvent_})
    if (h) CloseHandle(h);
}

bool WasapiLoopbackPort::start() {
  if (started_.load()) return true;
  SetEvent(startEvent_);
  WaitForSingleObject(readyEvent_, kAnswerMs);
  return started_.load();
}

void WasapiLoopbackPort::run() {
  ComThread com;
  DWORD taskIndex = 0;
  HANDLE mmcss = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  ComPtr<IMMDeviceEnumerator> devices;
  ComPtr<IMMDevice> device;
  ComPtr<IAudioClient> client;
  ComPtr<IAudioCaptureClient> capture;
  bool ok = com.usable() && SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                                       __uuidof(IMMDeviceEnumerator), devices.putVoid()));
  if (ok) {
    ok = captureFrom_.empty() ? SUCCEEDED(devices->GetDefaultAudioEndpoint(eRender, eConsole, device.put()))
                              : findCaptureEndpoint(devices.get(), captureFrom_, device);
  }
  ok = ok && SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid()));
  if (ok) {
    const WAVEFORMATEXTENSIBLE format = floatStereo(rate_);
    DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    if (captureFrom_.empty()) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
    // Room for a few of our periods and at least 100 ms, so a late wake-up loses nothing.
    const int frames = std::max({bufferFrames_ * 2, periodFrames_ * 4, rate_ / 10});
    const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(frames) * 10'000'000 / rate_;
    ok = SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0,
                                      reinterpret_cast<const WAVEFORMATEX*>(&format), nullptr)) &&
         SUCCEEDED(client->GetService(__uuidof(IAudioCaptureClient), capture.putVoid()));
  }
  opened_.store(ok);
  present_.store(ok);
  SetEvent(readyEvent_);

  // Polled rather than event-driven: loopback streams signal nothing while nothing plays,
  // and the silence has to be made here at the stream's pace.
  const DWORD pollMs = static_cast<DWORD>(std::clamp(periodFrames_ * 1000 / std::max(rate_, 1) / 2, 1, 10));
  // Without packets for this long the output is taken to be silent.
  const std::int64_t quietNs =
      std::max<std::int64_t>(static_cast<std::int64_t>(periodFrames_) * 3'000'000'000 / rate_, 30'000'000);
  const engine::Clock& clock = engine::steadyClock();
  bool running = false;
  bool wanted = true;  // the sink has not asked us to stop
  std::int64_t lastDelivery = 0;
  std::int64_t lastPacket = 0;
  auto deliver = [&](const float* data, int frames) {
    if (wanted && frames > 0) wanted = sink_.captured(data, frames);
  };
  auto deliverSilence = [&](std::int64_t frames) {
    const auto chunk = static_cast<std::int64_t>(silence_.size() / 2);
    while (wanted && frames > 0) {
      const auto n = std::min(frames, chunk);
      deliver(silence_.data(), static_cast<int>(n));
      frames -= n;
    }
  };

  while (ok) {
    HANDLE waits[2] = {stopEvent_, startEvent_};
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, running ? pollMs : INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      if (!running && present_.load()) {
        const HRESULT hr = client->Start();
        running = SUCCEEDED(hr);
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) present_.store(false);
        lastDelivery = lastPacket = clock.nowNs();
      }
      started_.store(running);
      SetEvent(readyEvent_);
      continue;
    }
    if (which != WAIT_TIMEOUT) break;  // stop, or the wait itself failed
    if (!present_.load() || !wanted) continue;

    HRESULT hr = S_OK;
    bool gotPacket = false;
    for (;;) {
      UINT32 next = 0;
      hr = capture->GetNextPacketSize(&next);
      if (FAILED(hr) || next == 0) break;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) break;
      if (hr == S_OK && frames > 0) {
        gotPacket = true;
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
          deliverSilence(frames);
        else
          deliver(reinterpret_cast<const float*>(data), static_cast<int>(frames));
      }
      capture->ReleaseBuffer(frames);
    }
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
      present_.store(false);
      continue;
    }
    const std::int64_t now = clock.nowNs();
    if (gotPacket) {
      lastDelivery = lastPacket = now;
    } else if (now - lastPacket >= quietNs) {
      // Nothing plays: silence for the time since the last delivery, so the engine keeps its pace.
      const std::int64_t frames = (now - lastDelivery) * rate_ / 1'000'000'000;
      deliverSilence(frames);
      lastDelivery += frames * 1'000'000'000 / rate_;  // the remainder counts next time
    }
  }
  if (running) client->Stop();
  capture.reset();
  client.reset();
  device.reset();
  devices.reset();
  if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
}

}  // namespace kwelvox::backends
