// What the real program does with what a person changes while it runs: a settings file saved
// again (a crossover moved, a value mistyped), the default output switched to a device it is not
// meant to route, and Kwelvox's own input device, made, routed, given back and reused.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "KwelvoxOnDesktop.h"
#include "MonitorRecorder.h"
#include "support/Signals.h"

namespace kwelvox::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr float kToneLevel = 0.25f;
constexpr std::size_t kSlice = MonitorRecorder::kRate / 200;  // 5 ms

// dB of `hz` in the left channel of frames [from, from + count), relative to the level played.
double SliceDb(const std::vector<float>& stereo, std::size_t from, std::size_t count, double hz) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double phase = 2.0 * std::numbers::pi * hz * double(i) / MonitorRecorder::kRate;
    re += stereo[2 * (from + i)] * std::cos(phase);
    im += stereo[2 * (from + i)] * std::sin(phase);
  }
  const double amplitude = 2.0 * std::hypot(re, im) / double(count);
  return 20.0 * std::log10(std::max(amplitude, 1e-9) / kToneLevel);
}

bool Hears(const MonitorRecorder& recorder, double hz, std::chrono::seconds timeout, double atLeastDb = -3.0) {
  return WaitFor(
      [&] {
        const std::size_t frames = recorder.Frames();
        if (frames < MonitorRecorder::kRate / 2) return false;
        return LevelDb(recorder.Samples(frames - MonitorRecorder::kRate / 2), hz, kToneLevel) > atLeastDb;
      },
      timeout);
}

bool Silent(const MonitorRecorder& recorder, double hz, std::chrono::seconds timeout) {
  return WaitFor(
      [&] {
        const std::size_t frames = recorder.Frames();
        if (frames < MonitorRecorder::kRate / 2) return false;
        return LevelDb(recorder.Samples(frames - MonitorRecorder::kRate / 2), hz, kToneLevel) < -40.0;
      },
      timeout);
}

std::string Pactl(const std::vector<std::string>& args) {
  std::vector<std::string> command{"pactl"};
  command.insert(command.end(), args.begin(), args.end());
  std::string out;
  RunProgram(command, &out);
  return out;
}

int SinksNamed(const std::string& name) {
  std::istringstream lines(Pactl({"list", "short", "sinks"}));
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find("\t" + name + "\t") != std::string::npos;
  return count;
}

