// What comes out of the two devices while the real program runs: which tones reach which
// device and channel, and how long the sound takes to get there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "KwelvoxOnDesktop.h"
#include "MonitorRecorder.h"
#include "support/Signals.h"

namespace kwelvox::test {
namespace {

using test::Db;
using namespace std::chrono_literals;

constexpr float kToneLevel = 0.25f;
// Long enough for the x3 shifter (about 86 ms), the playback buffer and the switch ramp.
constexpr auto kSettle = 500ms;

TEST_F(KwelvoxOnDesktop, EachDeviceAndSwitchGetsItsTones) {
  PlayIntoDefault(Tones({110, 4000}, kToneLevel, 30), "tones");
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  MonitorRecorder main(std::string(kMainSink) + ".monitor");
  MonitorRecorder tweeter(std::string(kTweeterSink) + ".monitor");
  ASSERT_TRUE(main.Start());
  ASSERT_TRUE(tweeter.Start());

  // What it says on stderr: the server, each output and the capture, one line each.
  const std::string said = ProgramOutput();
  for (const char* line : {"kwelvox: connected to ", "kwelvox: output 2 kwelvox_main \"Kwelvox Main\" opened",
                           "kwelvox: output 3 kwelvox_tweeter \"Kwelvox Tweeter\" opened",
                           "kwelvox: capturing what kwelvox_default \"Virtual Default\" plays, in blocks of "}) {
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  }

  // All switches start off: the second device plays, the main device is silent.
  const std::vector<float> allOff = NextSecond(main);
  const std::vector<float> second = tweeter.Samples(tweeter.Frames() - MonitorRecorder::kRate / 2);
  const double t110 = LevelDb(second, 110, kToneLevel), t4000 = LevelDb(second, 4000, kToneLevel);
  std::printf("second device: 4000 Hz %.1f dB, 110 Hz %.1f dB\n", t4000, t110);
  EXPECT_GT(t4000, -3.0);
  EXPECT_GE(t4000 - t110, 30.0);
  std::printf("main device, all off: peak %.1f dBFS\n", Db(Peak(allOff)));
  EXPECT_LE(Peak(allOff), 1e-4f);

  struct State {
    const char* name;
    std::vector<Switch> clicks;  // toggles from the state before
    double expectHz;
    std::vector<double> absentHz;
  };
  const std::vector<State> states{
      {"MainChannel", {Switch::MainChannel}, 110, {}},
      {"FxChannel1", {Switch::MainChannel, Switch::FxChannel1}, 220, {110, 4000}},
      {"FxChannel2", {Switch::FxChannel1, Switch::FxChannel2}, 330, {110, 4000}},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    for (Switch s : state.clicks) Toggle(*window, s);
    const std::vector<float> heard = NextSecond(main);
    const double wanted = LevelDb(heard, state.expectHz, kToneLevel);
    std::printf("main device, %s alone: %.0f Hz %.1f dB", state.name, state.expectHz, wanted);
    EXPECT_GT(wanted, -6.0);
    for (double hz : state.absentHz) {
      const double other = LevelDb(heard, hz, kToneLevel);
      std::printf(", %.0f Hz %.1f dB", hz, other);
      EXPECT_GE(wanted - other, 20.0) << hz << " Hz";
    }
    if (state.absentHz.empty()) {  // the main channel passes the whole signal
      const double high = LevelDb(heard, 4000, kToneLevel);
      std::printf(", 4000 Hz %.1f dB", high);
      EXPECT_GT(high, -3.0);
    }
    std::printf("\n");
  }
}

// Delays from the default output to the device, one per pulse or burst, on one clock.
std::vector<double> DelaysMs(const MonitorRecorder& in, const MonitorRecorder& out, float outThreshold) {
  const std::vector<float> inSamples = in.Samples(), outSamples = out.Samples();
  const std::vector<std::size_t> sent = Onsets(inSamples, 0.05f, MonitorRecorder::kRate / 10);
  const std::vector<std::size_t> heard = Onsets(outSamples, outThreshold, MonitorRecorder::kRate / 10);
  std::vector<double> delays;
  for (std::size_t s : sent) {
    const double at = in.TimeOf(double(s));
    for (std::size_t h : heard) {
      const double delay = out.TimeOf(double(h)) - at;
      if (delay > 0 && delay < 0.4) {
        delays.push_back(1000 * delay);
        break;
      }
    }
  }
  return delays;
}

std::string Describe(std::vector<double> delays) {
  if (delays.empty()) return "none";
  std::sort(delays.begin(), delays.end());
  char text[128];
  std::snprintf(text, sizeof text, "median %.1f ms, min %.1f, max %.1f (n=%zu)", delays[delays.size() / 2],
                delays.front(), delays.back(), delays.size());
  return text;
}

// The server's view of kwelvox's streams ("Buffer Latency" and "Sink/Source Latency"), for the
// report that explains a measured delay.
void PrintServerLatencies() {
  for (const char* kind : {"sink-inputs", "source-outputs"}) {
    std::string out;
    RunProgram({"pactl", "list", kind}, &out);
    std::istringstream lines(out);
    std::string block;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Latency:") != std::string::npos) block += line + "\n";
      if (line.find("application.process.binary = \"kwelvox\"") != std::string::npos) {
        std::printf("%s (kwelvox):\n%s", kind, block.c_str());
      }
      if (line.rfind("Sink Input #", 0) == 0 || line.rfind("Source Output #", 0) == 0) block.clear();
    }
  }
}

TEST_F(KwelvoxOnDesktop, ChannelsFollowTheDefaultOutputWithinTheBuffer) {
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();

  struct Case {
    const char* name;
    std::vector<Switch> clicks;
    bool click;  // a pulse for the full-band main channel, a 100 Hz burst below pass1/pass2 for FX
  };
  const std::vector<Case> cases{
      {"MainChannel", {Switch::MainChannel}, true},
      {"FxChannel1", {Switch::MainChannel, Switch::FxChannel1}, false},
      {"FxChannel2", {Switch::FxChannel1, Switch::FxChannel2}, false},
  };
  std::vector<double> mainDelays;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Switch s : c.clicks) Toggle(*window, s);
    Sleep(kSettle);
    MonitorRecorder in(std::string(kDefaultSink) + ".monitor");
    MonitorRecorder out(std::string(kMainSink) + ".monitor");
    ASSERT_TRUE(in.Start());
    ASSERT_TRUE(out.Start());
    Sleep(200ms);
    const std::vector<float> signal = c.click ? Clicks(8, 0.25, 0.2, 0.8f) : Bursts(4, 100, 0.3, 0.7, 0.2, 0.5f);
    PlayIntoDefault(signal, c.name);
    Sleep(std::chrono::milliseconds(static_cast<int>(1000.0 * double(signal.size()) / 2 / 48000)) + 1500ms);
    in.Stop();
    out.Stop();
    // A pulse is found where it first rises above half its height; a burst, where the
    // device's tone first reaches half its steady peak.
    const std::vector<double> delays = DelaysMs(in, out, 0.5f * Peak(out.Samples()));
    std::printf("%s latency: %s\n", c.name, Describe(delays).c_str());
    ASSERT_FALSE(delays.empty());
    if (c.click) {
      mainDelays = delays;
      PrintServerLatencies();
    }
  }
  // The playback buffer (buffer=50 ms) plus 15 ms for capture and hand-over; PipeWire's pulse
  // service adds its graph's quantum on top, so 25 ms there.
  std::sort(mainDelays.begin(), mainDelays.end());
  EXPECT_LE(mainDelays[mainDelays.size() / 2], 50.0 + (OnPipeWire() ? 25.0 : 15.0));
}

}  // namespace
}  // namespace kwelvox::test
