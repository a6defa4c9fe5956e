// The audio calls on the engine with a memory backend: device numbering, streams, effects
// with hostile records, loopback capture, and the whole router playing a test signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

#include "EngineFixture.h"
#include "audio/AudioApi.h"
#include "audio/routing/Capture.h"
#include "audio/routing/ChannelSwitch.h"
#include "audio/routing/EffectChains.h"
#include "audio/routing/OutputDevices.h"
#include "audio/routing/RoutingState.h"
#include "audio/routing/StartRouting.h"
#include "audio/dsp/PitchShifter.h"
#include "audio/engine/EchoEffect.h"
#include "config/Config.h"
#include "support/Signals.h"

namespace kwelvox::engine {
namespace {

using test::Db;
using testing::Rms;
using test::ToneAmplitude;

class EngineCalls : public testing::EngineFixture {};

TEST_F(EngineCalls, DevicesAreNumberedMinusOneZeroThenTheServersOutputs) {
  EXPECT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
  EXPECT_FALSE(BASS_Init(0, 44100, 0, nullptr, nullptr));  // already open: refused, unchanged
  EXPECT_EQ(engine().findDevice(0)->rate(), 48000);
  EXPECT_FALSE(BASS_Init(4, 48000, 0, nullptr, nullptr));  // three outputs only
  EXPECT_TRUE(BASS_Init(-1, 48000, 0, nullptr, nullptr));  // the default output: number 2
  EXPECT_NE(engine().findDevice(2), nullptr);
  EXPECT_FALSE(BASS_Init(2, 48000, 0, nullptr, nullptr));
  EXPECT_FALSE(BASS_SetDevice(3));  // not open
  EXPECT_TRUE(BASS_SetDevice(0));

  BASS_DEVICEINFO info{};
  const std::pair<int, const char*> names[] = {{0, "No sound"}, {1, "Speakers"}, {3, "Sub"}, {-1, "Virtual Default"}};
  for (auto [number, name] : names) {
    ASSERT_TRUE(BASS_GetDeviceInfo(number, &info));
    EXPECT_STREQ(info.name, name);
  }
  const char* kept = info.name;
  EXPECT_FALSE(BASS_GetDeviceInfo(4, &info));
  EXPECT_STREQ(info.name, "");  // an unknown number leaves no name, not the one looked up before
  Reinstall({});
  EXPECT_STREQ(kept, "Virtual Default");  // names stay valid for the process
}

// The records say which device is the default output (the captured one) and carry the server's
// own name; a number with no device leaves no name behind for a caption.
TEST_F(EngineCalls, DeviceRecordsCarryTheServerNameAndTheDefaultFlag) {
  struct Case {
    int number;
    bool found;
    const char* name;
    const char* driver;  // nullptr: none
    DWORD flags;
  };
  for (const Case& c :
       {Case{-1, true, "Virtual Default", "sink.default", BASS_DEVICE_DEFAULT}, Case{0, true, "No sound", nullptr, 0},
        Case{1, true, "Speakers", "sink.speakers", 0},
        Case{2, true, "Virtual Default", "sink.default", BASS_DEVICE_DEFAULT}, Case{3, true, "Sub", "sink.sub", 0},
        Case{4, false, "", "", 0}, Case{-2, false, "", "", 0}, Case{1000, false, "", "", 0}}) {
    SCOPED_TRACE(c.number);
    BASS_DEVICEINFO info{"left over", "left.over", BASS_DEVICE_DEFAULT};
    EXPECT_EQ(BASS_GetDeviceInfo(c.number, &info), c.found);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_STREQ(info.driver, c.driver);
    EXPECT_EQ(info.flags, c.found ? c.flags | BASS_DEVICE_ENABLED : 0);
  }
}

// Once initialised, a device keeps its number and name whatever the server's list does since
// (a device unplugged shifts the numbers after it), and its record says whether it is there now.
TEST_F(EngineCalls, AnInitialisedDeviceKeepsItsNameAndSaysWhetherItIsThereNow) {
  ASSERT_TRUE(BASS_Init(3, 48000, 0, nullptr, nullptr));
  const HSTREAM stream = BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  BASS_DEVICEINFO info{};
  ASSERT_TRUE(BASS_GetDeviceInfo(3, &info));
  EXPECT_EQ(info.flags, BASS_DEVICE_INIT | BASS_DEVICE_ENABLED);  // not started yet: as the server listed it

  ASSERT_TRUE(BASS_ChannelPlay(stream, 0));
  backend_->setOutputs({{"Speakers", "sink.speakers", false}, {"Virtual Default", "sink.default", true}});
  backend_->setPresent(2, false);
  ASSERT_TRUE(BASS_GetDeviceInfo(3, &info));
  EXPECT_STREQ(info.name, "Sub");
  EXPECT_STREQ(info.driver, "sink.sub");
  EXPECT_EQ(info.flags, BASS_DEVICE_INIT) << "gone: not enabled";

  backend_->setPresent(2, true);
  ASSERT_TRUE(BASS_GetDeviceInfo(3, &info));
  EXPECT_EQ(info.flags, BASS_DEVICE_INIT | BASS_DEVICE_ENABLED);
}

// A failed Init or SetDevice leaves the thread on no device: what it makes next gets handle 0
// instead of landing on the device it used before.
TEST_F(EngineCalls, AFailedInitOrSetDeviceLeavesNoCurrentDevice) {
  const auto make = [] { return BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr); };
  ASSERT_TRUE(BASS_Init(1, 48000, 0, nullptr, nullptr));
  EXPECT_NE(make(), 0u);
  EXPECT_FALSE(BASS_Init(4, 48000, 0, nullptr, nullptr));  // past the end
  EXPECT_EQ(make(), 0u);
  EXPECT_TRUE(BASS_SetDevice(1));
  EXPECT_NE(make(), 0u);
  EXPECT_FALSE(BASS_SetDevice(3));  // there, but not initialised
  EXPECT_EQ(make(), 0u);
  EXPECT_TRUE(BASS_Init(3, 48000, 0, nullptr, nullptr));
  EXPECT_FALSE(BASS_Init(3, 48000, 0, nullptr, nullptr));  // already open: refused like any failure
  EXPECT_EQ(make(), 0u);
  EXPECT_TRUE(BASS_SetDevice(3));
  EXPECT_NE(make(), 0u);
  EXPECT_FALSE(BASS_Init(1, 0, 0, nullptr, nullptr));  // no rate
  EXPECT_EQ(make(), 0u);
  // Another thread's failure is its own.
  ASSERT_TRUE(BASS_SetDevice(1));
  std::thread([] { EXPECT_FALSE(BASS_SetDevice(2)); }).join();
  EXPECT_NE(make(), 0u);
}

TEST_F(EngineCalls, CurrentDeviceIsPerThread) {
  ASSERT_TRUE(BASS_Init(1, 48000, 0, nullptr, nullptr));
  std::thread([] { EXPECT_TRUE(BASS_Init(3, 48000, 0, nullptr, nullptr)); }).join();
  BASS_SetConfig(BASS_CONFIG_BUFFER, 50);
  const HSTREAM s = BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  ASSERT_NE(s, 0u);
  ASSERT_TRUE(BASS_ChannelPlay(s, 0));
  const auto block = Sine(1000, 2400);
  EXPECT_EQ(BASS_StreamPutData(s, block.data(), 2400 * 8), 2400u * 8);
  EXPECT_NEAR(Rms(Pull(0, 2400)), 0.5 / std::sqrt(2.0), 0.01);  // device 1 is output 0
  EXPECT_EQ(backend_->playbackOf(2), nullptr);
}

TEST_F(EngineCalls, StreamsAreStereoFloatPushStreamsOnAnOpenDevice) {
  EXPECT_EQ(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr), 0u);  // no device yet
  ASSERT_TRUE(BASS_Init(1, 48000, 0, nullptr, nullptr));
  EXPECT_EQ(BASS_StreamCreate(48000, 1, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr), 0u);
  EXPECT_EQ(BASS_StreamCreate(48000, 2, 0, STREAMPROC_PUSH, nullptr), 0u);
  EXPECT_EQ(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, nullptr, nullptr), 0u);
  ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_BUFFER, 50));
  const HSTREAM s = BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  ASSERT_NE(s, 0u);
  EXPECT_TRUE(BASS_ChannelPlay(s, 0));
  EXPECT_EQ(backend_->playbackOf(0)->bufferFrames, 2400);  // 50 ms at 48 kHz

  float frames[8] = {};
  EXPECT_EQ(BASS_StreamPutData(s, frames, sizeof frames), 32u);
  EXPECT_EQ(BASS_StreamPutData(0, frames, sizeof frames), DWORD(-1));
  EXPECT_EQ(BASS_StreamPutData(s + 1, frames, sizeof frames), DWORD(-1));
  EXPECT_FALSE(BASS_ChannelSetAttribute(s, 99, 1.0f));
  EXPECT_FALSE(BASS_ChannelSetAttribute(0, BASS_ATTRIB_VOL, 1.0f));
  EXPECT_EQ(BASS_ChannelSetFX(s, 0x12345, 0), 0u);
  EXPECT_EQ(BASS_ChannelSetFX(0, BASS_FX_BFX_BQF, 0), 0u);
  // A device mixes streams of one rate, converted once.
  EXPECT_EQ(BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr), 0u);
  EXPECT_NE(BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr), 0u);
}

