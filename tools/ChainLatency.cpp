#include "tools/ChainLatency.h"

#include <cstdio>

#include "audio/dsp/Limiter.h"
#include "audio/routing/Capture.h"
#include "audio/routing/EffectChains.h"
#include "audio/routing/RouteSettings.h"

namespace kwelvox::cli {

// The chains count frames at the capture rate, which every stream keeps up to its device; the
// limiter counts them at freq.
std::string DescribeChainLatencies() {
  const ChannelLatencies l = plannedLatencies();
  const auto ms = [](int frames, double rate) {
    char text[32];
    std::snprintf(text, sizeof text, " (%.1f ms)", rate > 0 ? 1000.0 * frames / rate : 0.0);
    return std::string(text);
  };
  const auto chain = [&](int frames) { return std::to_string(frames) + ms(frames, kCaptureRate); };
  std::string line = "latency of the chains, frames: main " + chain(l.main) + ", fx1 " + chain(l.fx1);
  if (hasFx2Stream()) line += ", fx2 " + chain(l.fx2);
  if (hasSecondDevice()) line += ", tweeter " + chain(l.tweeter);
  // Every device's output limiter looks ahead by the same few frames.
  const int limiter = dsp::Limiter(Config.freq).latency();
  line += std::string(RouteOptions.align == 1 ? " (aligned)" : "") + "; plus the output limiter, " +
          std::to_string(limiter) + ms(limiter, Config.freq) + ", and the playback buffer, " +
          std::to_string(Config.buffer) + " ms";
  return line;
}

}  // namespace kwelvox::cli
