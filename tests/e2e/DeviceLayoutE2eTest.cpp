// Which sinks the real program plays on for layouts of device numbers and names: numbers past
// the end, equal numbers, the default output's own number and -1 (the feedback guard), names
// present and absent. Per layout, one program start: kwelvox's streams on the server, what each
// of our two sinks carries with every switch off and with MainChannel on, and what kwelvox said
// on stderr.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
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
constexpr auto kSettle = 500ms;  // the switch's ramp, the playback buffer and the signal's start
constexpr auto kMeasureFor = 1000ms;
// Every row starts the program afresh: each gets the allowance a whole test has before the
// alarm ends a hung run.
constexpr unsigned kRowAlarmSeconds = 90;

// Playback streams on the server by sink name, counting those with `property` (a line of
// `pactl list sink-inputs`, e.g. application.process.binary = "kwelvox").
std::map<std::string, int> StreamsBySink(const std::string& property) {
  std::map<std::string, std::string> sinkNames;  // index -> name
  std::string text;
  RunProgram({"pactl", "list", "short", "sinks"}, &text);
  std::istringstream sinks(text);
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) sinkNames[index] = name;
  }
  std::map<std::string, int> streams;
  RunProgram({"pactl", "list", "sink-inputs"}, &text);
  std::istringstream lines(text);
  std::string sink;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("Sink: ");
    if (line.rfind("Sink Input #", 0) == 0) sink.clear();
    if (at != std::string::npos && line.find_first_not_of(" \t") == at) sink = sinkNames[line.substr(at + 6)];
    if (line.find(property) != std::string::npos) ++streams[sink];
  }
  return streams;
}

std::map<std::string, int> KwelvoxStreams() { return StreamsBySink("application.process.binary = \"kwelvox\""); }

std::string Describe(const std::map<std::string, int>& streams) {
  std::string text;
  for (const auto& [sink, count] : streams) text += sink + ":" + std::to_string(count) + " ";
  return text.empty() ? "none" : text;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What a sink carries while 110 Hz and 4 kHz play into the default output.
enum class Heard {
  Nothing,     // no stream of ours: digital silence
  Everything,  // the main channel: both tones
  Highs,       // the second device's feed alone: 4 kHz, the 110 Hz high-passed away
};

struct Layout {
  const char* name;
  const char* settings;           // the cfg.ini lines that choose the devices
  const char* mainSink;           // where the main device's channels play; nullptr: nowhere
  const char* secondSink;         // where the second device's feed plays; nullptr: nowhere
  std::vector<std::string> told;  // lines kwelvox writes to stderr about its outputs
};

const std::string kGuardOut1 =
    "kwelvox: out1 \"Virtual Default\" is the default output, which Kwelvox captures: not playing on it (feedback)";

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts{
      {"TweeterPastTheEnd",
       "device=2\ntweeter=99\n",
       kMainSink,
       nullptr,
       {"kwelvox: out2: the sound server has no device 99 (tweeter): out2 stays silent"}},
      {"MainPastTheEnd",
       "device=99\ntweeter=3\n",
       nullptr,
       kTweeterSink,
       {"kwelvox: out1: the sound server has no device 99 (device): out1 stays silent"}},
      {"EqualNumbers", "device=2\ntweeter=2\n", kMainSink, kMainSink, {}},
      {"TheDefaultsOwnNumber", "device=1\ntweeter=3\n", nullptr, kTweeterSink, {kGuardOut1}},
      {"MinusOne", "device=-1\ntweeter=3\n", nullptr, kTweeterSink, {kGuardOut1}},
      {"TheDefaultAsSecondDevice",
       "device=2\ntweeter=1\n",
       kMainSink,
       nullptr,
       {"kwelvox: out2 \"Virtual Default\" is the default output, which Kwelvox captures: not playing on it "
        "(feedback)"}},
      {"NamePresentWinsOverTheNumber", "device=2\ndevice_name=kwelvox_tweeter\n", kTweeterSink, nullptr, {}},
      {"NameAbsent",
       "device=2\ndevice_name=nosuch\ntweeter=3\n",
       nullptr,
       kTweeterSink,
       {"kwelvox: out1: the sound server has no device named \"nosuch\" (device_name) now: out1 plays on it once it "
        "is there"}},
  };
  return layouts;
}

