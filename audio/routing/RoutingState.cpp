/*
 * Holds the four stream handles, 0 until openOutputDevices creates the streams.
 */
#include "audio/routing/RoutingState.h"

namespace kwelvox {

HSTREAM MainStream = 0;
HSTREAM Fx1Stream = 0;
HSTREAM Fx2Stream = 0;
HSTREAM TweeterStream = 0;

}  // namespace kwelvox