std::string DefaultSink() {
  std::string out = Pactl({"get-default-sink"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class LiveSettings : public KwelvoxOnDesktop {
 protected:
  bool Says(const std::string& line, std::chrono::seconds timeout) {
    return WaitFor([&] { return ProgramOutput().find(line) != std::string::npos; }, timeout);
  }
};

// One crossover move as the second device plays it: how long after the save the 2 kHz tone
// crossed the new crossover's level, and the longest the 8 kHz tone (above both crossovers)
// was 6 dB or more under its level around the change.
struct Move {
  double heardAfterMs = -1.0;
  double longestGapMs = 0.0;
};

Move Measure(const MonitorRecorder& tweeter, Clock::time_point saved, std::size_t fromFrame, bool toHigh) {
  Move move;
  const std::vector<float> samples = tweeter.Samples(fromFrame);
  const double savedAt = std::chrono::duration<double>(saved.time_since_epoch()).count();
  double gap = 0.0;
  for (std::size_t at = 0; at + kSlice <= samples.size() / 2; at += kSlice) {
    const double low = SliceDb(samples, at, kSlice, 2000), high = SliceDb(samples, at, kSlice, 8000);
    const double when = tweeter.TimeOf(double(fromFrame + at));
    if (move.heardAfterMs < 0 && when > savedAt && (toHigh ? low < -10.0 : low > -6.0))
      move.heardAfterMs = 1000.0 * (when - savedAt);
    gap = high < -6.0 ? gap + 5.0 : 0.0;
    move.longestGapMs = std::max(move.longestGapMs, gap);
  }
  return move;
}

TEST_F(LiveSettings, ASavedCrossoverIsHeardWithoutAGapAndABadEditChangesNothing) {
  PlayIntoDefault(Tones({110, 2000, 8000}, kToneLevel, 90), "tones");
  const std::string routing = "[config]\ndevice=2\ntweeter=3\npass1=200\npass2=200\nbuffer=50\nxover=";
  StartKwelvox(routing + "1000\n");
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  MonitorRecorder tweeter(std::string(kTweeterSink) + ".monitor");
  ASSERT_TRUE(tweeter.Start());
  ASSERT_TRUE(Hears(tweeter, 2000, 20s) && Hears(tweeter, 8000, 20s)) << ProgramOutput();

  // Three moves; the verdict on gaps is the best of them, so a stall of a busy machine in one
  // is not taken for the program's, while a gap the program makes on every move still fails.
  double bestGapMs = 1e9;
  for (const bool toHigh : {true, false, true}) {
    const std::size_t from = tweeter.Frames();
    const Clock::time_point saved = Clock::now();
    SaveConfig(routing + (toHigh ? "6000\n" : "1000\n"));
    Sleep(1500ms);
    const Move move = Measure(tweeter, saved, from, toHigh);
    std::printf("%s: crossover to %s Hz heard %.0f ms after the save (the playback buffer included); "
                "the 8 kHz tone's longest dip %.0f ms\n",
                ServerKind().c_str(), toHigh ? "6000" : "1000", move.heardAfterMs, move.longestGapMs);
    EXPECT_GE(move.heardAfterMs, 0.0) << "the new crossover was never heard\n" << ProgramOutput();
    bestGapMs = std::min(bestGapMs, move.longestGapMs);
  }
  EXPECT_LE(bestGapMs, 20.0);

  SaveConfig(routing + "12x\n");
  EXPECT_TRUE(Says("kwelvox: settings not applied: \"12x\" is an invalid integer (line 7, xover)", 20s))
      << ProgramOutput();
  EXPECT_FALSE(WaitForExit(0ms)) << "a bad edit ended the program";
  Sleep(500ms);
  const std::vector<float> after = NextSecond(tweeter);
  EXPECT_GT(LevelDb(after, 8000, kToneLevel), -3.0);
  EXPECT_LT(LevelDb(after, 2000, kToneLevel), -10.0) << "the crossover did not stay at 6000 Hz";
}

TEST_F(LiveSettings, WhenDefaultSilencesOtherDefaultsAndResumes) {
  PlayInto(kDefaultSink, Tones({110}, kToneLevel, 90), "tones");
  StartKwelvox("[config]\ndevice=2\ntweeter=-1\nwhen_default=Virtual Default\n");
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  Toggle(*window, Switch::MainChannel);
  MonitorRecorder main(std::string(kMainSink) + ".monitor");
  ASSERT_TRUE(main.Start());
  ASSERT_TRUE(Hears(main, 110, 20s)) << ProgramOutput();

  LoadSink("kwelvox_headphones", "Headphones");
  SetDefaultSink("kwelvox_headphones");
  EXPECT_TRUE(Silent(main, 110, 20s)) << ProgramOutput();
  EXPECT_TRUE(Says("kwelvox: paused: the default output is kwelvox_headphones \"Headphones\"", 20s)) << ProgramOutput();

  const std::size_t from = main.Frames();
  const Clock::time_point back = Clock::now();
  SetDefaultSink(kDefaultSink);
  ASSERT_TRUE(Hears(main, 110, 20s)) << ProgramOutput();
  const std::vector<float> resumed = main.Samples(from);
  double resumedAfter = -1.0;
  for (std::size_t at = 0; at + kSlice <= resumed.size() / 2 && resumedAfter < 0; at += kSlice)
    if (SliceDb(resumed, at, kSlice, 110) > -6.0)
      resumedAfter = main.TimeOf(double(from + at)) - std::chrono::duration<double>(back.time_since_epoch()).count();
  std::printf("%s: routing resumed %.0f ms after the default came back\n", ServerKind().c_str(), 1000.0 * resumedAfter);
}

// input=virtual: programs play into "Kwelvox"; the device that was the default is one of the
// outputs (no loop, as it is not captured); a server restart gets the device again; the default
// comes back at exit; a device left by a killed Kwelvox is taken over, not made twice, and the
// default it took over still comes back.
TEST_F(LiveSettings, ItsOwnInputDeviceRoutesIsGivenBackAndIsReused) {
  const std::string config = "[config]\ndevice=0\ndevice_name=kwelvox_default\ntweeter=-1\ninput=virtual\n";
  StartKwelvox(config);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  ASSERT_TRUE(WaitFor([] { return DefaultSink() == "kwelvox_input"; }, 20s)) << ProgramOutput();
  Toggle(*window, Switch::MainChannel);
  PlayInto("kwelvox_input", Tones({110}, kToneLevel, 90), "into-kwelvox");
  MonitorRecorder main(std::string(kDefaultSink) + ".monitor");
  ASSERT_TRUE(main.Start());
  ASSERT_TRUE(Hears(main, 110, 20s)) << ProgramOutput();
  // Once round, not louder each round: Kwelvox does not capture what it plays.
  EXPECT_LT(LevelDb(NextSecond(main), 110, kToneLevel), 1.0);

  // A server that restarts has no device of ours: it is made again, and made the default.
  RestartServer();
  EXPECT_TRUE(WaitFor([] { return DefaultSink() == "kwelvox_input" && SinksNamed("kwelvox_input") == 1; }, 20s))
      << ProgramOutput();

  ASSERT_EQ(kill(kwelvox_, SIGKILL), 0);
  ASSERT_TRUE(WaitForExit(10s));
  EXPECT_EQ(SinksNamed("kwelvox_input"), 1) << "a killed Kwelvox cannot take its device with it here";

  StartKwelvox(config);
  ASSERT_TRUE(WaitForMainWindow()) << ProgramOutput();
  EXPECT_TRUE(Says("kwelvox: capturing the output device kwelvox_input \"Kwelvox\", left from an earlier run", 20s))
      << ProgramOutput();
  EXPECT_EQ(SinksNamed("kwelvox_input"), 1);

  ASSERT_EQ(kill(kwelvox_, SIGTERM), 0);  // a logout
  ASSERT_TRUE(WaitForExit(20s)) << ProgramOutput();
  EXPECT_EQ(DefaultSink(), kDefaultSink) << ProgramOutput();
  EXPECT_EQ(SinksNamed("kwelvox_input"), 0) << ProgramOutput();
}

}  // namespace
}  // namespace kwelvox::test
