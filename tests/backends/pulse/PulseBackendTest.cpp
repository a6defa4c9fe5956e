/*
 * Runs the PulseAudio backend against a live server and judges it by sound: a tone goes in at one
 * end, and recordings of sink monitors, or the blocks a KeepingSink was handed, are measured at
 * the other. Sinks that must not carry the tone are recorded too and have to stay silent. Further
 * tests change the server under open ports, by unloading sinks, moving the default, or stopping
 * and restarting it, and follow present(), sourceName() and the frame counters. Ports are closed
 * and recorders ended before a recording is analysed. The last test needs no server and uses two
 * dead addresses.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "AudioProbes.h"
#include "PrivateSoundServer.h"
#include "audio/backends/pulse/PulseBackend.h"
#include "audio/backends/pulse/PulseLoopbackPort.h"
#include "audio/backends/pulse/PulsePlaybackPort.h"

namespace kwelvox::test {
namespace {

using backends::PulseBackend;
using backends::PulseLoopbackPort;
using backends::PulsePlaybackPort;
using namespace std::chrono_literals;

// Raw output has no header, so a file's size gives its length in frames directly.
const std::vector<std::string> kParec{"parec",        "--raw",        "--format=float32le",
                                      "--rate=48000", "--channels=2", "--latency-msec=20"};

// The caller must Terminate the returned process. Recording has begun only once the file grows,
// which it does without a tone too, since the monitor of an idle null sink delivers silence; the
// tests wait for that growth.
pid_t RecordMonitor(const std::string& sink, const std::string& file) {
  std::vector<std::string> args = kParec;
  args.push_back("--device=" + sink + ".monitor");
  return Spawn({.args = args, .stdoutPath = file});
}

// Two channels of 4-byte floats make 8 bytes a frame, so a second at 48000 Hz is 384000 bytes.
constexpr int kFrameBytesForTest = 2 * sizeof(float);

// A file that is not there yet counts as empty, so this can be polled from the moment the recorder
// is spawned.
long FileBytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

// The RMS of a sine is its amplitude divided by the square root of 2: an amplitude of 0.5 would
// give 0.354. Comparing the right channel with the overall figure catches a channel that was
// dropped or scaled.
void ExpectTone(const ToneMeasure& m) {
  ASSERT_TRUE(m.found) << "no tone arrived";
  EXPECT_NEAR(m.hz, kToneHz, 2.0);
  EXPECT_NEAR(m.rms, kToneAmplitude / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(m.rightRms, m.rms, 0.01);
}

// The tone as the median of five 100 ms windows. PipeWire changes its graph's quantum when a
// client with a shorter period connects, which can glitch a stream that is already playing
// there: that is the server's doing, and it spoils one window, not the verdict.
ToneMeasure MedianTone(const std::vector<float>& samples) {
  std::vector<ToneMeasure> windows;
  // At 48000 Hz the windows start at offsets 4800, 9600 and so on to 24000, and the last ends at
  // 28800. Callers therefore have to supply well over 0.6 s of sound.
  for (std::size_t k = 1; k <= 5; ++k) windows.push_back(MeasureTone(samples, k * kRate / 10, kRate / 10));
  const auto median = [&windows](double ToneMeasure::*field) {
    std::vector<double> v;
    for (const ToneMeasure& m : windows) v.push_back(m.*field);
    // Puts the third smallest of the five at index 2 and leaves the rest unsorted. Levels of 0.35,
    // 0.10, 0.36, 0.35 and 0.35 give 0.35, so the one bad window has no say. Each field gets its
    // own median, so the result can mix values from different windows.
    std::nth_element(v.begin(), v.begin() + 2, v.end());
    return v[2];
  };
  ToneMeasure m;
  // Stricter than the medians: a glitch may spoil a window's figures, but a single window without
  // a tone fails the whole measurement.
  m.found = std::all_of(windows.begin(), windows.end(), [](const ToneMeasure& w) { return w.found; });
  m.hz = median(&ToneMeasure::hz);
  m.rms = median(&ToneMeasure::rms);
  m.rightRms = median(&ToneMeasure::rightRms);
  return m;
}

class PulseBackendTest : public PrivateSoundServer {};

TEST_F(PulseBackendTest, OutputsAreTheSinksInServerOrderWithTheDefaultFlagged) {
  PulseBackend backend;
  ASSERT_TRUE(backend.connected());
  EXPECT_EQ(backend.name(), "PulseAudio");
  const std::vector<engine::OutputInfo> outputs = backend.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  const engine::OutputInfo expected[] = {
      {"Virtual Default", "kwelvox_default", true},
      {"Kwelvox Main", "kwelvox_main", false},
      {"Kwelvox Tweeter", "kwelvox_tweeter", false},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(outputs[i].name, expected[i].name) << i;
    EXPECT_EQ(outputs[i].id, expected[i].id) << i;
    EXPECT_EQ(outputs[i].isDefault, expected[i].isDefault) << i;
  }

  // A new default is seen as soon as the server has taken it (PipeWire's session manager
  // applies it a moment after pactl returns).
  ASSERT_EQ(RunProgram({"pactl", "set-default-sink", "kwelvox_tweeter"}), 0);
  std::vector<engine::OutputInfo> after;
  // The lambda leaves its last list in after, so the checks below look at the very list that ended
  // the wait. The size is tested before the index, as a poll may return fewer outputs.
  EXPECT_TRUE(WaitFor(
      [&] {
        after = backend.outputs();
        return after.size() == 3u && after[2].isDefault;
      },
      kPatience));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_FALSE(after[0].isDefault);
  EXPECT_FALSE(after[1].isDefault);
}

TEST_F(PulseBackendTest, PlaybackIsHeardOnItsOwnSinkOnly) {
  struct Case {
    int outputIndex;
    const char* heardOn;
    const char* silentOn;
  };
  // Index 1 is a position in outputs(), and -1 asks for the default output; the two cases cover
  // both ways of choosing a sink.
  for (const Case c : {Case{1, "kwelvox_main", "kwelvox_tweeter"}, Case{-1, "kwelvox_default", "kwelvox_main"}}) {
    SCOPED_TRACE(c.outputIndex);
    const std::string heardFile = Path(std::string("heard-") + c.heardOn);
    const std::string silentFile = Path(std::string("silent-") + c.silentOn);
    const pid_t heard = RecordMonitor(c.heardOn, heardFile);
    const pid_t silent = RecordMonitor(c.silentOn, silentFile);
    // Both recordings must be under way before the port opens, or a short burst on the wrong sink
    // at the start would leave no trace.
    ASSERT_TRUE(WaitFor([&] { return FileBytes(heardFile) > 0 && FileBytes(silentFile) > 0; }, kPatience));

    PulseBackend backend;
    ToneSource tone;
    std::unique_ptr<engine::Port> port = backend.openPlayback({c.outputIndex, kRate, 2400}, tone);
    ASSERT_NE(port, nullptr);
    auto* playback = dynamic_cast<PulsePlaybackPort*>(port.get());
    ASSERT_NE(playback, nullptr);
    EXPECT_EQ(playback->sinkName(), c.heardOn);
    EXPECT_EQ(tone.Rendered(), 0u) << "nothing is rendered before Start";
    std::printf("playback on %s: stream buffer %d of the 2400 frames asked (the sink holds the rest)\n", c.heardOn,
                playback->targetFrames());
    ASSERT_TRUE(port->start());
    // MedianTone looks through 0.6 s, so three quarters of a second are rendered first. The sleep
    // after it gives frames that are rendered but still buffered, 50 ms as asked here, time to
    // reach the recorders before the port closes.
    ASSERT_TRUE(WaitFor([&] { return tone.Rendered() > kRate * 3 / 4; }, kPatience));
    Sleep(100ms);
    port.reset();
    Terminate(heard);
    Terminate(silent);

    ExpectTone(MedianTone(ReadFloats(heardFile)));
    EXPECT_LT(Peak(ReadFloats(silentFile)), 1e-6f);
  }
}

TEST_F(PulseBackendTest, LoopbackDeliversWhatAnotherClientPlaysInPeriodBlocks) {
  const std::string toneFile = Path("tone.raw");
  WriteToneFile(toneFile, 1.0);

  struct Case {
    const char* name;
    engine::CaptureRequest request;
  };
  // 50 frames with a 50 ms playback buffer is what the program asks for by default: shorter
  // than any server delivers.
  for (const Case& c :
       {Case{"480-frame period", {kRate, 480, 480, 0}}, Case{"50-frame period", {kRate, 50, 50, 2400}}}) {
    SCOPED_TRACE(c.name);
    PulseBackend backend;
    KeepingSink sink(4 * kRate);
    std::unique_ptr<engine::Port> port = backend.openLoopback(c.request, sink);
    ASSERT_NE(port, nullptr);
    auto* loopback = dynamic_cast<PulseLoopbackPort*>(port.get());
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(loopback->sourceName(), "kwelvox_default.monitor");
    const int period = loopback->periodFrames();
    // The period is the largest of the frames asked for, 5 ms (240 frames at 48000 Hz) and the
    // fragment the server granted. Asking for 50 with 300 granted gives 300; asking for 480 with
    // the same grant stays at 480.
    EXPECT_EQ(period, std::max({c.request.periodFrames, kRate / 200, loopback->grantedFragmentFrames()}));
    ASSERT_TRUE(port->start());
    // Capture has to be running before the player starts, or the beginning of the one-second tone
    // would be missed.
    ASSERT_TRUE(WaitFor([&] { return sink.Frames() >= kRate / 10; }, kPatience));

    const pid_t player = Spawn({.args = {"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                         "--channels=2", "--latency-msec=100", toneFile}});
    // pacat exits after its file has been played out, and the sleep leaves time for the last
    // fragments to come through the monitor.
    ASSERT_EQ(Wait(player), 0);
    Sleep(200ms);
    // The figures are copied out now because port.reset() below destroys the object loopback
    // points to.
    const PulseLoopbackPort::Stats stats = loopback->getStats();
    const int granted = loopback->grantedFragmentFrames(), bound = loopback->boundFrames();
    port.reset();

    ExpectTone(MedianTone(sink.Samples()));

    std::map<int, int> sizes;
    for (int b : sink.BlockSizes()) ++sizes[b];
    std::string histogram;
    for (const auto& [size, count] : sizes) histogram += std::to_string(size) + "x" + std::to_string(count) + " ";
    std::printf("%s on %s: granted fragment %d frames, blocks (frames x count) %s\n", c.name, ServerKind().c_str(),
                granted, histogram.c_str());
    std::printf("capture backlog max %d frames (bound %d), drained %llu frames, holes %llu frames\n",
                stats.maxBacklogFrames, bound, static_cast<unsigned long long>(stats.drainedFrames),
                static_cast<unsigned long long>(stats.holeFrames));
    // One entry in the map means that blocks of one size only were delivered: a short one, even at
    // the end, would add a second. The wait for frames above makes sure the map is not empty.
    EXPECT_EQ(sizes.size(), 1u) << histogram;
    EXPECT_EQ(sizes.begin()->first, period) << histogram;
    // Nothing here stalls on purpose; a busy machine may still hold the client back once in a
    // while, but the server's ordinary delivery must never turn into steady dropping.
    EXPECT_LT(stats.drainedFrames, static_cast<std::uint64_t>(kRate / 10)) << "the tone was drained, not delivered";
  }
}

TEST_F(PulseBackendTest, LoopbackStopsDeliveringOnceRefused) {
  PulseBackend backend;
  KeepingSink sink(kRate);
  sink.RefuseAfterFirstBlock();
  std::unique_ptr<engine::Port> port = backend.openLoopback({kRate, 480, 480}, sink);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->start());
  ASSERT_TRUE(WaitFor([&] { return sink.Blocks() > 0; }, kPatience));
  // At 480 frames a block this is time for about 20 more blocks, so a port that ignored the
  // refusal would show in the count.
  Sleep(200ms);
  EXPECT_EQ(sink.Blocks(), 1u);
}

TEST_F(PulseBackendTest, AStalledCaptureDrainsItsBacklogBackUnderTheBound) {
  backends::PulseOptions options;
  // Short enough for a report to fall within this test's sleeps; the "last 1 s" in the message
  // checked below comes from this value.
  options.reportEvery = 1s;
  ::testing::internal::CaptureStderr();
  PulseBackend backend(options);
  KeepingSink sink(8 * kRate);
  // The program's defaults: 50-frame blocks asked for, a 50 ms playback buffer.
  constexpr int kBacklog = 2400;
  // After 9600 frames the sink holds delivery up for 300 ms, in which the server gathers about
  // 14400 more. That is far above the bound checked below, so a drain has to follow.
  sink.StallOnce(kRate / 5, 300ms);
  std::unique_ptr<engine::Port> port = backend.openLoopback({kRate, 50, 50, kBacklog}, sink);
  ASSERT_NE(port, nullptr);
  auto* loopback = dynamic_cast<PulseLoopbackPort*>(port.get());
  ASSERT_NE(loopback, nullptr);
  ASSERT_TRUE(port->start());
  ASSERT_TRUE(WaitFor([&] { return sink.Stalled(); }, kPatience));
  const std::uint64_t framesAtStallEnd = sink.Frames();
  const int bound = loopback->boundFrames(), period = loopback->periodFrames();
  // The drain takes a few fragments, and a busy machine can build a fresh backlog of its own at
  // any moment; what must hold is that the backlog comes back under the bound.
  Sleep(1000ms);
  // The result is not used here: the snapshot taken next is checked against the bound below, where
  // a failure shows the number.
  WaitFor([&] { return loopback->getStats().backlogFrames <= bound; }, kPatience);
  const PulseLoopbackPort::Stats stats = loopback->getStats();
  Sleep(1100ms);  // one report
  // Closed before the captured text is taken, so the port can add nothing to stderr afterwards.
  port.reset();
  const std::string said = ::testing::internal::GetCapturedStderr();
  // What was discarded is said, counted, at most once a report interval.
  EXPECT_NE(said.find("kwelvox: in the last 1 s: capture discarded or missed "), std::string::npos) << said;

  std::printf(
      "after a 300 ms stall: backlog max %d frames, now %d frames (bound %d), drained %llu frames, "
      "delivered %llu frames in the second after it\n",
      stats.maxBacklogFrames, stats.backlogFrames, bound, static_cast<unsigned long long>(stats.drainedFrames),
      static_cast<unsigned long long>(sink.Frames() - framesAtStallEnd));
  // The bound is the playback buffer plus two periods: with a period of 240 frames it is 2400 +
  // 480 = 2880 frames, or 60 ms.
  EXPECT_EQ(bound, kBacklog + 2 * period);
  EXPECT_GT(stats.maxBacklogFrames, bound) << "the stall should have built a backlog";
  EXPECT_GT(stats.drainedFrames, 0u);
  EXPECT_LE(stats.backlogFrames, bound);
  EXPECT_GT(sink.Frames(), framesAtStallEnd) << "delivery goes on after the drain";
}

// Searches pactl's long listing as plain text, so the caller passes the property as it is printed
// there. A pactl that fails gives false, just like a stream that is not listed.
bool SinkInputsInclude(const std::string& streamName) {
  std::string inputs;
  return RunProgram({"pactl", "list", "sink-inputs"}, &inputs) == 0 && inputs.find(streamName) != std::string::npos;
}

// Numbers shift when a sink goes: the port keeps to its sink's name, is never moved to the
// default (which is captured) nor to the sink that took its number, and plays again once a sink
// of that name is back.
TEST_F(PulseBackendTest, AnUnloadedSinkSilencesItsPortUntilASinkOfThatNameIsBack) {
  const int module = ModuleOfSink("kwelvox_main");
  ASSERT_GE(module, 0);
  const std::string defaultFile = Path("default"), tweeterFile = Path("tweeter");
  // These are the two sinks the tone must not reach. Their recordings run from before the port
  // opens until after it closes, so they span both the loss and the return.
  const pid_t defaultRecorder = RecordMonitor("kwelvox_default", defaultFile);
  const pid_t tweeterRecorder = RecordMonitor("kwelvox_tweeter", tweeterFile);
  ASSERT_TRUE(WaitFor([&] { return FileBytes(defaultFile) > 0 && FileBytes(tweeterFile) > 0; }, kPatience));

  PulseBackend backend;
  ToneSource tone;
  std::unique_ptr<engine::Port> port = backend.openPlayback({1, kRate, 2400}, tone);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->start());
  ASSERT_TRUE(WaitFor([&] { return tone.Rendered() > kRate / 5; }, kPatience));

  ASSERT_EQ(RunProgram({"pactl", "unload-module", std::to_string(module)}), 0);
  ASSERT_TRUE(WaitFor([&] { return !port->present(); }, kPatience));
  EXPECT_TRUE(dynamic_cast<PulsePlaybackPort*>(port.get())->getStats().lost);
  const std::uint64_t renderedAtLoss = tone.Rendered();
  // Long enough for a port that kept rendering to add some 14400 frames to the count.
  Sleep(300ms);
  EXPECT_EQ(tone.Rendered(), renderedAtLoss) << "a port without its sink renders nothing";
  // A stream the server had moved would still be listed under its media name, only on another
  // sink.
  EXPECT_FALSE(SinkInputsInclude("media.name = \"" + std::string(backends::kDefaultPlaybackName) + "\""))
      << "the stream was moved instead of ended";
  const std::vector<engine::OutputInfo> shifted = backend.outputs();
  ASSERT_EQ(shifted.size(), 2u);
  EXPECT_EQ(shifted[1].id, "kwelvox_tweeter") << "the tweeter now has the main sink's number";

  LoadSink("kwelvox_main", "Kwelvox Main");
  const auto replugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return port->present(); }, kPatience)) << "never reopened on the sink that came back";
  const auto back = std::chrono::steady_clock::now() - replugged;
  const std::string mainFile = Path("main");
  // A recorder for this sink can only be started now, since the monitor went away together with
  // the old sink.
  const pid_t mainRecorder = RecordMonitor("kwelvox_main", mainFile);
  // One full second is more than the measurement below needs: it starts 0.1 s in and takes 0.25 s.
  ASSERT_TRUE(WaitFor([&] { return FileBytes(mainFile) > static_cast<long>(kRate * kFrameBytesForTest); }, kPatience));
  port.reset();
  Terminate(mainRecorder);
  Terminate(defaultRecorder);
  Terminate(tweeterRecorder);

  std::printf("playing again %lld ms after the sink came back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
  ExpectTone(MeasureTone(ReadFloats(mainFile), kRate / 10, kRate / 4));
  EXPECT_LT(Peak(ReadFloats(defaultFile)), 1e-6f) << "our tone reached the default output";
  EXPECT_LT(Peak(ReadFloats(tweeterFile)), 1e-6f) << "our tone reached the sink that took the number";
}

// An output asked for by a sink name the server does not list yet plays on that sink once it
// is loaded, and says so through the backend's message sink.
TEST_F(PulseBackendTest, AnOutputNamedForASinkNotThereYetPlaysOnItOnceItIsLoaded) {
  // The callback may run while the test reads the list, hence the mutex. Both are declared before
  // the backend and so outlive it, which keeps a message sent during its shutdown from touching
  // destroyed objects.
  std::mutex saidMutex;
  std::vector<std::string> said;
  backends::PulseOptions options;
  options.messages = [&](const std::string& line) {
    std::lock_guard lock(saidMutex);
    said.push_back(line);
  };
  PulseBackend backend(options);
  ToneSource tone;
  // Here -2 is neither a position in the list nor the -1 that asks for the default, so the sink is
  // found by outputId alone.
  engine::PlaybackRequest request{-2, kRate, 2400};
  request.outputId = "kwelvox_late";
  std::unique_ptr<engine::Port> port = backend.openPlayback(request, tone);
  ASSERT_NE(port, nullptr);
  // Starting succeeds without the sink: the port is running but not present, and waits for the
  // name to appear.
  ASSERT_TRUE(port->start());
  EXPECT_FALSE(port->present());
  Sleep(300ms);
  EXPECT_EQ(tone.Rendered(), 0u) << "a port without its sink renders nothing";

  LoadSink("kwelvox_late", "Late Output");
  ASSERT_TRUE(WaitFor([&] { return port->present(); }, kPatience));
  const std::string lateFile = Path("late");
  const pid_t recorder = RecordMonitor("kwelvox_late", lateFile);
  ASSERT_TRUE(WaitFor([&] { return FileBytes(lateFile) > static_cast<long>(kRate * kFrameBytesForTest); }, kPatience));
  port.reset();
  Terminate(recorder);
  ExpectTone(MedianTone(ReadFloats(lateFile)));

  // Declared last, so the lock is released before the backend is destroyed and a late message
  // cannot block on it.
  std::lock_guard lock(saidMutex);
  for (const char* line : {"output kwelvox_late is not there: it plays once it appears",
                           "output kwelvox_late \"Late Output\" opened"})
    EXPECT_NE(std::find(said.begin(), said.end(), line), said.end()) << line;
}

// A tone played on one output while the default output is captured, both running.
struct PlayingAndCapturing {
  // The ports use the tone and the sink by reference. Members are destroyed in reverse order, so
  // declaring these two first keeps them alive until both ports are gone.
  ToneSource tone;
  KeepingSink sink{2 * kRate};
  std::unique_ptr<engine::Port> playback, capture;

  // A failed ASSERT leaves only this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end
  // the test as well. When it returns normally, frames have already moved in both directions.
  void Start(PulseBackend& backend, int outputIndex) {
    playback = backend.openPlayback({outputIndex, kRate, 2400}, tone);
    capture = backend.openLoopback({kRate, 480, 480}, sink);
    ASSERT_NE(playback, nullptr);
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(playback->start());
    ASSERT_TRUE(capture->start());
    ASSERT_TRUE(WaitFor([&] { return tone.Rendered() > 0 && sink.Frames() > 0; }, kPatience));
  }
};

TEST_F(PulseBackendTest, AServerThatGoesAwaySilencesEverythingWithoutHanging) {
  PulseBackend backend;
  PlayingAndCapturing ports;
  ASSERT_NO_FATAL_FAILURE(ports.Start(backend, 1));
  auto& [tone, sink, playback, capture] = ports;

  StopServer();
  ASSERT_TRUE(WaitFor([&] { return !backend.connected(); }, kPatience));
  ASSERT_TRUE(WaitFor([&] { return !playback->present() && !capture->present(); }, kPatience));
  EXPECT_TRUE(dynamic_cast<PulsePlaybackPort*>(playback.get())->getStats().lost);
  EXPECT_TRUE(dynamic_cast<PulseLoopbackPort*>(capture.get())->getStats().lost);
  EXPECT_TRUE(backend.outputs().empty());
  // outputs() is empty now, so number 1 names no sink, and playback is refused instead of left
  // waiting.
  EXPECT_EQ(backend.openPlayback({1, kRate, 2400}, tone), nullptr);
  // A capture asked for now waits for the server, as the one there is does.
  const auto waiting = backend.openLoopback({kRate, 480, 480}, sink);
  ASSERT_NE(waiting, nullptr);
  EXPECT_FALSE(waiting->present());
  // Retrying in the background holds up neither the ports' owner nor their end (a hang here
  // ends at the test's alarm).
  Sleep(1000ms);
  playback.reset();
  capture.reset();
}

TEST_F(PulseBackendTest, AfterTheServerRestartsEveryPortIsBackOnItsOwnSink) {
  PulseBackend backend;
  PlayingAndCapturing ports;
  ASSERT_NO_FATAL_FAILURE(ports.Start(backend, 2));
  auto& [tone, sink, playback, capture] = ports;

  // Three times are taken to separate how long the script needed for the restart from how long the
  // ports then needed to recover.
  const auto restart = std::chrono::steady_clock::now();
  RestartServer();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return playback->present() && capture->present() && backend.connected(); }, kPatience));
  const auto back = std::chrono::steady_clock::now();
  // Counted only after both ports are back, so growth beyond these numbers proves that sound flows
  // through the new server.
  const std::uint64_t rendered = tone.Rendered(), captured = sink.Frames();
  const std::string tweeterFile = Path("tweeter"), mainFile = Path("main");
  const pid_t tweeterRecorder = RecordMonitor("kwelvox_tweeter", tweeterFile);
  const pid_t mainRecorder = RecordMonitor("kwelvox_main", mainFile);
  ASSERT_TRUE(WaitFor([&] { return FileBytes(tweeterFile) > static_cast<long>(kRate * kFrameBytesForTest); }, kPatience));
  EXPECT_GT(tone.Rendered(), rendered);
  EXPECT_GT(sink.Frames(), captured) << "capture did not resume";
  EXPECT_EQ(dynamic_cast<PulseLoopbackPort*>(capture.get())->sourceName(), "kwelvox_default.monitor");
  playback.reset();
  capture.reset();
  Terminate(tweeterRecorder);
  Terminate(mainRecorder);

  const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("%s restarted in %lld ms; playing and capturing again %lld ms after it was up\n", ServerKind().c_str(),
              ms(restarted - restart), ms(back - restarted));
  // Median of windows: the recorders connecting to the fresh server can glitch one of them.
  ExpectTone(MedianTone(ReadFloats(tweeterFile)));
  EXPECT_LT(Peak(ReadFloats(mainFile)), 1e-6f) << "after the restart the tone went to another sink";
}

// Capture moves with the default output, except onto a sink one of our outputs plays on: there
// it would capture our own playback, so it waits until the default is somewhere safe.
TEST_F(PulseBackendTest, CaptureFollowsTheDefaultOutputButNeverOntoOneOfOurs) {
  PulseBackend backend;
  ToneSource tone;
  KeepingSink sink(kRate);
  std::unique_ptr<engine::Port> playback = backend.openPlayback({1, kRate, 2400}, tone);  // kwelvox_main
  std::unique_ptr<engine::Port> capture = backend.openLoopback({kRate, 480, 480}, sink);
  ASSERT_NE(playback, nullptr);
  ASSERT_NE(capture, nullptr);
  auto* loopback = dynamic_cast<PulseLoopbackPort*>(capture.get());
  ASSERT_TRUE(playback->start());
  ASSERT_TRUE(capture->start());
  EXPECT_EQ(loopback->sourceName(), "kwelvox_default.monitor");

  SetDefaultSink("kwelvox_tweeter");
  EXPECT_TRUE(WaitFor([&] { return loopback->sourceName() == "kwelvox_tweeter.monitor"; }, kPatience))
      << loopback->sourceName();
  const std::uint64_t onTweeter = sink.Frames();
  EXPECT_TRUE(WaitFor([&] { return sink.Frames() > onTweeter + kRate / 10; }, kPatience)) << "nothing captured there";

  SetDefaultSink("kwelvox_main");
  ASSERT_TRUE(WaitFor([&] { return !capture->present(); }, kPatience)) << "capture went onto our own output";
  EXPECT_EQ(loopback->sourceName(), "");
  // Blocks already on their way may still arrive after the port lost its source, so the count is
  // taken only after this pause. Half a second of real capture would then add about 24000 frames.
  Sleep(200ms);
  const std::uint64_t waiting = sink.Frames();
  Sleep(500ms);
  EXPECT_EQ(sink.Frames(), waiting) << "something was captured while the default was our own output";
  EXPECT_TRUE(playback->present()) << "the output itself plays on";

  SetDefaultSink("kwelvox_default");
  EXPECT_TRUE(WaitFor([&] { return loopback->sourceName() == "kwelvox_default.monitor"; }, kPatience));
  // The count taken during the wait still serves as the base, because nothing was added to it
  // since; 100 ms of new frames show that capture runs again.
  EXPECT_TRUE(WaitFor([&] { return sink.Frames() > waiting + kRate / 10; }, kPatience)) << "capture did not resume";
  playback.reset();
  capture.reset();
}

// A listening socket that never accepts: a server that hangs before it says hello.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, and at most the field's size less one is copied: std::string::copy writes no
    // terminator, so the last zero byte has to be there already.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ::unlink(path.c_str());
    // The kernel completes connections into the queue of a listening socket without an accept. A
    // client therefore connects at once and then waits for a reply that does not come.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 4) == 0;
  }
  // Closing a Unix socket leaves its name in the file system, so the name is removed separately.
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// A plain TEST without the fixture: it needs no sound programs, and the alarm of SetUp does not
// cover it.
TEST(PulseBackendWithoutServer, OffersNothingAndOpensNothingWithinTheConnectTimeout) {
  const std::string silentPath = "/tmp/kwelvox-silent-" + std::to_string(::getpid());
  SilentSocket silent(silentPath);
  ASSERT_TRUE(silent.ok());
  // The two addresses fail in different ways. The first has no socket, so connecting fails
  // outright; the second accepts the connection but stays silent, so only connectTimeout can end
  // the wait.
  for (const std::string& server : {std::string("unix:/nonexistent/kwelvox/native"), "unix:" + silentPath}) {
    SCOPED_TRACE(server);
    // Taken before the backend is built, so the printed time covers the attempt to connect as well
    // as the calls after it.
    const auto begin = std::chrono::steady_clock::now();
    backends::PulseOptions options;
    options.server = server;
    options.connectTimeout = 1000ms;
    PulseBackend backend(options);
    ToneSource tone;
    KeepingSink sink(1);
    EXPECT_FALSE(backend.connected());
    EXPECT_TRUE(backend.outputs().empty());
    EXPECT_EQ(backend.openPlayback({-1, kRate, 2400}, tone), nullptr);
    EXPECT_EQ(backend.openPlayback({0, kRate, 2400}, tone), nullptr);
    const auto waiting = backend.openLoopback({kRate, 480, 480}, sink);  // captures once a server is there
    ASSERT_NE(waiting, nullptr);
    EXPECT_FALSE(waiting->present());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("no server at %s: gave up after %lld ms\n", server.c_str(), static_cast<long long>(took.count()));
  }
}

}  // namespace
}  // namespace kwelvox::test
