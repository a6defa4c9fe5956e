/*
 * Copies each block of the WASAPI loopback into the streams in use, so the outputs play from one
 * capture.
 */
#include "audio/routing/Capture.h"

#include "audio/routing/BlockLengthMailbox.h"
#include "audio/routing/RouteSettings.h"
#include "audio/routing/RoutingState.h"

namespace kwelvox {

BlockLengthMailbox LatestBlockLength;

namespace {
constexpr DWORD kCaptureChannels = 2;
}  // namespace

DWORD CaptureProc(void* buffer, DWORD length, void* /*user*/) {
  if (hasFx2Stream()) BASS_StreamPutData(Fx2Stream, buffer, length);
  if (feedsFx1()) BASS_StreamPutData(Fx1Stream, buffer, length);
  BASS_StreamPutData(MainStream, buffer, length);
  if (hasSecondDevice()) BASS_StreamPutData(TweeterStream, buffer, length);
  // The length is in bytes: 480 stereo float frames post 3840.
  LatestBlockLength.post(length);
  return 1;
}

void startCapture() {
  const auto samples = static_cast<float>(Config.buffer);
  // BASS_WASAPI_SAMPLES makes buffer and period count samples rather than seconds: 480 is 10 ms at
  // 48000 Hz.
  BASS_WASAPI_Init(kLoopbackDevice, kCaptureRate, kCaptureChannels, BASS_WASAPI_SAMPLES, samples, samples, &CaptureProc,
                   nullptr);
  BASS_WASAPI_Start();
}

}  // namespace kwelvox