// A stream pushed at 48 kHz on devices of several kinds: in step with the capture at its rate it
// plays exactly what was pushed; at another rate, or on a clock of its own, it is converted and
// the tone keeps its pitch and level.
struct OutputKind {
  const char* name;
  int freq;
  bool ownClock;
};

class StreamOnDevice : public testing::EngineFixture, public ::testing::WithParamInterface<OutputKind> {};

TEST_P(StreamOnDevice, PlaysWhatWasPushedAtTheDevicesRate) {
  const OutputKind k = GetParam();
  if (k.ownClock) backend_->simulateClocks();
  ASSERT_TRUE(BASS_Init(1, static_cast<DWORD>(k.freq), 0, nullptr, nullptr));
  const HSTREAM s = BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  ASSERT_TRUE(BASS_ChannelPlay(s, 0));
  std::vector<float> in, out;
  std::int64_t pushed = 0, pulled = 0;
  for (int b = 0; b < 100; ++b) {  // one second, in 10 ms blocks
    backend_->setTime(b * 10'000'000LL);
    const auto block = Sine(1000, 480);
    BASS_StreamPutData(s, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
    in.insert(in.end(), block.begin(), block.end());
    pushed += 480;
    const int n = static_cast<int>(pushed * k.freq / 48000 - pulled);
    const auto played = Pull(0, n);
    out.insert(out.end(), played.begin(), played.end());
    pulled += n;
  }
  if (k.freq == 48000 && !k.ownClock) {
    // Played from the first pass, after the limiter's look-ahead.
    const int delay = engine().findDevice(1)->latency();
    ASSERT_GT(out.size(), in.size() / 2);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in.size() / 2),
                           out.begin() + 2 * delay));
    return;
  }
  const size_t settled = static_cast<size_t>(k.freq / 4);
  EXPECT_NEAR(ToneAmplitude(out, 1000, settled, k.freq), 0.5, 0.01);
  if (k.freq != 48000) {
    EXPECT_LT(ToneAmplitude(out, 1000.0 * k.freq / 48000, settled, k.freq), 0.01) << "played at the wrong pitch";
  }
}

