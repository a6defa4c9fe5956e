#pragma once

#include "audio/AudioApi.h"

namespace kwelvox {

// What the loopback captures, and so the rate every stream is pushed at: each device converts
// it to its own `freq`.
constexpr DWORD kCaptureRate = 48000;

// Capture thread, once per block: fans the block out to the streams and hands its length
// to the window. Never waits and never touches the window. Always asks for more.
DWORD CaptureProc(void* buffer, DWORD length, void* user);

// Last step of start-up: loopback of the default output at 48000 Hz stereo float, buffer and
// period both `buffer` samples.
void startCapture();

}  // namespace kwelvox
