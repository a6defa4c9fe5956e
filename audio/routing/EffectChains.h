#pragma once

namespace kwelvox {

// Adds the crossover, shelves, FX low-passes and pitch shifters to the streams, each with
// its record, and with align=1 the delays that line the channels up. Window's thread, after
// openOutputDevices and before startCapture.
void setEffectChains();
// The same chains for the filter, crossover, shelf and gain settings now in Config, on streams
// that play: each effect takes its new record, a shelf the settings now ask for is added, and
// one they no longer ask for is set to 0 dB (no change to the sound) rather than removed.
// Window's thread; the streams and the conditions that decide them are as setEffectChains
// left them.
void updateEffectChains();
// Back to no effect and no record, as at process start (resetRoutingState).
void forgetEffectChains();

// How long each channel's chain holds the sound back, in frames (at any rate: the shifters
// work in samples), as setEffectChains sets it up for Config and RouteOptions: the shifter's
// latency on an FX channel, and with align=1 the delay that holds a channel back to the
// slowest FX channel. 0 for a channel there is not.
struct ChannelLatencies {
  int main = 0, fx1 = 0, fx2 = 0, tweeter = 0;
};
ChannelLatencies plannedLatencies();

}  // namespace kwelvox
