#pragma once
// Plays a file through the router on an offline clock: the same devices, streams, effect
// chains and switch handlers as the program, but every device is virtual and the clock runs
// as fast as the processor allows. What each device would play is written to a WAV file.

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>

namespace kwelvox::cli {

struct RenderJob {
  std::string input;
  std::string outputDir;
  bool mainOn = true, fx1On = true, fx2On = true;  // the three switches
  // Polled between blocks: once it points at a nonzero value the render stops with
  // RenderStopped. A signal handler may set it.
  const volatile std::sig_atomic_t* stop = nullptr;
};

// The render was asked to stop (RenderJob::stop). Like every error, it leaves no output file.
class RenderStopped : public std::runtime_error {
 public:
  RenderStopped() : std::runtime_error("stopped before the end") {}
};

struct RenderResult {
  double inputSeconds = 0;
  int devices = 0;  // 1 or 2 files written
};

// Settings come from the global Config, read beforehand. Throws std::runtime_error with a
// one-line reason on bad input or output; no file is left looking complete then.
// `progress` receives the fraction done and the input's length in seconds, now and then, and
// 1.0 once at the end.
using RenderProgress = std::function<void(double fraction, double inputSeconds)>;
RenderResult RenderOffline(const RenderJob& job, const RenderProgress& progress);

}  // namespace kwelvox::cli
