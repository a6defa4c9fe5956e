#pragma once

#include "audio/AudioApi.h"

namespace kwelvox {

// What a channel switch does to its stream: on gives full volume when device_is_sub is 0 or 1
// (any other value leaves the stream as it is), off always mutes. Window's thread.
void setChannelSwitch(HSTREAM stream, bool checked);

// The main device's three channels, as the window's switches name them.
enum class Channel { Main, Fx1, Fx2 };
// setChannelSwitch on the channel's stream: the window needs no stream handle. Window's thread.
void switchChannel(Channel channel, bool checked);

}  // namespace kwelvox
