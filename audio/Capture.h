#pragma once

#include "audio/AudioApi.h"

namespace kwelvox {

// Capture thread, once per block: fans the block out to the streams and hands its length
// to the window. Never waits and never touches the window. Always asks for more.
DWORD CaptureProc(void* buffer, DWORD length, void* user);

// Last step of start-up: loopback of the default output at 48000 Hz stereo float, buffer and
// period both `buffer` samples.
void StartCapture();

}  // namespace kwelvox
