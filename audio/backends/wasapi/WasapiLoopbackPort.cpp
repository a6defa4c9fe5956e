#include "audio/backends/wasapi/WasapiLoopbackPort.h"

// Windows' headers depend on this order.
// clang-format off
#include <mmreg.h>
#include <ksmedia.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/backends/wasapi/EndpointWatch.h"
#include "audio/backends/wasapi/Endpoints.h"
#include "audio/backends/wasapi/StreamFormat.h"

namespace kwelvox::backends {

WasapiLoopbackPort::WasapiLoopbackPort(std::shared_ptr<EndpointWatch> watch, const engine::CaptureRequest& request,
                                       engine::CaptureSink& sink, bool fromMonitor)
    : watch_(std::move(watch)),
      rate_(request.rate),
      periodFrames_(std::max(request.periodFrames, 1)),
      bufferFrames_(std::max(request.bufferFrames, request.periodFrames)),
      sink_(sink),
      fromMonitor_(fromMonitor),
      whenDefault_(request.whenDefault),
      staging_(static_cast<std::size_t>(2 * periodFrames_), 0.0f),
      // Capture may fall behind by what the streams it feeds can hold plus two blocks of
      // jitter; a stall beyond that is cut back to what the capture side keeps anyway.
      backlog_(std::max(request.backlogFrames, bufferFrames_) + 2 * periodFrames_, bufferFrames_) {}

std::unique_ptr<WasapiLoopbackPort> WasapiLoopbackPort::open(std::shared_ptr<EndpointWatch> watch,
                                                             const engine::CaptureRequest& request,
                                                             engine::CaptureSink& sink) {
  if (request.rate <= 0) return nullptr;
  const char* from = std::getenv(kCaptureFromVariable);
  const bool fromMonitor = from && std::strcmp(from, kFromMonitor) == 0;
  std::unique_ptr<WasapiLoopbackPort> port(new WasapiLoopbackPort(watch, request, sink, fromMonitor));
  if (!port->thread_.launch(*port, EndpointWatch::waker(watch.get()))) return nullptr;
  if (watch) watch->add(port.get());
  return port;
}

WasapiLoopbackPort::~WasapiLoopbackPort() {
  if (watch_) watch_->remove(this);
  thread_.stop();
}

bool WasapiLoopbackPort::openStream(IMMDeviceEnumerator* devices, const std::wstring& endpointId) {
  ComPtr<IMMDevice> device;
  if (FAILED(devices->GetDevice(endpointId.c_str(), device.put()))) return false;
  if (fromMonitor_) {
    ComPtr<IMMDevice> monitor;
    if (!findCaptureEndpoint(devices, L"Monitor of " + friendlyName(device.get()), monitor)) return false;
    device.reset();
    if (FAILED(monitor->QueryInterface(__uuidof(IMMDevice), device.putVoid()))) return false;
  }
  if (FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.putVoid()))) return false;
  const WAVEFORMATEXTENSIBLE format = floatStereo(rate_);
  DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  if (!fromMonitor_) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
  // Room for a few of our periods and at least 100 ms, so a late wake-up loses nothing.
  const int frames = std::max({bufferFrames_ * 2, periodFrames_ * 4, rate_ / 10});
  const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(frames) * 10'000'000 / rate_;
  if (FAILED(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0,
                                 reinterpret_cast<const WAVEFORMATEX*>(&format), nullptr)) ||
      FAILED(client_->GetService(__uuidof(IAudioCaptureClient), capture_.putVoid()))) {
    closeStream();
    return false;
  }
  // Polled rather than event-driven: loopback streams signal nothing while nothing plays, and
  // the silence has to be made here at the stream's pace. Packets come once per period of the
  // audio engine (10 ms as a rule), whatever our blocks are: looking twice per period finds
  // each soon enough, where looking per block (1 ms for 50 frames) would only cost wake-ups.
  REFERENCE_TIME enginePeriod = 0;
  if (FAILED(client_->GetDevicePeriod(&enginePeriod, nullptr)) || enginePeriod <= 0) enginePeriod = 100'000;
  pollMs_ = static_cast<DWORD>(std::clamp<REFERENCE_TIME>(enginePeriod / 20'000, 1, 10));
  return true;
}

bool WasapiLoopbackPort::startStream() {
  if (FAILED(client_->Start())) return false;
  // A stream made again starts from now: nothing from before it is owed.
  lastDelivery_ = lastPacket_ = engine::steadyClock().nowNs();
  positionKnown_ = false;
  staged_ = 0;
  return true;
}

void WasapiLoopbackPort::closeStream() {
  if (client_) client_->Stop();
  capture_.reset();
  client_.reset();
}

void WasapiLoopbackPort::deliver(const float* data, std::int64_t frames) {
  while (sinkWants_ && frames > 0) {
    const int take = static_cast<int>(std::min<std::int64_t>(frames, periodFrames_ - staged_));
    float* to = staging_.data() + 2 * static_cast<std::size_t>(staged_);
    if (data) {
      std::copy_n(data, 2 * take, to);
      data += 2 * take;
    } else {
      std::fill_n(to, 2 * take, 0.0f);
    }
    staged_ += take;
    frames -= take;
    if (staged_ == periodFrames_) {
      sinkWants_ = sink_.captured(staging_.data(), periodFrames_);
      staged_ = 0;
    }
  }
}

bool WasapiLoopbackPort::service() {
  if (!sinkWants_) return true;
  // What waits in the stream, so the backlog is known packet by packet.
  UINT32 waiting = 0;
  HRESULT hr = client_->GetCurrentPadding(&waiting);
  bool gotPacket = false;
  while (SUCCEEDED(hr)) {
    UINT32 next = 0;
    hr = capture_->GetNextPacketSize(&next);
    if (FAILED(hr) || next == 0) break;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0;
    hr = capture_->GetBuffer(&data, &frames, &flags, &position, nullptr);
    if (FAILED(hr)) break;
    if (hr == S_OK && frames > 0) {
      gotPacket = true;
      // A glitch: the stream says where the packet starts, so the frames it skipped are known.
      if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) && positionKnown_ && position > nextPosition_)
        lost_.fetch_add(position - nextPosition_, std::memory_order_relaxed);
      nextPosition_ = position + frames;
      positionKnown_ = true;
      const int backlog = static_cast<int>(std::max(waiting, frames)) + staged_;
      const int skip = backlog_.skip(backlog, static_cast<int>(frames));
      lost_.fetch_add(static_cast<std::uint64_t>(skip), std::memory_order_relaxed);
      const float* samples = (flags & AUDCLNT_BUFFERFLAGS_SILENT) ? nullptr : reinterpret_cast<const float*>(data);
      deliver(samples ? samples + 2 * static_cast<std::size_t>(skip) : nullptr, frames - skip);
      waiting -= std::min(waiting, frames);
    }
    capture_->ReleaseBuffer(frames);
  }
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) return false;
  // Without packets for this long the output is taken to be silent.
  const std::int64_t quietNs =
      std::max<std::int64_t>(static_cast<std::int64_t>(periodFrames_) * 3'000'000'000 / rate_, 30'000'000);
  const std::int64_t now = engine::steadyClock().nowNs();
  if (gotPacket) {
    lastDelivery_ = lastPacket_ = now;
  } else if (now - lastPacket_ >= quietNs) {
    // Nothing plays: silence for the time since the last delivery, so the engine keeps its pace.
    const std::int64_t frames = (now - lastDelivery_) * rate_ / 1'000'000'000;
    deliver(nullptr, frames);
    lastDelivery_ += frames * 1'000'000'000 / rate_;  // the remainder counts next time
  }
  return true;
}

}  // namespace kwelvox::backends
