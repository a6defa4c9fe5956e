#include "tools/OfflineRender.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "audio/routing/Capture.h"
#include "audio/routing/ChannelSwitch.h"
#include "audio/routing/EffectChains.h"
#include "audio/routing/OutputDevices.h"
#include "audio/routing/RouteSettings.h"
#include "audio/routing/RoutingState.h"
#include "audio/routing/StartRouting.h"
#include "audio/engine/Engine.h"
#include "audio/engine/MemoryBackend.h"
#include "config/Config.h"
#include "tools/CaptureInput.h"
#include "tools/WavOutput.h"

namespace kwelvox::cli {

namespace {

constexpr int kMinRate = 1000;
constexpr int kMaxRate = 384000;

}  // namespace

RenderResult RenderOffline(const RenderJob& job, const RenderProgress& progress) {
  if (Config.freq < kMinRate || Config.freq > kMaxRate)
    throw std::runtime_error("freq=" + std::to_string(Config.freq) + " is not a usable output rate");
  const int rate = Config.freq;

  CaptureInput input(job.input);
  std::error_code error;
  std::filesystem::create_directories(job.outputDir, error);
  if (!std::filesystem::is_directory(job.outputDir))
    throw std::runtime_error("cannot write to " + job.outputDir + (error ? ": " + error.message() : ""));
#ifndef _WIN32
  // Found now rather than when the first file is made; root passes this one regardless.
  // (Windows' access() knows no X_OK; there the first file's creation finds it.)
  if (::access(job.outputDir.c_str(), W_OK | X_OK) != 0)
    throw std::runtime_error("cannot write to " + job.outputDir + ": " + std::strerror(errno));
#endif

  engine::MemoryBackend& clock = engine::installVirtualDeviceEngine();

  // Offline each device is a file, not a server device: the numbers pick the files, and a
  // second device given only by tweeter_name still gets its own.
  if (!DeviceNames.tweeter_name.empty() && Config.tweeter < 0) Config.tweeter = Config.device == 1 ? 2 : 1;
  DeviceNames = {};

  resetRoutingState();
  HeadlessHost host;
  startRouting(host);
  // Switched on through the handlers' own rule, as the window does when a switch is turned on.
  if (job.mainOn) setChannelSwitch(MainStream, true);
  if (job.fx1On) setChannelSwitch(Fx1Stream, true);
  if (job.fx2On) setChannelSwitch(Fx2Stream, true);

  const engine::CaptureRequest* capture = clock.loopbackRequest();
  if (!capture) throw std::runtime_error("capture could not be set up");
  const int period = capture->periodFrames;

  WavOutput out1((std::filesystem::path(job.outputDir) / "out1.wav").string(), rate);
  std::optional<WavOutput> out2;
  if (hasSecondDevice()) out2.emplace((std::filesystem::path(job.outputDir) / "out2.wav").string(), rate);
  const bool sameDevice = hasSecondDevice() && Config.tweeter == Config.device;

  // Device frames due so far, in exact rational steps, so another output rate neither drifts
  // nor changes the length.
  const std::int64_t total = input.TotalFrames();
  const std::int64_t deviceTotal = total * rate / CaptureInput::kRate;
  std::int64_t pushed = 0, pulled = 0;
  std::vector<float> pending, block1, block2;
  size_t used = 0;
  double lastReport = -1;
  while (pulled < deviceTotal) {
    if (job.stop && *job.stop) throw RenderStopped();
    if (pending.size() - used < static_cast<size_t>(period) * 2) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      used = 0;
      if (input.Read(pending, 16 * period) == 0 && pending.empty()) {
        pending.assign(static_cast<size_t>(period) * 2, 0.0f);  // the file ended early: play on silence
      }
    }
    const int frames = std::min<int>(period, static_cast<int>((pending.size() - used) / 2));
    clock.pushCapture(pending.data() + used, frames);
    used += static_cast<size_t>(frames) * 2;
    pushed += frames;
    const std::int64_t due = std::min(deviceTotal, pushed * rate / CaptureInput::kRate);
    if (const int n = static_cast<int>(due - pulled); n > 0) {
      block1.resize(static_cast<size_t>(n) * 2);
      clock.pull(Config.device, block1.data(), n);
      out1.Write(block1.data(), n);
      if (out2) {
        if (!sameDevice) {
          block2.resize(block1.size());
          clock.pull(Config.tweeter, block2.data(), n);
        }
        out2->Write(sameDevice ? block1.data() : block2.data(), n);
      }
      pulled = due;
    }
    const double done = double(pulled) / double(deviceTotal);
    if (progress && (done - lastReport >= 0.01 || pulled == deviceTotal)) {
      progress(done, double(total) / CaptureInput::kRate);
      lastReport = done;
    }
  }
  out1.Commit();
  if (out2) out2->Commit();

  RenderResult result;
  result.inputSeconds = double(total) / CaptureInput::kRate;
  result.devices = out2 ? 2 : 1;
  return result;
}

}  // namespace kwelvox::cli
