// kwelvox-cli render IN OUT_DIR [--on main,fx1,fx2]: what the router would play for IN, per
// device, with cfg.ini as the program reads it.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tools/ChainLatency.h"
#include "tools/Command.h"
#include "tools/OfflineRender.h"
#include "tools/ReadConfigForCli.h"

namespace kwelvox::cli {

namespace {

constexpr double kProgressAfterSeconds = 5.0;

constexpr const char* kUsage =
    "Usage: kwelvox-cli render IN OUT_DIR [--on main,fx1,fx2]\n"
    "  Plays the audio file IN through the router as kwelvox would, with cfg.ini as kwelvox reads\n"
    "  it, and writes what each device would play: OUT_DIR/out1.wav (main device) and, with a\n"
    "  second device, OUT_DIR/out2.wav. OUT_DIR is made when missing. A file appears only once\n"
    "  complete; an interrupted render (Ctrl-C) leaves none.\n"
    "  --on: the switches turned on (default all three; --on none for none).\n";

int Usage() {
  std::cerr << kUsage;
  return kExitUsage;
}

// The signal that asked the render to stop, 0 while none has. Written only by the handler;
// the render loop polls it, so all the handler does is store one number.
volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void OnStopSignal(int signal) { gStopSignal = signal; }

// SIGINT and SIGTERM end the render through its own clean-up instead of killing it with its
// files half written. A signal the render was started with ignored (nohup, a background job)
// stays ignored. SA_RESETHAND: a second one, should the clean-up ever hang, ends it at once.
#ifdef _WIN32
// Windows has no sigaction; its C runtime resets a handler to the default before calling it,
// which is what SA_RESETHAND does.
class StopSignals {
 public:
  StopSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      previous_[i] = std::signal(kSignals[i], OnStopSignal);
      if (previous_[i] == SIG_IGN) std::signal(kSignals[i], SIG_IGN);
    }
  }
  ~StopSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) std::signal(kSignals[i], previous_[i]);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  using Handler = void (*)(int);
  static constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};
  std::array<Handler, 2> previous_{};
};
#else
class StopSignals {
 public:
  StopSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = OnStopSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      sigaction(kSignals[i], &action, nullptr);
    }
  }
  ~StopSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};
  std::array<struct sigaction, 2> previous_{};
};
#endif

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
      std::cout << kUsage;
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

  StopSignals stopSignals;
  job.stop = &gStopSignal;
  // A bar redrawn with carriage returns is for a person watching; a log or a pipe gets none.
  const bool showProgress = ::isatty(::fileno(stderr)) == 1;
  bool drawn = false;
  try {
    const RenderResult r = RenderOffline(job, [&](double done, double seconds) {
      if (!showProgress || seconds <= kProgressAfterSeconds) return;
      DrawProgress(done);
      drawn = true;
    });
    if (drawn) std::cerr << '\n';
    std::cerr << "rendered " << r.inputSeconds << " s to " << r.devices << (r.devices == 1 ? " file" : " files")
              << '\n'
              << DescribeChainLatencies() << '\n';
  } catch (const std::exception& e) {
    std::cerr << (drawn ? "\n" : "") << "kwelvox-cli render: ";
    // A signal can also cut a blocking call short (opening a named pipe as IN): whatever the
    // error it caused, the signal is the reason.
    if (const int signal = gStopSignal) {
      std::cerr << "stopped by " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << "; no output file was written\n";
      return 128 + signal;  // as a shell reports a program that a signal ended
    }
    std::cerr << e.what() << '\n';
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kwelvox::cli
