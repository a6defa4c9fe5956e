// Start-up call sequences, effect records, fan-out and switches, checked call by call
// against a recording double of the audio functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "RecordingAudio.h"
#include "audio/OutputNames.h"
#include "audio/routing/BlockLengthMailbox.h"
#include "audio/routing/Capture.h"
#include "audio/routing/ChannelSwitch.h"
#include "audio/routing/EffectChains.h"
#include "audio/routing/LiveSettings.h"
#include "audio/routing/OutputDevices.h"
#include "audio/routing/RoutingState.h"
#include "audio/routing/StartRouting.h"
#include "config/Config.h"

namespace kwelvox {
namespace {

using testing::Audio;
using Log = std::vector<std::string>;

// The double compares this pointer and does not follow it, so it need not point to a window. It
// has to be the same value as expectedWindow for an Init line to say win.
void* const kWindow = reinterpret_cast<void*>(0x5150);

// What the routing told the user, apart from the call log.
std::vector<std::string> Notices;

// Captions go into the same log so their place in the sequence is checked too.
class LoggingHost : public RoutingHost {
 public:
  void* nativeHandle() override { return kWindow; }
  // The Label prefix is what the caption filters further down look for, so a change to it has to
  // be made there and in the expected logs as well.
  void setMainDeviceCaption(const std::string& text) override { Audio().log.push_back("Label4=" + text); }
  void setSecondDeviceCaption(const std::string& text) override { Audio().log.push_back("Label5=" + text); }
  void notice(const std::string& line) override { Notices.push_back(line); }
};

using Devices = std::map<int, BASS_DEVICEINFO>;

// There is no entry -1 and none carries the default flag, so the guard against playing on the
// captured output stays out of the tests that use this table. kDesktop adds both.
const Devices kTwoSpeakers = {
    {0, {"No sound", nullptr, 0}}, {1, {"Main speakers", "sink.main", 0}}, {2, {"Tweeters", "sink.tweeter", 0}}};

// Two speakers and, as device 3, the default output that Kwelvox captures.
const Devices kDesktop = {
    {-1, {"Virtual Default", "sink.default", BASS_DEVICE_DEFAULT}},
    {0, {"No sound", nullptr, 0}},
    {1, {"Main speakers", "sink.main", 0}},
    {2, {"Tweeters", "sink.tweeter", 0}},
    {3, {"Virtual Default", "sink.default", BASS_DEVICE_DEFAULT}},
};

// The value-initialised record leaves device, cutoffs and gains at 0. The tweeter has to be set to
// -1 by hand, because 0 is a real device number and would ask for a second output.
TConfig Defaults() {
  TConfig c{};
  c.tweeter = -1;
  c.pass1e = 1;
  c.pass2e = 1;
  c.freq = 48000;
  c.buffer = 50;
  return c;
}

// Runs a whole start-up from a clean state and returns a copy of its log. The routing stays up
// afterwards, so a test can go on to call CaptureProc or applySettings on it. The host ends with
// this function, so later calls need a host of their own. RouteOptions is not touched here: a test
// that needs an option sets it before the call and puts it back afterwards.
Log StartUp(const TConfig& config, const TDeviceNames& names = {}, const Devices& devices = kTwoSpeakers) {
  resetRoutingState();
  // Reset clears devices and expectedWindow as well, so both are filled in after it. It also
  // empties the log, which keeps anything resetRoutingState might call out of the result.
  Audio().Reset();
  Audio().expectedWindow = kWindow;
  Audio().devices = devices;
  Notices.clear();
  Config = config;
  DeviceNames = names;
  LoggingHost host;
  startRouting(host);
  return Audio().log;
}

struct SequenceCase {
  const char* name;
  TConfig config;
  Log expected;
};

// Takes a plain function pointer, so the lambdas given to it cannot capture. Each case starts from
// a fresh Defaults() and names just the settings it changes.
TConfig With(void (*edit)(TConfig&)) {
  TConfig c = Defaults();
  edit(c);
  return c;
}

// The log of plain Defaults(). 101 is the main stream, 102 and 103 are the FX streams with pitch
// factors 2 and 3, and all three start at volume 0. The buffer of 50 turns up in both SetConfig
// lines and twice in WASAPI_Init. The low-pass centres are 0 because pass1 and pass2 are 0. Three
// cases below reuse this log to show that their setting alters nothing at start-up.
const Log kDefaultLog = {
    "GetDeviceInfo(0)",
    "Label4=out1:No sound",
    "Init(0, 48000, 0, win, null)",
    "SetDevice(0)",
    "SetConfig(0, 50)",
    "StreamCreate(48000, 2, 256, push, null) -> 101",
    "StreamCreate(48000, 2, 256, push, null) -> 102",
    "StreamCreate(48000, 2, 256, push, null) -> 103",
    "SetConfig(0, 50)",
    "SetDevice(0)",
    "FX_GetVersion()",
    "Play(101, 0)",
    "Play(102, 0)",
    "Play(103, 0)",
    "SetAttribute(101, 2, 0)",
    "SetAttribute(102, 2, 0)",
    "SetAttribute(103, 2, 0)",
    "SetFX(102, 0x10015, 0) -> 201",
    "FXSetParameters(201, PITCH{2, 0, 2048, 8, -1})",
    "SetFX(102, 0x10013, 1) -> 202",
    "FXSetParameters(202, BQF{0, 0, -24, 1, 0, 0, -1})",
    "SetFX(103, 0x10015, 0) -> 203",
    "FXSetParameters(203, PITCH{3, 0, 2048, 8, -1})",
    "SetFX(103, 0x10013, 1) -> 204",
    "FXSetParameters(204, BQF{0, 0, -24, 1, 0, 0, -1})",
    "WASAPI_Init(-3, 48000, 2, 0x20, 50, 50, CaptureProc, null)",
    "WASAPI_Start()",
};

// Handles in the expected logs follow from the order of creation, so one more stream or effect in
// the routing shifts every later number of that kind. The cases also show that the second FX
// stream needs pass2e to be exactly 1: with 0 or 2 it is not made, and a second device then gets
// 103 instead of 104.
const std::vector<SequenceCase>& SequenceCases() {
  static const std::vector<SequenceCase> cases = {
      {"Defaults", Defaults(), kDefaultLog},
      // A second device, a subwoofer main device, both shelves: every step of the sequence.
      {"EverythingOn",
       With([](TConfig& c) {
         // xover 120 gives the second device, 104, a high-pass and the main stream, 101, a
         // low-pass at the same frequency, the latter because device_is_sub is 1. pass1gain serves
         // both FX channels: -3 appears in the shelf at 200 on 102 and in the one at 150 on 103.
         // freq 44100 reaches the device Init calls alone, while the streams and the capture stay
         // at 48000.
         c.device = 1, c.tweeter = 2, c.device_is_sub = 1, c.xover = 120, c.lshelfgain = 6, c.lshelf = 80;
         c.pass1 = 200, c.pass1gain = -3, c.pass2 = 150, c.freq = 44100, c.buffer = 30;
       }),
       {
           "Init(2, 44100, 0, win, null)",
           "GetDeviceInfo(1)",
           "Label4=out1:Main speakers",
           "GetDeviceInfo(2)",
           "Label5=out2:Tweeters",
           "Init(1, 44100, 0, win, null)",
           "SetDevice(1)",
           "SetConfig(0, 30)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "SetConfig(0, 30)",
           "SetDevice(2)",
           "StreamCreate(48000, 2, 256, push, null) -> 104",
           "Play(104, 0)",
           "SetDevice(1)",
           "FX_GetVersion()",
           "Play(101, 0)",
           "Play(102, 0)",
           "Play(103, 0)",
           "SetAttribute(101, 2, 0)",
           "SetAttribute(102, 2, 0)",
           "SetAttribute(103, 2, 0)",
           "SetFX(102, 0x10015, 0) -> 201",
           "FXSetParameters(201, PITCH{2, 0, 2048, 8, -1})",
           "SetFX(101, 0x10013, 0) -> 202",
           "FXSetParameters(202, BQF{7, 80, 6, 0, 0, 1, -1})",
           "SetFX(102, 0x10013, 1) -> 203",
           "FXSetParameters(203, BQF{0, 200, -24, 1, 0, 0, -1})",
           "SetFX(102, 0x10013, 2) -> 204",
           "FXSetParameters(204, BQF{7, 200, -3, 0, 0, 1, -1})",
           "SetFX(103, 0x10015, 0) -> 205",
           "FXSetParameters(205, PITCH{3, 0, 2048, 8, -1})",
           "SetFX(103, 0x10013, 1) -> 206",
           "FXSetParameters(206, BQF{0, 150, -24, 1, 0, 0, -1})",
           "SetFX(103, 0x10013, 2) -> 207",
           "FXSetParameters(207, BQF{7, 150, -3, 0, 0, 1, -1})",
           "SetFX(104, 0x10013, 1) -> 208",
           "FXSetParameters(208, BQF{1, 120, -24, 1, 0, 0, -1})",
           "SetFX(101, 0x10013, 1) -> 209",
           "FXSetParameters(209, BQF{0, 120, -24, 1, 0, 0, -1})",
           "WASAPI_Init(-3, 48000, 2, 0x20, 30, 30, CaptureProc, null)",
           "WASAPI_Start()",
       }},
      // Second device 0 is a device; no FX channel 2; the FX shelf only on channel 1; a
      // device without a name; sub 2 adds no main low-pass; a negative main shelf.
      {"TweeterZeroNoFx2",
       With([](TConfig& c) {
         // Device 3 is not in kTwoSpeakers, so its caption is the bare prefix, yet the sequence
         // still initialises it and makes its streams. The high-pass at 2000 goes to 103, which is
         // the second device here since no second FX stream exists.
         c.device = 3, c.tweeter = 0, c.pass2e = 0, c.pass1gain = 4, c.pass1 = 90, c.device_is_sub = 2;
         c.lshelfgain = -5, c.lshelf = 60, c.xover = 2000;
       }),
       {
           "Init(0, 48000, 0, win, null)",
           "GetDeviceInfo(3)",
           "Label4=out1:",
           "GetDeviceInfo(0)",
           "Label5=out2:No sound",
           "Init(3, 48000, 0, win, null)",
           "SetDevice(3)",
           "SetConfig(0, 50)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "SetConfig(0, 50)",
           "SetDevice(0)",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "Play(103, 0)",
           "SetDevice(3)",
           "FX_GetVersion()",
           "Play(101, 0)",
           "Play(102, 0)",
           "SetAttribute(101, 2, 0)",
           "SetAttribute(102, 2, 0)",
           "SetFX(102, 0x10015, 0) -> 201",
           "FXSetParameters(201, PITCH{2, 0, 2048, 8, -1})",
           "SetFX(101, 0x10013, 0) -> 202",
           "FXSetParameters(202, BQF{7, 60, -5, 0, 0, 1, -1})",
           "SetFX(102, 0x10013, 1) -> 203",
           "FXSetParameters(203, BQF{0, 90, -24, 1, 0, 0, -1})",
           "SetFX(102, 0x10013, 2) -> 204",
           "FXSetParameters(204, BQF{7, 90, 4, 0, 0, 1, -1})",
           "SetFX(103, 0x10013, 1) -> 205",
           "FXSetParameters(205, BQF{1, 2000, -24, 1, 0, 0, -1})",
           "WASAPI_Init(-3, 48000, 2, 0x20, 50, 50, CaptureProc, null)",
           "WASAPI_Start()",
       }},
      // Sub without a second device still low-passes the main channel.
      {"SubWithoutTweeter",
       With([](TConfig& c) { c.device_is_sub = 1, c.xover = 100, c.pass2e = 2; }),
       {
           "GetDeviceInfo(0)",
           "Label4=out1:No sound",
           "Init(0, 48000, 0, win, null)",
           "SetDevice(0)",
           "SetConfig(0, 50)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "SetConfig(0, 50)",
           "SetDevice(0)",
           "FX_GetVersion()",
           "Play(101, 0)",
           "Play(102, 0)",
           "SetAttribute(101, 2, 0)",
           "SetAttribute(102, 2, 0)",
           "SetFX(102, 0x10015, 0) -> 201",
           "FXSetParameters(201, PITCH{2, 0, 2048, 8, -1})",
           "SetFX(102, 0x10013, 1) -> 202",
           "FXSetParameters(202, BQF{0, 0, -24, 1, 0, 0, -1})",
           "SetFX(101, 0x10013, 1) -> 203",
           "FXSetParameters(203, BQF{0, 100, -24, 1, 0, 0, -1})",
           "WASAPI_Init(-3, 48000, 2, 0x20, 50, 50, CaptureProc, null)",
           "WASAPI_Start()",
       }},
      // Settings that change nothing at start-up: -2 means no second device like -1, pass1e
      // only decides the pushes, a shelf frequency without gain adds no shelf.
      {"TweeterMinusTwo", With([](TConfig& c) { c.tweeter = -2; }), kDefaultLog},
      {"Pass1eZero", With([](TConfig& c) { c.pass1e = 0; }), kDefaultLog},
      {"ShelfFrequencyWithoutGain", With([](TConfig& c) { c.lshelf = 100; }), kDefaultLog},
  };
  return cases;
}

class StartUpSequence : public ::testing::TestWithParam<SequenceCase> {};

// Whole vectors are compared, so a missing, extra or moved call fails the case, not just a wrong
// argument.
TEST_P(StartUpSequence, MatchesCallByCall) { EXPECT_EQ(StartUp(GetParam().config), GetParam().expected); }

// gtest builds the test name from this string and accepts letters, digits and underscores, so case
// names have to be single words and differ from each other.
INSTANTIATE_TEST_SUITE_P(Routing, StartUpSequence, ::testing::ValuesIn(SequenceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The second device's stream is made last, after the main and both FX streams, which is why it
// gets 104. The main output is device 0 here, so tweeter = 1 is a different device.
TEST(StartUpSequence, StreamHandlesAreKept) {
  StartUp(With([](TConfig& c) { c.tweeter = 1; }));
  EXPECT_EQ(MainStream, 101u);
  EXPECT_EQ(Fx1Stream, 102u);
  EXPECT_EQ(Fx2Stream, 103u);
  EXPECT_EQ(TweeterStream, 104u);
}

// A stream the library refuses keeps handle 0 and the sequence goes on using it.
TEST(StartUpSequence, RefusedStreamFlowsOnAsZero) {
  // Set up by hand instead of through StartUp, whose Reset would wipe refusedStreams before the
  // routing starts. Creation index 2 is the first FX stream, so the handles come out as 101, 0 and
  // 103.
  resetRoutingState();
  Audio().Reset();
  Audio().refusedStreams = {2};
  Config = Defaults();
  DeviceNames = {};
  LoggingHost host;
  startRouting(host);
  EXPECT_EQ(Fx1Stream, 0u);
  const Log& log = Audio().log;
  // The double numbers effects for handle 0 like for any other, so the first one is still 201.
  for (const char* line : {"Play(0, 0)", "SetAttribute(0, 2, 0)", "SetFX(0, 0x10015, 0) -> 201"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  Audio().log.clear();
  float block[4] = {};
  // A capture callback that returns 0 tells BASSWASAPI to stop the device, so the result has to be
  // non-zero even when one push goes to handle 0.
  EXPECT_NE(CaptureProc(block, sizeof block, nullptr), 0u);
  // Three pushes, to 103, 0 and 101: the refused stream is not skipped.
  EXPECT_EQ(Audio().log.size(), 3u);
}

// A crossover at or above half the streams' rate leaves nothing for the second device: the
// high-pass would refuse it and pass the whole band, so that stream is muted instead.
TEST(StartUpSequence, ACrossoverAboveEverythingMutesTheSecondDevice) {
  // The streams run at 48000, so the limit is 24000. 23999 is the last value that still plays,
  // 24000 the first that is muted, and the last one stands for values far beyond the limit.
  for (const std::int32_t xover : {23999, 24000, 1215752191}) {
    SCOPED_TRACE(xover);
    TConfig config = Defaults();
    config.tweeter = 1;
    config.xover = xover;
    const Log log = StartUp(config);
    // A second device's stream gets no volume call in an ordinary start-up, unlike the first
    // three, so this line in the log can be taken as the muting.
    const bool muted = std::find(log.begin(), log.end(), "SetAttribute(104, 2, 0)") != log.end();
    EXPECT_EQ(muted, xover >= 24000);
  }
}

// Started before the sound server (a login start), the routing makes no call until it is there.
TEST(StartUpSequence, WaitsForTheSoundServer) {
  // StartUp calls startRouting directly and would pass by the wait, so the same preparation is
  // done here with serverPresent switched off before the first attempt.
  resetRoutingState();
  Audio().Reset();
  Audio().expectedWindow = kWindow;
  Audio().devices = kTwoSpeakers;
  Audio().serverPresent = false;
  Config = Defaults();
  DeviceNames = {};
  LoggingHost host;
  // False means that nothing was started and the caller may ask again. The second attempt below
  // uses the same host and no new reset, so the failed one must leave no state behind that would
  // hinder it.
  EXPECT_FALSE(startRoutingWhenServerIsThere(host));
  EXPECT_EQ(Audio().log, Log{});
  EXPECT_EQ(MainStream, 0u);

  Audio().serverPresent = true;
  EXPECT_TRUE(startRoutingWhenServerIsThere(host));
  EXPECT_EQ(MainStream, 101u);
  EXPECT_NE(std::find(Audio().log.begin(), Audio().log.end(), "WASAPI_Start()"), Audio().log.end());
}

// Which device each output gets: the calls that pick and name devices and make streams, and
// what the user is told. Device 3 (and -1) is the captured default output; -2 is the number no
// device has, so that output's streams get handle 0 from the library.
struct ChoiceCase {
  const char* name;
  TConfig config;
  TDeviceNames names;
  Log calls;  // the Init, GetDeviceInfo, caption, SetDevice and StreamCreate lines, in order
  std::vector<std::string> notices;
};

// The notice is compared as a whole, so its wording is part of the test. The three cases that
// reach the default output as out1, by number 3, by -1 and by name, share it.
const std::string kGuardOut1 =
    "kwelvox: out1 \"Virtual Default\" is the default output, which Kwelvox captures: not playing on it (feedback)";

// A name is compared with the second field of the device record, not the displayed first one:
// sink.tweeter finds Tweeters. The search asks from number 1 upwards until it finds a match, here
// at 2, and the caption then asks for 2 once more. For sink.gone it runs on to 4, the first number
// that has no device, and gives up; the output then takes the stand-by number 1000000, under which
// the device is awaited. A device set by number is looked up once, for its caption.
const std::vector<ChoiceCase>& ChoiceCases() {
  static const std::vector<ChoiceCase> cases = {
      {"NameWinsOverNumber",
       With([](TConfig& c) { c.device = 1; }),
       {"sink.tweeter", ""},
       {
           "GetDeviceInfo(1)",
           "GetDeviceInfo(2)",
           "GetDeviceInfo(2)",
           "Label4=out1:Tweeters",
           "Init(2, 48000, 0, win, null)",
           "SetDevice(2)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "SetDevice(2)",
       },
       {}},
      // A name that is not listed never falls back to the number: the output waits for its device.
      {"NameNotThereWaitsForItsDevice",
       With([](TConfig& c) { c.device = 1, c.tweeter = 2; }),
       {"sink.gone", ""},
       {
           "GetDeviceInfo(1)",
           "GetDeviceInfo(2)",
           "GetDeviceInfo(3)",
           "GetDeviceInfo(4)",
           "Init(2, 48000, 0, win, null)",
           "GetDeviceInfo(1000000)",
           "Label4=out1:sink.gone (missing)",
           "GetDeviceInfo(2)",
           "Label5=out2:Tweeters",
           "Init(1000000, 48000, 0, win, null)",
           "SetDevice(1000000)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "SetDevice(2)",
           "StreamCreate(48000, 2, 256, push, null) -> 104",
           "SetDevice(1000000)",
       },
       {"kwelvox: out1: the sound server has no device named \"sink.gone\" (device_name) now: out1 plays on it once "
        "it is there"}},
      {"TweeterNameAloneMakesASecondDevice",
       With([](TConfig& c) { c.device = 1; }),
       {"", "sink.tweeter"},
       {
           "GetDeviceInfo(1)",
           "GetDeviceInfo(2)",
           "Init(2, 48000, 0, win, null)",
           "GetDeviceInfo(1)",
           "Label4=out1:Main speakers",
           "GetDeviceInfo(2)",
           "Label5=out2:Tweeters",
           "Init(1, 48000, 0, win, null)",
           "SetDevice(1)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "SetDevice(2)",
           "StreamCreate(48000, 2, 256, push, null) -> 104",
           "SetDevice(1)",
       },
       {}},
      {"NumberNotThere",
       With([](TConfig& c) { c.device = 7, c.tweeter = 2; }),
       {},
       {
           "Init(2, 48000, 0, win, null)",
           "GetDeviceInfo(7)",
           "Label4=out1:",
           "GetDeviceInfo(2)",
           "Label5=out2:Tweeters",
           "Init(7, 48000, 0, win, null)",
           "SetDevice(7)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "SetDevice(2)",
           "StreamCreate(48000, 2, 256, push, null) -> 104",
           "SetDevice(7)",
       },
       {"kwelvox: out1: the sound server has no device 7 (device): out1 stays silent"}},
      {"DefaultOutputByNumber",
       With([](TConfig& c) { c.device = 3, c.tweeter = 2; }),
       {},
       {
           "Init(2, 48000, 0, win, null)",
           "GetDeviceInfo(3)",
           "Label4=out1:Virtual Default (captured)",
           "GetDeviceInfo(2)",
           "Label5=out2:Tweeters",
           "Init(-2, 48000, 0, win, null)",
           "SetDevice(-2)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "SetDevice(2)",
           "StreamCreate(48000, 2, 256, push, null) -> 104",
           "SetDevice(-2)",
       },
       {kGuardOut1}},
      {"DefaultOutputAsMinusOne",
       With([](TConfig& c) { c.device = -1; }),
       {},
       {
           "GetDeviceInfo(-1)",
           "Label4=out1:Virtual Default (captured)",
           "Init(-2, 48000, 0, win, null)",
           "SetDevice(-2)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "SetDevice(-2)",
       },
       {kGuardOut1}},
      {"DefaultOutputByName",
       With([](TConfig& c) { c.device = 1; }),
       {"sink.default", ""},
       {
           "GetDeviceInfo(1)",
           "GetDeviceInfo(2)",
           "GetDeviceInfo(3)",
           "GetDeviceInfo(3)",
           "Label4=out1:Virtual Default (captured)",
           "Init(-2, 48000, 0, win, null)",
           "SetDevice(-2)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "SetDevice(-2)",
       },
       {kGuardOut1}},
      // The second device is known to the library before its look-up shows it is the captured
      // one; it gets no stream, so nothing is ever opened on it.
      {"DefaultOutputAsSecondDevice",
       With([](TConfig& c) { c.device = 1, c.tweeter = 3; }),
       {},
       {
           "Init(3, 48000, 0, win, null)",
           "GetDeviceInfo(1)",
           "Label4=out1:Main speakers",
           "GetDeviceInfo(3)",
           "Label5=out2:Virtual Default (captured)",
           "Init(1, 48000, 0, win, null)",
           "SetDevice(1)",
           "StreamCreate(48000, 2, 256, push, null) -> 101",
           "StreamCreate(48000, 2, 256, push, null) -> 102",
           "StreamCreate(48000, 2, 256, push, null) -> 103",
           "SetDevice(-2)",
           "StreamCreate(48000, 2, 256, push, null) -> 104",
           "SetDevice(1)",
       },
       {"kwelvox: out2 \"Virtual Default\" is the default output, which Kwelvox captures: not playing on it "
        "(feedback)"}},
  };
  return cases;
}

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failing
// case would be shown as the raw bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class DeviceChoice : public ::testing::TestWithParam<ChoiceCase> {
 protected:
  void TearDown() override { DeviceNames = {}; }  // other tests set Config alone
};

TEST_P(DeviceChoice, PicksNamesAndGuardsTheCapturedOutput) {
  const ChoiceCase& c = GetParam();
  Log calls;
  // Play, effect, volume and capture lines are filtered out, so a case lists what concerns the
  // choice of devices and does not break when a filter changes.
  for (const std::string& line : StartUp(c.config, c.names, kDesktop)) {
    for (const char* kind : {"Init(", "GetDeviceInfo(", "Label", "SetDevice(", "StreamCreate("}) {
      // rfind with position 0 matches at the start of the line and nowhere else. That keeps
      // WASAPI_Init( out, although it contains Init(.
      if (line.rfind(kind, 0) == 0) calls.push_back(line);
    }
  }
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(Notices, c.notices);
}

INSTANTIATE_TEST_SUITE_P(Routing, DeviceChoice, ::testing::ValuesIn(ChoiceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A second device given by name alone is fed and high-passed like one given by number.
TEST_F(DeviceChoice, TweeterNameAloneFeedsAndFiltersTheSecondDevice) {
  // TEST_F on the parameterised fixture borrows its TearDown, which clears DeviceNames. There is
  // no parameter in this test, so GetParam must not be called here.
  StartUp(With([](TConfig& c) { c.xover = 1500; }), {"", "sink.tweeter"}, kDesktop);
  EXPECT_EQ(TweeterStream, 104u);
  const Log& log = Audio().log;
  // The two FX channels take effects 201 to 204, a shifter and a low-pass each, so the second
  // device's high-pass is 205.
  EXPECT_NE(std::find(log.begin(), log.end(), "SetFX(104, 0x10013, 1) -> 205"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "FXSetParameters(205, BQF{1, 1500, -24, 1, 0, 0, -1})"), log.end());
  Audio().log.clear();
  float block[4] = {};
  CaptureProc(block, sizeof block, nullptr);
  // ASSERT, because back() on an empty log below would be undefined. The four pushes are 103, 102,
  // 101 and 104.
  ASSERT_EQ(Audio().log.size(), 4u);
  EXPECT_EQ(Audio().log.back().rfind("PutData(104, ", 0), 0u) << Audio().log.back();
}

struct FanOutCase {
  std::int32_t pass1e, pass2e, tweeter;
  std::vector<HSTREAM> expected;  // streams pushed, in order
};

// The block goes to the second FX stream, then the first, then the main one, then the second
// device. pass1e and pass2e count when they are exactly 1, but act differently: with pass1e 0
// stream 102 exists and is just not fed, so 103 keeps its number, while with pass2e 2 the stream
// is never made and 103 is the second device, pushed last. A negative tweeter such as -5 means no
// second device.
class FanOut : public ::testing::TestWithParam<FanOutCase> {};

TEST_P(FanOut, PushesSameBlockInOrderAndHandsOverLength) {
  const auto& p = GetParam();
  TConfig c = Defaults();
  c.pass1e = p.pass1e, c.pass2e = p.pass2e, c.tweeter = p.tweeter;
  StartUp(c);
  Audio().log.clear();
  // Empties the mailbox first, so a length left over from an earlier test cannot be taken for the
  // one this block hands over.
  LatestBlockLength.take();

  // 240 floats of 4 bytes make the 960 bytes expected in each push and in the mailbox. The
  // expected lines hold the address of this very block, so pushing a copy would fail.
  static float block[240];
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(block));
  // The user pointer leads nowhere: a callback that followed it would most likely crash.
  // WASAPI_Init is given null for it in the start-up logs.
  EXPECT_NE(CaptureProc(block, sizeof block, reinterpret_cast<void*>(0xdead)), 0u);

  Log expected;
  for (HSTREAM s : p.expected) expected.push_back("PutData(" + std::to_string(s) + ", " + addr + ", 960)");
  EXPECT_EQ(Audio().log, expected);
  EXPECT_EQ(LatestBlockLength.take(), 960u);
  // Taking the length empties the mailbox, so one block is reported once.
  EXPECT_EQ(LatestBlockLength.take(), std::nullopt);
}

// Handles: Main 101, Fx1 102, then Fx2 103 when it exists, then the second device's stream.
INSTANTIATE_TEST_SUITE_P(Routing, FanOut,
                         ::testing::Values(FanOutCase{1, 1, -1, {103, 102, 101}},
                                           FanOutCase{1, 1, 2, {103, 102, 101, 104}},
                                           FanOutCase{1, 1, 0, {103, 102, 101, 104}}, FanOutCase{0, 1, -1, {103, 101}},
                                           FanOutCase{2, 0, -5, {101}}, FanOutCase{1, 2, 1, {102, 101, 103}}),
                         [](const auto& info) {
                           const FanOutCase& c = info.param;
                           // A minus sign is not allowed in a gtest name, so it is spelled out:
                           // {2, 0, -5} becomes Pass1e2Pass2e0TweeterMinus5.
                           const auto n = [](std::int32_t v) {
                             return (v < 0 ? "Minus" : "") + std::to_string(v < 0 ? -v : v);
                           };
                           return "Pass1e" + n(c.pass1e) + "Pass2e" + n(c.pass2e) + "Tweeter" + n(c.tweeter);
                         });

TEST(BlockLengthMailbox, KeepsOnlyTheLatest) {
  BlockLengthMailbox box;
  EXPECT_EQ(box.take(), std::nullopt);
  box.post(0);
  // The largest 32-bit length has to come back as a value, so it cannot double as the mark for an
  // empty mailbox. The 0 posted before it is overwritten and lost, as a reader wants the newest
  // length.
  box.post(4294967295u);
  EXPECT_EQ(box.take(), 4294967295u);
  EXPECT_EQ(box.take(), std::nullopt);
  box.post(0);
  EXPECT_EQ(box.take(), 0u);  // a zero-length block still counts as a hand-over
}

struct SwitchCase {
  std::int32_t deviceIsSub;
  bool checked;
  Log expected;
};

class Switch : public ::testing::TestWithParam<SwitchCase> {};

// Switching off sets the volume to 0 whatever device_is_sub holds. Switching on sets it to 1 for 0
// and 1, and makes no call for 2 or -1, so the stream keeps the volume it had. No routing is
// started: the function works from Config and the handle it is given.
TEST_P(Switch, SetsVolumeByDeviceIsSub) {
  Audio().Reset();
  Config = Defaults();
  Config.device_is_sub = GetParam().deviceIsSub;
  setChannelSwitch(101, GetParam().checked);
  EXPECT_EQ(Audio().log, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Routing, Switch,
                         ::testing::Values(SwitchCase{0, true, {"SetAttribute(101, 2, 1)"}},
                                           SwitchCase{1, true, {"SetAttribute(101, 2, 1)"}}, SwitchCase{2, true, {}},
                                           SwitchCase{-1, true, {}}, SwitchCase{0, false, {"SetAttribute(101, 2, 0)"}},
                                           SwitchCase{1, false, {"SetAttribute(101, 2, 0)"}},
                                           SwitchCase{2, false, {"SetAttribute(101, 2, 0)"}},
                                           SwitchCase{-1, false, {"SetAttribute(101, 2, 0)"}}),
                         [](const auto& info) {
                           // Named like the fan-out cases: {-1, false} becomes
                           // OffDeviceIsSubMinus1.
                           const std::int32_t sub = info.param.deviceIsSub;
                           return std::string(info.param.checked ? "On" : "Off") + "DeviceIsSub" +
                                  (sub < 0 ? "Minus" : "") + std::to_string(sub < 0 ? -sub : sub);
                         });

// align=1: every channel waits for the slowest FX channel (x3: 1695 frames, x2: 1287, each
// with 27 more for its 200 Hz low-pass). The delays are pure (no dry signal, no feedback) and
// come last in each chain.
TEST(EffectChains, AlignHoldsEachChannelBackToTheSlowestFxChannel) {
  struct Case {
    const char* name;
    std::int32_t pass2e;
    Log delays;
  };
  // The second FX channel is the slowest: 1695 + 27 = 1722 frames, or 0.035875 s at 48000. Main
  // and second device wait that long, and the first FX channel the difference to its own 1287 + 27
  // = 1314, which is 408 frames or 0.0085 s. With that channel alone the others wait 1314 frames,
  // 0.027375 s. The channel that sets the pace gets no delay at all. Effect numbers start at 206
  // or 204 because the shifters and filters come first.
  for (const Case& c : {
           Case{"both FX channels",
                1,
                {"SetFX(101, 0x1000E, -1) -> 206", "FXSetParameters(206, ECHO4{0, 1, 0, 0.035875, 0, -1})",
                 "SetFX(102, 0x1000E, -1) -> 207", "FXSetParameters(207, ECHO4{0, 1, 0, 0.0085, 0, -1})",
                 "SetFX(104, 0x1000E, -1) -> 208", "FXSetParameters(208, ECHO4{0, 1, 0, 0.035875, 0, -1})"}},
           Case{"FX channel 1 alone",
                0,
                {"SetFX(101, 0x1000E, -1) -> 204", "FXSetParameters(204, ECHO4{0, 1, 0, 0.027375, 0, -1})",
                 "SetFX(103, 0x1000E, -1) -> 205", "FXSetParameters(205, ECHO4{0, 1, 0, 0.027375, 0, -1})"}},
       }) {
    SCOPED_TRACE(c.name);
    TConfig config = Defaults();
    config.tweeter = 2, config.xover = 1000, config.pass1 = 200, config.pass2 = 200, config.pass2e = c.pass2e;
    // Has to be set before StartUp, which plans the delays, and is put back right after it so that
    // neither the next case nor a later test runs aligned.
    RouteOptions.align = 1;
    const Log log = StartUp(config);
    RouteOptions = {};
    Log delays;
    for (std::size_t i = 0; i < log.size(); ++i) {
      // Takes the SetFX line of a delay together with the next one, its record. This relies on the
      // routing filling in an effect right after making it.
      if (log[i].find("0x1000E") != std::string::npos) delays.insert(delays.end(), {log[i], log[i + 1]});
    }
    EXPECT_EQ(delays, c.delays);
  }
  // RouteOptions is back at its defaults here while Config still holds the last case, so the 0
  // comes from align and not from missing FX channels.
  EXPECT_EQ(plannedLatencies().main, 0) << "align=0 holds nothing back";
}

// What a saved file asks of a running routing: only filter, crossover, shelf and gain values
// change on the streams that play; anything else starts the routing again.
TEST(LiveSettings, ChangesOfEffectValuesOnlyStayOnThePlayingStreams) {
  // Each case edits its own copy of this record, so changes do not add up from one case to the
  // next.
  const TSettings base{Defaults(), {}, {}};
  struct Case {
    const char* name;
    void (*edit)(TSettings&);
    SettingsChange change;
  };
  // Reopen outranks Effects: the last case changes a cutoff, which could be done live, together
  // with the buffer, which cannot, and the whole change counts as Reopen.
  for (const Case& c : {
           Case{"nothing", [](TSettings&) {}, SettingsChange::None},
           Case{"crossover, shelves, gains", [](TSettings& s) { s.config.xover = 90, s.config.lshelf = 60, s.config.lshelfgain = 3, s.config.pass1 = 150, s.config.pass1gain = 2, s.config.pass2 = 120; }, SettingsChange::Effects},
           Case{"device", [](TSettings& s) { s.config.device = 2; }, SettingsChange::Reopen},
           Case{"device_is_sub", [](TSettings& s) { s.config.device_is_sub = 1; }, SettingsChange::Reopen},
           Case{"buffer", [](TSettings& s) { s.config.buffer = 80; }, SettingsChange::Reopen},
           Case{"freq", [](TSettings& s) { s.config.freq = 44100; }, SettingsChange::Reopen},
           Case{"pass2e", [](TSettings& s) { s.config.pass2e = 0; }, SettingsChange::Reopen},
           Case{"a name", [](TSettings& s) { s.names.tweeter_name = "usb"; }, SettingsChange::Reopen},
           Case{"align", [](TSettings& s) { s.options.align = 1; }, SettingsChange::Reopen},
           Case{"when_default", [](TSettings& s) { s.options.when_default = {"usb"}; }, SettingsChange::Reopen},
           Case{"input", [](TSettings& s) { s.options.input = InputSource::Virtual; }, SettingsChange::Reopen},
           Case{"a filter and the buffer", [](TSettings& s) { s.config.xover = 90, s.config.buffer = 80; }, SettingsChange::Reopen},
       }) {
    SCOPED_TRACE(c.name);
    TSettings next = base;
    c.edit(next);
    EXPECT_EQ(changeBetween(base, next), c.change);
  }
}

// On playing streams, each effect takes its new record; a shelf now asked for is added, one no
// longer asked for goes flat; no stream, device or capture call is made.
TEST(LiveSettings, EffectValuesGoToTheEffectsThereAndAShelfIsAddedOrFlattened) {
  TConfig config = Defaults();
  config.tweeter = 2, config.xover = 1000, config.pass1 = 200, config.pass2 = 200;
  // Leaves effects 201 to 204 on the FX channels and the high-pass 205 on stream 104. There is no
  // shelf yet, as lshelfgain is 0, so the next effect made will be 206.
  StartUp(config);
  LoggingHost host;
  // Starting from the running settings means that the edits below are the only differences
  // applySettings finds.
  TSettings next = CurrentSettings();
  next.config.xover = 2000, next.config.lshelf = 60, next.config.lshelfgain = 6;
  Audio().log.clear();
  ASSERT_EQ(applySettings(host, next, true), SettingsChange::Effects);
  const Log added = Audio().log;
  // Only what changed: a shifter given its record again would start over.
  EXPECT_EQ(added, (Log{"SetFX(101, 0x10013, 0) -> 206", "FXSetParameters(206, BQF{7, 60, 6, 0, 0, 1, -1})",
                        "FXSetParameters(205, BQF{1, 2000, -24, 1, 0, 0, -1})", "SetAttribute(104, 2, 1)"}));
  EXPECT_NE(std::find(added.begin(), added.end(), "SetFX(101, 0x10013, 0) -> 206"), added.end()) << "no shelf added";
  EXPECT_NE(std::find(added.begin(), added.end(), "FXSetParameters(205, BQF{1, 2000, -24, 1, 0, 0, -1})"), added.end());

  // A gain of 0 keeps the shelf 206 and hands it a flat record. Its frequency stays at 60, and
  // xover is still 2000 in this record, so the shelf is all that changes.
  next.config.lshelfgain = 0;
  Audio().log.clear();
  ASSERT_EQ(applySettings(host, next, true), SettingsChange::Effects);
  EXPECT_NE(std::find(Audio().log.begin(), Audio().log.end(), "FXSetParameters(206, BQF{7, 60, 0, 0, 0, 1, -1})"),
            Audio().log.end());
  // Lines that begin with FXSetParameters do not match this prefix, so the count covers newly made
  // effects alone.
  EXPECT_EQ(std::count_if(Audio().log.begin(), Audio().log.end(), [](const std::string& l) { return l.starts_with("SetFX"); }), 0);
}

// Another device starts the routing again: capture first, then everything, as at start-up.
TEST(LiveSettings, OtherSettingsTakeTheRoutingDownCaptureFirst) {
  StartUp(Defaults());
  LoggingHost host;
  TSettings next = CurrentSettings();
  next.config.device = 1;
  Audio().log.clear();
  ASSERT_EQ(applySettings(host, next, true), SettingsChange::Reopen);
  // Capture goes first because its callback pushes into the streams that Free() takes away. The
  // log ends there: applySettings takes the routing down and stores the new settings, and the
  // start-up itself is left to its caller.
  EXPECT_EQ(Audio().log, (Log{"WASAPI_Free()", "Free()"}));
  EXPECT_EQ(MainStream, 0u);
  EXPECT_EQ(Config.device, 1);
}

// input=virtual where no device can be made: said before any device opens.
TEST(StartUpSequence, AnOwnInputThePlatformCannotMakeOpensNothing) {
  resetRoutingState();
  Audio().Reset();
  // After Reset, which would turn it on again. chooseCapture then refuses a choice that asks for a
  // device of its own, and startRouting reports this as a ConfigError.
  Audio().makesDevices = false;
  Config = Defaults();
  RouteOptions.input = InputSource::Virtual;
  LoggingHost host;
  EXPECT_THROW(startRouting(host), ConfigError);
  // EXPECT_THROW catches the exception, so this line is reached and later tests get the default
  // input again.
  RouteOptions = {};
  EXPECT_EQ(Audio().log, Log{});
}

// While an output's device is away its caption says so, and only then; an output that plays
// nowhere anyway (the captured one) is not watched.
TEST(DeviceCaption, MarksAnOutputWhoseDeviceIsAwayUntilItIsBack) {
  TConfig config = Defaults();
  config.device = 1;
  config.tweeter = 3;
  StartUp(config, {}, kDesktop);
  // The double's Init does not touch the flags, so the test sets what an open, working device
  // would show. Device 3 gets the initialised flag without the enabled one: if the captured output
  // were watched, it would be reported as missing.
  Audio().devices[1].flags = BASS_DEVICE_INIT | BASS_DEVICE_ENABLED;
  Audio().devices[3].flags |= BASS_DEVICE_INIT;
  LoggingHost host;
  // Returns the captions written since the last call and empties the log, so each step below sees
  // just its own.
  const auto captions = [] {
    Log shown;
    for (const std::string& line : Audio().log)
      if (line.rfind("Label", 0) == 0) shown.push_back(line);
    Audio().log.clear();
    return shown;
  };
  Audio().log.clear();
  refreshDeviceCaptions(host);
  EXPECT_EQ(captions(), Log{});

  Audio().devices[1].flags = BASS_DEVICE_INIT;
  // Two refreshes give one caption: the text is written when the state changes, not on every
  // refresh.
  refreshDeviceCaptions(host);
  refreshDeviceCaptions(host);
  EXPECT_EQ(captions(), Log{"Label4=out1:Main speakers (missing)"});

  Audio().devices[1].flags = BASS_DEVICE_INIT | BASS_DEVICE_ENABLED;
  refreshDeviceCaptions(host);
  EXPECT_EQ(captions(), Log{"Label4=out1:Main speakers"});
}

// An output set by a name the server does not list shows that name, marked, until it plays.
TEST(DeviceCaption, AnAwaitedDeviceShowsItsNameUntilItPlays) {
  // The number 1 is set as well, but the name decides: the output waits under
  // AwaitedOutputs::kFirst, 1000000, and does not fall back to Main speakers.
  TConfig config = Defaults();
  config.device = 1;
  TDeviceNames names;
  names.device_name = "usb.sub";
  const Log log = StartUp(config, names, kDesktop);
  EXPECT_NE(std::find(log.begin(), log.end(), "Label4=out1:usb.sub (missing)"), log.end());
  LoggingHost host;
  Audio().log.clear();
  // Initialised but not enabled: the device is known under its number and not yet playing. The
  // refresh asks about it and leaves the caption as it is, since (missing) is already shown.
  Audio().devices[AwaitedOutputs::kFirst] = {"usb.sub", "usb.sub", BASS_DEVICE_INIT};
  refreshDeviceCaptions(host);
  EXPECT_EQ(Audio().log, Log{"GetDeviceInfo(1000000)"});

  Audio().log.clear();
  // With the enabled flag the device counts as playing, and the caption is written again without
  // the mark.
  Audio().devices[AwaitedOutputs::kFirst].flags |= BASS_DEVICE_ENABLED;
  refreshDeviceCaptions(host);
  EXPECT_EQ(Audio().log, (Log{"GetDeviceInfo(1000000)", "Label4=out1:usb.sub"}));
}

TEST(DeviceCaption, NullNameIsEmpty) {
  // Building a std::string from a null pointer is undefined, so deviceCaption has to check for it.
  // The device 0 entries in the tables above carry a null second field, and a name can be null in
  // the same way.
  EXPECT_EQ(deviceCaption("out2:", nullptr), "out2:");
  EXPECT_EQ(deviceCaption("out1:", "Built-in Audio Analog Stereo"), "out1:Built-in Audio Analog Stereo");
}

}  // namespace
}  // namespace kwelvox
