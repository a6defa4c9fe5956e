/*
 * Switches the main device's channels by volume alone, so a muted stream still receives the
 * captured blocks.
 */
#include "audio/routing/ChannelSwitch.h"

#include "audio/routing/RoutingState.h"
#include "config/Config.h"

namespace kwelvox {

void setChannelSwitch(HSTREAM stream, bool checked) {
  if (checked) {
    // Two separate tests, as the settings define them: only 0 and 1 unmute.
    if (Config.device_is_sub == 1) BASS_ChannelSetAttribute(stream, BASS_ATTRIB_VOL, 1.0f);
    // With device_is_sub at 2 neither test holds, so a stream muted earlier stays muted.
    if (Config.device_is_sub == 0) BASS_ChannelSetAttribute(stream, BASS_ATTRIB_VOL, 1.0f);
  } else {
    BASS_ChannelSetAttribute(stream, BASS_ATTRIB_VOL, 0.0f);
  }
}

void switchChannel(Channel channel, bool checked) {
  // The handle is read at each call, so a switch reaches the new stream after a reopen.
  switch (channel) {
    case Channel::Main:
      return setChannelSwitch(MainStream, checked);
    case Channel::Fx1:
      return setChannelSwitch(Fx1Stream, checked);
    case Channel::Fx2:
      return setChannelSwitch(Fx2Stream, checked);
  }
}

}  // namespace kwelvox
