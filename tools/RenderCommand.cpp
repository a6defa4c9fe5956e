// kwelvox-cli render IN OUT_DIR [--on main,fx1,fx2]: what the router would play for IN, per
// device, with ./cfg.ini as the program reads it.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tools/Command.h"
#include "tools/OfflineRender.h"
#include "tools/ReadConfigForCli.h"

namespace kwelvox::cli {

namespace {

constexpr double kProgressAfterSeconds = 5.0;

int Usage() {
  std::cerr << "usage: kwelvox-cli render IN OUT_DIR [--on main,fx1,fx2]\n"
               "  Writes OUT_DIR/out1.wav (main device) and, with a second device, OUT_DIR/out2.wav.\n"
               "  --on: the switches turned on (default all three; --on none for none).\n";
  return kExitUsage;
}

bool ParseSwitches(std::string_view list, RenderJob& job) {
  job.mainOn = job.fx1On = job.fx2On = false;
  if (list == "none") return true;
  std::stringstream in{std::string(list)};
  for (std::string item; std::getline(in, item, ',');) {
    if (item == "main")
      job.mainOn = true;
    else if (item == "fx1")
      job.fx1On = true;
    else if (item == "fx2")
      job.fx2On = true;
    else
      return false;
  }
  return true;
}

void DrawProgress(double fraction) {
  constexpr int kWidth = 40;
  const int filled = static_cast<int>(fraction * kWidth);
  std::fprintf(stderr, "\rrendering [%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), static_cast<int>(fraction * 100));
}

}  // namespace

int RunRender(std::span<const std::string_view> args) {
  RenderJob job;
  std::vector<std::string_view> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--on") {
      if (i + 1 == args.size() || !ParseSwitches(args[++i], job)) return Usage();
    } else if (args[i] == "--help" || args[i] == "-h") {
      Usage();
      return kExitOk;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return Usage();
  job.input = positional[0];
  job.outputDir = positional[1];

  if (auto message = ReadConfigForCli()) {
    std::cerr << *message << '\n';
    return kExitFailure;
  }
  bool drawn = false;
  try {
    const RenderResult r = RenderOffline(job, [&](double done, double seconds) {
      if (seconds <= kProgressAfterSeconds) return;
      DrawProgress(done);
      drawn = true;
    });
    if (drawn) std::cerr << '\n';
    std::cerr << "rendered " << r.inputSeconds << " s to " << r.devices << (r.devices == 1 ? " file" : " files")
              << "; chain latency (frames): main " << r.latencyMain << ", fx1 " << r.latencyFx1 << ", fx2 "
              << r.latencyFx2 << ", tweeter " << r.latencyTweeter << '\n';
  } catch (const std::exception& e) {
    std::cerr << (drawn ? "\n" : "") << "kwelvox-cli render: " << e.what() << '\n';
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kwelvox::cli
