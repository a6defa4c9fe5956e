#pragma once
// The streams the capture fans out to. Written once on the window's thread during start-up,
// before capture starts; the capture thread only reads them afterwards, so it takes no lock.

#include "audio/AudioApi.h"

namespace kwelvox {

extern HSTREAM MainStream;
extern HSTREAM Fx1Stream;
extern HSTREAM Fx2Stream;
extern HSTREAM TweeterStream;

}  // namespace kwelvox
