/*
 * Feeds one render endpoint from a RenderSource. open() prepares the event and the thread, then
 * joins the watch, whose play() and silence() calls reach the stream thread through moveTo. There
 * openStream makes the client, startStream fills and starts it, service refills it on each buffer
 * event, and closeStream drops it. startStream and service use the client without a test, so they
 * may run only after openStream succeeded and before closeStream.
 */
#include "audio/backends/wasapi/WasapiPlaybackPort.h"

// Windows' headers depend on this order.
// clang-format off
#include <mmreg.h>
#include <ksmedia.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
// clang-format on

#include "audio/backends/wasapi/EndpointWatch.h"
#include "audio/backends/wasapi/StreamFormat.h"

namespace kwelvox::backends {

WasapiPlaybackPort::WasapiPlaybackPort(std::shared_ptr<EndpointWatch> watch, std::wstring endpointId, std::string label,
                                       std::string name, int rate, int bufferFrames, engine::RenderSource& source)
    : watch_(std::move(watch)),
      endpointId_(std::move(endpointId)),
      label_(std::move(label)),
      name_(std::move(name)),
      rate_(rate),
      requestedFrames_(bufferFrames),
      source_(source) {}

std::unique_ptr<WasapiPlaybackPort> WasapiPlaybackPort::open(std::shared_ptr<EndpointWatch> watch,
                                                             const std::wstring& endpointId, std::string label,
                                                             std::string name, int rate, int bufferFrames,
                                                             engine::RenderSource& source) {
  if (rate <= 0 || bufferFrames <= 0) return nullptr;
  std::unique_ptr<WasapiPlaybackPort> port(
      new WasapiPlaybackPort(watch, endpointId, std::move(label), std::move(name), rate, bufferFrames, source));
  // Auto-reset and unsignalled at first, so one signal wakes the thread once. It must exist before
  // launch, because the thread waits on it and openStream hands it to WASAPI.
  port->bufferEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!port->bufferEvent_) return nullptr;
  if (!port->thread_.launch(*port, EndpointWatch::waker(watch.get()))) return nullptr;
  // Comes last because a move waits for the thread's answer, so the thread must already be
  // running.
  if (watch) watch->add(port.get());
  return port;
}

WasapiPlaybackPort::~WasapiPlaybackPort() {
  // The order matters: leaving the watch first ends its calls for moves, stopping the thread
  // closes the stream, and only then is the event unused and can be closed.
  if (watch_) watch_->remove(this);
  thread_.stop();
  if (bufferEvent_) CloseHandle(bufferEvent_);
}

bool WasapiPlaybackPort::openStream(IMMDeviceEnumerator* devices, const std::wstring& endpointId) {
  ComPtr<IMMDevice> device;
  if (FAILED(devices->GetDevice(endpointId.c_str(), device.put())) ||
      FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.putVoid())))
    return false;
  const WAVEFORMATEXTENSIBLE format = floatStereo(rate_);
  // The audio engine converts rate and format to the endpoint's mix format for us.
  const DWORD flags =
      AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  // In units of 100 ns: 480 frames at 48000 Hz give 100,000, which is 10 ms. The cast comes first
  // because the product would overflow an int from 215 frames on.
  const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(requestedFrames_) * 10'000'000 / rate_;
  // Initialize has to succeed before the other calls can. The size is read back because Windows
  // may grant a larger buffer than was asked for.
  const bool ok = SUCCEEDED(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0,
                                                reinterpret_cast<const WAVEFORMATEX*>(&format), nullptr)) &&
                  SUCCEEDED(client_->SetEventHandle(bufferEvent_)) && SUCCEEDED(client_->GetBufferSize(&size_)) &&
                  size_ > 0 && SUCCEEDED(client_->GetService(__uuidof(IAudioRenderClient), renderClient_.putVoid()));
  if (!ok) {
    closeStream();
    return false;
  }
  return true;
}

bool WasapiPlaybackPort::startStream() {
  // A full buffer first, so the stream does not start on an underrun.
  return service() && SUCCEEDED(client_->Start());
}

// Also clears up after an openStream that failed halfway, so either interface may still be empty
// here.
void WasapiPlaybackPort::closeStream() {
  if (client_) client_->Stop();
  renderClient_.reset();
  client_.reset();
  size_ = 0;
}

// Hands the endpoint every frame it has room for.
bool WasapiPlaybackPort::service() {
  UINT32 padding = 0;
  HRESULT hr = client_->GetCurrentPadding(&padding);
  if (SUCCEEDED(hr) && padding < size_) {
    // Padding is what is queued but not yet played: with a buffer of 1056 frames and 576 queued,
    // 480 are rendered.
    const UINT32 room = size_ - padding;
    BYTE* data = nullptr;
    hr = renderClient_->GetBuffer(room, &data);
    if (SUCCEEDED(hr)) {
      source_.render(reinterpret_cast<float*>(data), static_cast<int>(room));
      hr = renderClient_->ReleaseBuffer(room, 0);
    }
  }
  // Other errors count as serviced, so the next signal tries again; only a lost endpoint makes the
  // thread close the stream.
  return hr != AUDCLNT_E_DEVICE_INVALIDATED;
}

}  // namespace kwelvox::backends
