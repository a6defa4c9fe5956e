#pragma once
// The streams the capture fans out to. Written once on the window's thread during start-up,
// before capture starts; the capture thread only reads them afterwards, so it takes no lock.

#include "audio/AudioApi.h"

namespace kwelvox {

extern HSTREAM MainStream;
extern HSTREAM Fx1Stream;
extern HSTREAM Fx2Stream;
extern HSTREAM TweeterStream;


// Back to all zero (the streams, the effects' records, the devices' state), as at process
// start. For tests and offline renders that set up more than once.
void resetRoutingState();

}  // namespace kwelvox