TEST_F(EngineCalls, ADeviceTooSlowToConvertToPlaysSilence) {
  ASSERT_TRUE(BASS_Init(1, 500, 0, nullptr, nullptr));  // 96 times slower than its streams
  const HSTREAM s = BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  ASSERT_TRUE(BASS_ChannelPlay(s, 0));
  const auto block = Sine(1000, 4800);
  BASS_StreamPutData(s, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
  const auto out = Pull(0, 50);
  EXPECT_EQ(Rms(out), 0.0);
}

INSTANTIATE_TEST_SUITE_P(EngineCalls, StreamOnDevice,
                         ::testing::Values(OutputKind{"InStep48k", 48000, false}, OutputKind{"InStep44k1", 44100, false},
                                           OutputKind{"OwnClock48k", 48000, true},
                                           OutputKind{"OwnClock96k", 96000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Captured {
  std::vector<DWORD> lengths;
  void* user = nullptr;
  DWORD answer = 1;
};

DWORD RecordBlock(void* /*buffer*/, DWORD length, void* user) {
  auto* c = static_cast<Captured*>(user);
  c->lengths.push_back(length);
  c->user = user;
  return c->answer;
}

TEST_F(EngineCalls, LoopbackDeliversBlocksUntilTheProcedureSaysStop) {
  Captured c;
  EXPECT_FALSE(BASS_WASAPI_Init(0, 48000, 2, BASS_WASAPI_SAMPLES, 50, 50, &RecordBlock, &c));  // loopback only
  BASS_SetConfig(BASS_CONFIG_BUFFER, 50);
  ASSERT_TRUE(BASS_WASAPI_Init(kLoopbackDevice, 48000, 2, BASS_WASAPI_SAMPLES, 50, 50, &RecordBlock, &c));
  EXPECT_FALSE(BASS_WASAPI_Init(kLoopbackDevice, 48000, 2, BASS_WASAPI_SAMPLES, 50, 50, &RecordBlock, &c));
  EXPECT_EQ(backend_->loopbackRequest()->periodFrames, 50);
  // Capture may fall behind by the playback buffer (50 ms) before anything is discarded.
  EXPECT_EQ(backend_->loopbackRequest()->backlogFrames, 2400);
  const auto block = Sine(100, 50);
  EXPECT_FALSE(backend_->pushCapture(block.data(), 50));  // not started
  ASSERT_TRUE(BASS_WASAPI_Start());
  EXPECT_TRUE(backend_->pushCapture(block.data(), 50));
  c.answer = 0;
  EXPECT_TRUE(backend_->pushCapture(block.data(), 50));
  EXPECT_FALSE(backend_->pushCapture(block.data(), 50));  // the procedure asked to stop
  EXPECT_EQ(c.lengths, (std::vector<DWORD>{400, 400}));
  EXPECT_EQ(c.user, &c);
}

TEST_F(EngineCalls, LoopbackLengthsInSecondsWithoutTheSamplesFlag) {
  Captured c;
  ASSERT_TRUE(BASS_WASAPI_Init(kLoopbackDevice, 48000, 2, 0, 0.1f, 0.01f, &RecordBlock, &c));
  EXPECT_EQ(backend_->loopbackRequest()->bufferFrames, 4800);
  EXPECT_EQ(backend_->loopbackRequest()->periodFrames, 480);
}

TEST_F(EngineCalls, LoopbackLengthsOfZeroTakeTheDefaults) {
  Captured c;
  ASSERT_TRUE(BASS_WASAPI_Init(kLoopbackDevice, 48000, 2, BASS_WASAPI_SAMPLES, 0, 0, &RecordBlock, &c));
  EXPECT_EQ(backend_->loopbackRequest()->periodFrames, 480);
  EXPECT_EQ(backend_->loopbackRequest()->bufferFrames, 960);
}

// Refused parameters leave the effect passing audio through unchanged; nothing turns into
// NaN, infinity or runaway values.
struct HostileCase {
  const char* name;
  DWORD type;
  BASS_BFX_BQF bqf;
  BASS_BFX_PITCHSHIFT pitch;
  BASS_BFX_ECHO4 echo{};
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const HostileCase kHostile[] = {
    {"LowpassAt0Hz", BASS_FX_BFX_BQF, {0, 0, -24, 1, 0, 0, -1}, {}},
    {"NegativeCentre", BASS_FX_BFX_BQF, {1, -100, 0, 1, 0, 0, -1}, {}},
    {"AtNyquist", BASS_FX_BFX_BQF, {0, 24000, 0, 1, 0, 0, -1}, {}},
    {"AboveNyquist", BASS_FX_BFX_BQF, {1, 1e9f, 0, 1, 0, 0, -1}, {}},
    {"NaNCentre", BASS_FX_BFX_BQF, {0, kNaN, 0, 1, 0, 0, -1}, {}},
    {"NoWidthAtAll", BASS_FX_BFX_BQF, {0, 1000, 0, 0, 0, 0, -1}, {}},
    {"NegativeBandwidth", BASS_FX_BFX_BQF, {0, 1000, 0, -2, -1, 0, -1}, {}},
    {"InfiniteShelfGain", BASS_FX_BFX_BQF, {7, 100, kInf, 0, 0, 1, -1}, {}},
    {"HugeShelfGain", BASS_FX_BFX_BQF, {7, 100, 1e6f, 0, 0, 1, -1}, {}},
    {"UnknownFilter", BASS_FX_BFX_BQF, {42, 1000, 0, 1, 0, 0, -1}, {}},
    {"UnknownChannel", BASS_FX_BFX_BQF, {0, 1000, 0, 1, 0, 0, 7}, {}},
    {"AllZeroBiquad", BASS_FX_BFX_BQF, {}, {}},
    {"AllZeroPitch", BASS_FX_BFX_PITCHSHIFT, {}, {}},
    {"FftNotPowerOfTwo", BASS_FX_BFX_PITCHSHIFT, {}, {2, 0, 2000, 8, -1}},
    {"FftNegative", BASS_FX_BFX_PITCHSHIFT, {}, {2, 0, -2048, 8, -1}},
    {"FftHuge", BASS_FX_BFX_PITCHSHIFT, {}, {2, 0, 1 << 30, 8, -1}},
    {"OversamplingZero", BASS_FX_BFX_PITCHSHIFT, {}, {2, 0, 2048, 0, -1}},
    {"OversamplingOdd", BASS_FX_BFX_PITCHSHIFT, {}, {2, 0, 2048, 3, -1}},
    {"FactorNaN", BASS_FX_BFX_PITCHSHIFT, {}, {kNaN, 0, 2048, 8, -1}},
    {"FactorNegative", BASS_FX_BFX_PITCHSHIFT, {}, {-2, 0, 2048, 8, -1}},
    {"SemitonesHuge", BASS_FX_BFX_PITCHSHIFT, {}, {2, 1e6f, 2048, 8, -1}},
    {"AllZeroEcho", BASS_FX_BFX_ECHO4, {}, {}, {}},
    {"DelayNegative", BASS_FX_BFX_ECHO4, {}, {}, {0, 1, 0, -0.1f, 0, -1}},
    {"DelayNaN", BASS_FX_BFX_ECHO4, {}, {}, {0, 1, 0, kNaN, 0, -1}},
    {"DelayBeyondSixSeconds", BASS_FX_BFX_ECHO4, {}, {}, {0, 1, 0, 7, 0, -1}},
    {"DelayShorterThanAFrame", BASS_FX_BFX_ECHO4, {}, {}, {0, 1, 0, 1e-6f, 0, -1}},
    {"FeedbackAboveOne", BASS_FX_BFX_ECHO4, {}, {}, {1, 0.5f, 1.5f, 0.1f, 0, -1}},
    {"WetInfinite", BASS_FX_BFX_ECHO4, {}, {}, {1, kInf, 0, 0.1f, 0, -1}},
    {"EchoUnknownChannel", BASS_FX_BFX_ECHO4, {}, {}, {0, 1, 0, 0.1f, 0, 5}},
};

const void* RecordOf(const HostileCase& c) {
  if (c.type == BASS_FX_BFX_BQF) return &c.bqf;
  if (c.type == BASS_FX_BFX_PITCHSHIFT) return &c.pitch;
  return &c.echo;
}

class HostileRecords : public testing::EngineFixture, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRecords, AreRefusedAndPassAudioThrough) {
  const HostileCase& c = GetParam();
  ASSERT_TRUE(BASS_Init(1, 48000, 0, nullptr, nullptr));
  BASS_SetConfig(BASS_CONFIG_BUFFER, 50);
  const HSTREAM s = BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  ASSERT_TRUE(BASS_ChannelPlay(s, 0));
  const HFX fx = BASS_ChannelSetFX(s, c.type, 0);
  ASSERT_NE(fx, 0u);
  EXPECT_FALSE(BASS_FXSetParameters(fx, RecordOf(c)));
  const auto in = Sine(440, 2400);
  BASS_StreamPutData(s, in.data(), DWORD(in.size() * 4));
  // The device's limiter delays everything it plays; at this level it changes nothing else.
  const int late = engine().findDevice(1)->latency();
  const auto out = Pull(0, 2400 + late);
  EXPECT_EQ(std::vector<float>(out.begin() + 2 * late, out.end()), in);
}

INSTANTIATE_TEST_SUITE_P(Engine, HostileRecords, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineCalls, EffectsReportTheirLatency) {
  ASSERT_TRUE(BASS_Init(1, 48000, 0, nullptr, nullptr));
  const HSTREAM s = BASS_StreamCreate(48000, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
  const BASS_BFX_BQF lowpass{0, 200, -24, 1, 0, 0, -1};
  const BASS_BFX_PITCHSHIFT pitch{2, 0, 2048, 8, -1};
  EXPECT_TRUE(BASS_FXSetParameters(BASS_ChannelSetFX(s, BASS_FX_BFX_BQF, 1), &lowpass));
  EXPECT_EQ(engine().findStream(s)->latency(), 0);
  EXPECT_TRUE(BASS_FXSetParameters(BASS_ChannelSetFX(s, BASS_FX_BFX_PITCHSHIFT, 0), &pitch));
  dsp::PitchShifter reference;
  // The effect plays the shifter's short grain.
  ASSERT_TRUE(reference.prepare(48000, 2, {2.0, 0.0, 2048, 8, -1, 0.0, dsp::PitchShifter::lowLatencyGrain(2048, 8)}));
  EXPECT_EQ(engine().findStream(s)->latency(), reference.latency());
  EXPECT_GT(reference.latency(), 0);
  // A pure delay adds its length; an echo's dry signal comes through at once.
  const BASS_BFX_ECHO4 delay{0, 1, 0, 1040.0f / 48000, 0, -1}, echo{1, 0.5f, 0.3f, 0.1f, 0, -1};
  const HFX delayFx = BASS_ChannelSetFX(s, BASS_FX_BFX_ECHO4, -1);
  EXPECT_TRUE(BASS_FXSetParameters(delayFx, &delay));
  EXPECT_EQ(engine().findStream(s)->latency(), reference.latency() + 1040);
  EXPECT_TRUE(BASS_FXSetParameters(delayFx, &echo));
  EXPECT_EQ(engine().findStream(s)->latency(), reference.latency());
}

// The echo on its own: a pure delay is exact to the frame; with feedback each repeat is the last
// one times the feedback; one channel alone leaves the other as it was; Reset forgets the line.
TEST(EchoEffect, DelaysExactlyAndRepeatsWithItsFeedback) {
  constexpr int kDelay = 100;
  const auto impulseThrough = [](const BASS_BFX_ECHO4& record, int frames) {
    EchoEffect echo(BASS_FX_BFX_ECHO4, 0, 48000);
    EXPECT_TRUE(echo.prepare(&record));
    std::vector<float> io(2 * static_cast<std::size_t>(frames), 0.0f);
    io[0] = 1.0f, io[1] = -1.0f;
    // In uneven pieces, as a device asks for them.
    for (int done = 0, piece = 7; done < frames; done += piece, piece = piece * 3 % 61 + 1)
      echo.process(io.data() + 2 * done, std::min(piece, frames - done));
    return io;
  };
  const float delaySeconds = kDelay / 48000.0f;

  const std::vector<float> pure = impulseThrough({0, 1, 0, delaySeconds, 0, -1}, 3 * kDelay);
  for (int i = 0; i < 3 * kDelay; ++i) {
    EXPECT_EQ(pure[2 * i], i == kDelay ? 1.0f : 0.0f) << i;
    EXPECT_EQ(pure[2 * i + 1], i == kDelay ? -1.0f : 0.0f) << i;
  }
  const std::vector<float> echoed = impulseThrough({1, 0.5f, 0.5f, delaySeconds, 0, 0}, 3 * kDelay + 1);
  EXPECT_EQ(echoed[0], 1.0f);
  EXPECT_FLOAT_EQ(echoed[2 * kDelay], 0.5f);
  EXPECT_FLOAT_EQ(echoed[2 * 2 * kDelay], 0.25f);
  EXPECT_FLOAT_EQ(echoed[2 * 3 * kDelay], 0.125f);
  EXPECT_EQ(echoed[1], -1.0f) << "the right channel is not the echo's";
  EXPECT_EQ(echoed[2 * kDelay + 1], 0.0f);

  EchoEffect echo(BASS_FX_BFX_ECHO4, 0, 48000);
  const BASS_BFX_ECHO4 record{0, 1, 0, delaySeconds, 0, -1};
  ASSERT_TRUE(echo.prepare(&record));
  std::vector<float> loud(2 * kDelay, 0.5f), after(2 * kDelay, 0.0f);
  echo.process(loud.data(), kDelay);
  echo.reset();
  echo.process(after.data(), kDelay);
  EXPECT_EQ(after, std::vector<float>(2 * kDelay, 0.0f)) << "the line was not forgotten";
}

// A pure delay set anew while playing takes over what the old line held: what comes out goes on
// from the old delay to the new one, never a stretch of silence (the routing moves align's
// delays this way when a filter changes).
TEST(EchoEffect, ADelayChangedWhilePlayingTakesOverTheSignal) {
  constexpr int kBefore = 100;
  for (const int after : {60, 150}) {
    SCOPED_TRACE(after);
    EchoEffect echo(BASS_FX_BFX_ECHO4, 0, 48000);
    const auto delay = [](int frames) { return BASS_BFX_ECHO4{0, 1, 0, frames / 48000.0f, 0, -1}; };
    const BASS_BFX_ECHO4 first = delay(kBefore), second = delay(after);
    ASSERT_TRUE(echo.prepare(&first));
    // Frame n carries 1 + n: never zero, so a gap shows.
    std::vector<float> io(2 * 1000);
    for (int n = 0; n < 1000; ++n) io[2 * n] = io[2 * n + 1] = 1.0f + float(n);
    echo.process(io.data(), 300);
    ASSERT_TRUE(echo.prepare(&second));
    echo.process(io.data() + 2 * 300, 700);
    for (int n = 300; n < 1000; ++n) {
      // A shorter delay goes on at once from the frame it names; a longer one holds the oldest
      // frame the old line had until its own reach is there.
      const int from = after < kBefore ? n - after : std::max(n - after, 300 - kBefore);
      ASSERT_EQ(io[2 * n], 1.0f + float(from)) << n;
    }
  }
}

// The router on the engine for layouts of device numbers and names, with every switch on so
// that any stream with a device would be heard: each output either plays what its device
// should, or was never opened at all. Outputs: 1 "Speakers", 2 "Virtual Default" (the default
// output, which capture takes), 3 "Sub".
enum class Heard { Nothing, Everything, Highs };

struct LayoutCase {
  const char* name;
  int device, tweeter;
  TDeviceNames names;
  std::array<Heard, 3> outputs;
  const char* caption1;
  const char* caption2;             // "" when there is no second device
  bool mainStreams, tweeterStream;  // whether they got handles
};

const LayoutCase kLayouts[] = {
    {"MainPastTheEnd", 4, 3, {}, {Heard::Nothing, Heard::Nothing, Heard::Highs}, "out1:", "out2:Sub", false, true},
    {"SecondPastTheEnd",
     1,
     4,
     {},
     {Heard::Everything, Heard::Nothing, Heard::Nothing},
     "out1:Speakers",
     "out2:",
     true,
     false},
    {"BothPastTheEnd", 5, 4, {}, {Heard::Nothing, Heard::Nothing, Heard::Nothing}, "out1:", "out2:", false, false},
    {"EqualNumbers", 3, 3, {}, {Heard::Nothing, Heard::Nothing, Heard::Everything}, "out1:Sub", "out2:Sub", true, true},
    {"MainOnTheDefault",
     2,
     3,
     {},
     {Heard::Nothing, Heard::Nothing, Heard::Highs},
     "out1:Virtual Default (captured)",
     "out2:Sub",
     false,
     true},
    {"MainOnMinusOne",
     -1,
     3,
     {},
     {Heard::Nothing, Heard::Nothing, Heard::Highs},
     "out1:Virtual Default (captured)",
     "out2:Sub",
     false,
     true},
    {"SecondOnTheDefault",
     1,
     2,
     {},
     {Heard::Everything, Heard::Nothing, Heard::Nothing},
     "out1:Speakers",
     "out2:Virtual Default (captured)",
     true,
     false},
    {"NameWinsOverTheDefaultsNumber",
     2,
     -1,
     {"sink.speakers", ""},
     {Heard::Everything, Heard::Nothing, Heard::Nothing},
     "out1:Speakers",
     "",
     true,
     false},
    // Its streams are made on a device of its own that waits for the name: nothing plays meanwhile.
    {"NameNotThere",
     1,
     3,
     {"sink.gone", ""},
     {Heard::Nothing, Heard::Nothing, Heard::Highs},
     "out1:sink.gone (missing)",
     "out2:Sub",
     true,
     true},
    {"SecondByNameAlone",
     1,
     -1,
     {"", "sink.sub"},
     {Heard::Everything, Heard::Nothing, Heard::Highs},
     "out1:Speakers",
     "out2:Sub",
     true,
     true},
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layouts : public testing::EngineFixture, public ::testing::WithParamInterface<LayoutCase>, private RoutingHost {
 protected:
  void TearDown() override {
    DeviceNames = {};  // other tests set Config alone
    EngineFixture::TearDown();
  }
  void* nativeHandle() override { return nullptr; }
  void setMainDeviceCaption(const std::string& text) override { caption1_ = text; }
  void setSecondDeviceCaption(const std::string& text) override { caption2_ = text; }
  void notice(const std::string&) override {}

  void StartRouter(const LayoutCase& c) {
    resetRoutingState();
    Config = {};
    Config.device = c.device, Config.tweeter = c.tweeter, Config.xover = 1000, Config.pass1 = 200, Config.pass2 = 200;
    Config.pass1e = 1, Config.pass2e = 1, Config.freq = 48000, Config.buffer = 50;
    DeviceNames = c.names;
    startRouting(*this);
    for (HSTREAM s : {MainStream, Fx1Stream, Fx2Stream}) setChannelSwitch(s, true);
  }

  // One second of 110 Hz + 4 kHz (kLevel each) through capture in 50-frame blocks; what each
  // output played. Quiet enough that main and both FX channels together stay under the
  // devices' limiter, which would otherwise lower the tones measured here.
  static constexpr double kLevel = 0.15;
  std::array<std::vector<float>, 3> Play() {
    std::array<std::vector<float>, 3> out;
    for (int b = 0; b < 96; ++b) {
      for (int k = 0; k < 10; ++k) {
        auto low = Sine(110, 50, kLevel);
        phase_ -= 50;
        const auto high = Sine(4000, 50, kLevel);
        for (size_t i = 0; i < low.size(); ++i) low[i] += high[i];
        backend_->pushCapture(low.data(), 50);
      }
      for (int o = 0; o < 3; ++o) {
        const auto pulled = Pull(o, 500);
        out[o].insert(out[o].end(), pulled.begin(), pulled.end());
      }
    }
    return out;
  }

  std::string caption1_, caption2_;
};

TEST_P(Layouts, EachOutputPlaysOnItsOwnDeviceOrNowhere) {
  const LayoutCase& c = GetParam();
  StartRouter(c);
  EXPECT_EQ(caption1_, c.caption1);
  EXPECT_EQ(caption2_, c.caption2);
  EXPECT_EQ(MainStream != 0 && Fx1Stream != 0 && Fx2Stream != 0, c.mainStreams);
  EXPECT_EQ(MainStream == 0 && Fx1Stream == 0 && Fx2Stream == 0, !c.mainStreams);
  EXPECT_EQ(TweeterStream != 0, c.tweeterStream);

  const auto out = Play();
  constexpr size_t kSettle = 12000;  // frames: past the shifters' start-up latency
  for (int o = 0; o < 3; ++o) {
    SCOPED_TRACE("output " + std::to_string(o + 1));
    const double low = ToneAmplitude(out[o], 110, kSettle), high = ToneAmplitude(out[o], 4000, kSettle);
    switch (c.outputs[o]) {
      case Heard::Nothing:
        EXPECT_EQ(backend_->playbackOf(o), nullptr);  // never opened on the server
        EXPECT_EQ(Rms(out[o]), 0.0);
        break;
      case Heard::Everything:
        EXPECT_GT(low, 0.8 * kLevel);
        EXPECT_GT(high, 0.8 * kLevel);
        break;
      case Heard::Highs:
        EXPECT_NEAR(high, kLevel, 0.1 * kLevel);
        EXPECT_LT(Db(low / high), -30);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, Layouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole router on the memory backend: a 110 Hz + 4 kHz signal, a second device with a
// crossover at 1 kHz, FX low-passes at 200 Hz.
class RouterOnEngine : public testing::EngineFixture, private RoutingHost {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    resetRoutingState();
    Config = {};
    Config.device = 1, Config.tweeter = 3, Config.xover = 1000, Config.pass1 = 200, Config.pass2 = 200;
    Config.pass1e = 1, Config.pass2e = 1, Config.freq = 48000, Config.buffer = 50;
    startRouting(*this);
  }
  void StartAgain() { startRouting(*this); }
  void* nativeHandle() override { return nullptr; }
  void setMainDeviceCaption(const std::string& text) override { main_ = text; }
  void setSecondDeviceCaption(const std::string& text) override { second_ = text; }

  // Plays `seconds` of the test signal through capture in 50-frame blocks, pulling both devices.
  void Run(double seconds) {
    out1_.clear();
    out2_.clear();
    const int blocks = static_cast<int>(seconds * 48000 / 500);
    for (int b = 0; b < blocks; ++b) {
      for (int k = 0; k < 10; ++k) {
        auto low = Sine(110, 50, 0.3);
        phase_ -= 50;
        auto high = Sine(4000, 50, 0.3);
        for (size_t i = 0; i < low.size(); ++i) low[i] += high[i];
        backend_->pushCapture(low.data(), 50);
      }
      auto a = Pull(0, 500), b2 = Pull(2, 500);
      out1_.insert(out1_.end(), a.begin(), a.end());
      out2_.insert(out2_.end(), b2.begin(), b2.end());
    }
  }
  static constexpr size_t kSettle = 12000;  // frames: past the shifters' start-up latency
  std::string main_, second_;
  std::vector<float> out1_, out2_;
};

TEST_F(RouterOnEngine, SecondDeviceGetsTheHighsMainIsSilentUntilSwitchedOn) {
  EXPECT_EQ(main_, "out1:Speakers");
  EXPECT_EQ(second_, "out2:Sub");
  Run(1.0);
  const double high = ToneAmplitude(out2_, 4000, kSettle), low = ToneAmplitude(out2_, 110, kSettle);
  EXPECT_NEAR(high, 0.3, 0.03);
  EXPECT_LT(Db(low / high), -30);
  EXPECT_EQ(Rms(out1_), 0.0);

  setChannelSwitch(MainStream, true);
  Run(0.5);
  EXPECT_NEAR(ToneAmplitude(out1_, 110, 2400), 0.3, 0.02);
  EXPECT_NEAR(ToneAmplitude(out1_, 4000, 2400), 0.3, 0.02);
}

// Settings saved while running: a crossover and a shelf change on the streams that play; other
// settings take the routing down and start it again, on the same devices, with nothing left of
// the first.
TEST_F(RouterOnEngine, SettingsChangeWhilePlaying) {
  setChannelSwitch(MainStream, true);
  Run(0.5);
  const double mainLow = ToneAmplitude(out1_, 110, 2400);

  Config.xover = 12000;  // the 4 kHz tone falls well below the second device's crossover
  Config.lshelf = 300, Config.lshelfgain = 6;
  updateEffectChains();
  Run(0.5);
  EXPECT_LT(Db(ToneAmplitude(out2_, 4000, 2400) / 0.3), -6.0);
  EXPECT_NEAR(Db(ToneAmplitude(out1_, 110, 2400) / mainLow), 6.0, 1.0);

  Config.lshelfgain = 0;  // no shelf asked for: the one there goes flat
  updateEffectChains();
  Run(0.5);
  EXPECT_NEAR(ToneAmplitude(out1_, 110, 2400), mainLow, 0.01);

  BASS_WASAPI_Free();
  BASS_Free();
  resetRoutingState();
  Config.xover = 1000, Config.buffer = 80;
  StartAgain();
  Run(1.0);
  EXPECT_NEAR(ToneAmplitude(out2_, 4000, kSettle), 0.3, 0.03);
  EXPECT_EQ(Rms(out1_), 0.0) << "the new main stream starts muted, as at start-up";
}

TEST_F(RouterOnEngine, EachFxChannelBringsItsHarmonic) {
  const std::pair<HSTREAM, double> channels[] = {{Fx1Stream, 220}, {Fx2Stream, 330}};
  for (auto [stream, harmonic] : channels) {
    SCOPED_TRACE(harmonic);
    setChannelSwitch(stream, true);
    Run(1.0);
    const double h = ToneAmplitude(out1_, harmonic, kSettle);
    EXPECT_GT(h, 0.15);
    EXPECT_LT(Db(ToneAmplitude(out1_, 110, kSettle) / h), -30);
    EXPECT_LT(Db(ToneAmplitude(out1_, 4000, kSettle) / h), -30);
    setChannelSwitch(stream, false);
  }
}

}  // namespace
}  // namespace kwelvox::engine