bool Is(const char* a, const char* b) { return a && b && std::string(a) == b; }

// What `sink` carries for `layout`, with MainChannel on or off (the FX channels stay off).
Heard Expected(const Layout& layout, const char* sink, bool mainOn) {
  if (mainOn && Is(layout.mainSink, sink)) return Heard::Everything;
  return Is(layout.secondSink, sink) ? Heard::Highs : Heard::Nothing;
}

void ExpectHeard(const std::vector<float>& samples, Heard heard, const char* sink) {
  SCOPED_TRACE(sink);
  const double low = LevelDb(samples, 110, kToneLevel), high = LevelDb(samples, 4000, kToneLevel);
  std::printf("  %s: peak %.1f dBFS, 110 Hz %.1f dB, 4000 Hz %.1f dB\n", sink, Db(Peak(samples)), low, high);
  switch (heard) {
    case Heard::Nothing:
      EXPECT_LE(Peak(samples), 1e-4f);
      break;
    case Heard::Everything:
      EXPECT_GT(low, -6.0);
      EXPECT_GT(high, -6.0);
      break;
    case Heard::Highs:
      EXPECT_GT(high, -3.0);
      EXPECT_GE(high - low, 30.0);
      break;
  }
}

TEST_F(KwelvoxOnDesktop, EachLayoutPlaysOnlyWhereItShould) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    std::printf("%s\n", layout.name);
    ::alarm(kRowAlarmSeconds);
    StartKwelvox(std::string("[config]\n") + layout.settings + "xover=1000\npass1=200\npass2=200\nbuffer=50\n");
    const auto window = WaitForMainWindow();
    ASSERT_TRUE(window) << ProgramOutput();

    // Capture is always there; one playback stream on each device that plays.
    std::map<std::string, int> expected;
    for (const char* sink : {layout.mainSink, layout.secondSink}) {
      if (sink) expected[sink] = 1;
    }
    std::map<std::string, int> streams;
    WaitFor(
        [&] {
          streams = KwelvoxStreams();
          return streams == expected && CountStreams("source-outputs") == 1;
        },
        10s);
    EXPECT_EQ(streams, expected) << Describe(streams);
    EXPECT_EQ(CountStreams("source-outputs"), 1);

    // All switches off, then MainChannel on: a stream that landed on a wrong device is heard there.
    MonitorRecorder main(std::string(kMainSink) + ".monitor");
    MonitorRecorder tweeter(std::string(kTweeterSink) + ".monitor");
    ASSERT_TRUE(main.Start());
    ASSERT_TRUE(tweeter.Start());
    PlayIntoDefault(Tones({110, 4000}, kToneLevel, 4.0), layout.name);
    for (bool mainOn : {false, true}) {
      std::printf(" MainChannel %s\n", mainOn ? "on" : "off");
      if (mainOn) Toggle(*window, Switch::MainChannel);
      Sleep(kSettle);
      const std::size_t mainFrom = main.Frames(), tweeterFrom = tweeter.Frames();
      Sleep(kMeasureFor);
      ExpectHeard(main.Samples(mainFrom), Expected(layout, kMainSink, mainOn), kMainSink);
      ExpectHeard(tweeter.Samples(tweeterFrom), Expected(layout, kTweeterSink, mainOn), kTweeterSink);
    }
    main.Stop();
    tweeter.Stop();

    // Exactly the lines expected about out1 and out2: none about an output that plays where it should.
    const std::string output = ProgramOutput();
    for (const std::string& line : layout.told) EXPECT_NE(output.find(line + "\n"), std::string::npos) << line;
    EXPECT_EQ(Occurrences(output, "\nkwelvox: out1") + Occurrences(output, "\nkwelvox: out2"), layout.told.size())
        << output;

    ASSERT_TRUE(display_.RequestClose(window->id));
    ASSERT_TRUE(WaitForExit(10s)) << "still running after the window was closed";
    // The next row's signal must not sum with this one's (pacat names its stream by the file).
    const std::string player = std::string("/") + layout.name + ".raw\"";
    ASSERT_TRUE(WaitFor([&] { return StreamsBySink(player).empty(); }, 10s)) << Describe(StreamsBySink(player));
  }
}

}  // namespace
}  // namespace kwelvox::test
