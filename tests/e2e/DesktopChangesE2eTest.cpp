// What the real program does while the desktop changes under it: the sound server restarting,
// or coming up only after the program, a device unplugged and plugged again (the numbers after
// it shifting meanwhile), a named device plugged in after the start, and the default output
// moving, to another device and onto one of Kwelvox's own.

#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "KwelvoxOnDesktop.h"
#include "MonitorRecorder.h"
#include "support/Signals.h"

namespace kwelvox::test {
namespace {

using test::Db;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr float kToneLevel = 0.25f;

// Waits until the last half second recorded carries `hz` within 3 dB of the level played.
bool Hears(const MonitorRecorder& recorder, double hz, std::chrono::seconds timeout) {
  return WaitFor(
      [&] {
        const std::size_t frames = recorder.Frames();
        if (frames < MonitorRecorder::kRate / 2) return false;
        return LevelDb(recorder.Samples(frames - MonitorRecorder::kRate / 2), hz, kToneLevel) > -3.0;
      },
      timeout);
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// When the recorder's first frame was played, in ms after `start`.
long long RecordedFromMs(const MonitorRecorder& recorder, Clock::time_point start) {
  return static_cast<long long>(
      1000 * (recorder.TimeOf(0) - std::chrono::duration<double>(start.time_since_epoch()).count()));
}

// When sound first reached the recorder, in ms after `start`; -1 when it never did.
long long FirstSoundMs(const MonitorRecorder& recorder, Clock::time_point start) {
  const std::vector<float> samples = recorder.Samples();
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    if (std::abs(samples[i]) > 0.01f) {
      const double at = recorder.TimeOf(double(i / 2)) - std::chrono::duration<double>(start.time_since_epoch()).count();
      return static_cast<long long>(1000 * at);
    }
  }
  return -1;
}

void ExpectSaid(const std::string& output, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
}

// Main channel on: the main device carries the whole signal, the second the highs only.
void ExpectRouting(const std::vector<float>& main, const std::vector<float>& tweeter) {
  const double m110 = LevelDb(main, 110, kToneLevel), t110 = LevelDb(tweeter, 110, kToneLevel),
               t4000 = LevelDb(tweeter, 4000, kToneLevel);
  std::printf("  main 110 Hz %.1f dB; second 4000 Hz %.1f dB, 110 Hz %.1f dB\n", m110, t4000, t110);
  EXPECT_GT(m110, -6.0);
  EXPECT_GT(t4000, -3.0);
  EXPECT_GE(t4000 - t110, 30.0) << "the second device got the main device's sound";
}

TEST_F(KwelvoxOnDesktop, AfterTheServerRestartsSoundIsBackOnTheSameDevicesWithTheSwitchesAsTheyWere) {
  PlayIntoDefault(Tones({110, 4000}, kToneLevel, 60), "tones");
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  Toggle(*window, Switch::MainChannel);
  {
    MonitorRecorder main(std::string(kMainSink) + ".monitor");
    ASSERT_TRUE(main.Start());
    ASSERT_TRUE(Hears(main, 110, 20s)) << ProgramOutput();
  }

  const Clock::time_point restart = Clock::now();
  RestartServer();
  const long long restartMs = MsSince(restart);
  const Clock::time_point up = Clock::now();
  PlayIntoDefault(Tones({110, 4000}, kToneLevel, 60), "tones-again");  // the old player went with the server
  MonitorRecorder main(std::string(kMainSink) + ".monitor");
  MonitorRecorder tweeter(std::string(kTweeterSink) + ".monitor");
  ASSERT_TRUE(main.Start());
  ASSERT_TRUE(tweeter.Start());
  const bool back = Hears(main, 110, 20s) && Hears(tweeter, 4000, 20s);
  std::printf("%s restarted in %lld ms; sound on the main device %lld ms and on the second %lld ms after it was up\n",
              ServerKind().c_str(), restartMs, FirstSoundMs(main, up), FirstSoundMs(tweeter, up));
  ASSERT_TRUE(back) << ProgramOutput();
  ExpectRouting(NextSecond(main), NextSecond(tweeter));
  ExpectSaid(ProgramOutput(), {"kwelvox: lost the sound server", "kwelvox: the sound server is back",
                               "kwelvox: output 2 kwelvox_main \"Kwelvox Main\" is back: playing on it again",
                               "kwelvox: output 3 kwelvox_tweeter \"Kwelvox Tweeter\" is back: playing on it again"});
}

// The main device is unplugged: the tweeter takes its number, yet its sound never goes there,
// and when the main device is plugged in again its sound is back on it.
TEST_F(KwelvoxOnDesktop, AnUnpluggedDeviceFallsSilentAndPlaysAgainWhenItIsBack) {
  PlayIntoDefault(Tones({110, 4000}, kToneLevel, 60), "tones");
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  Toggle(*window, Switch::MainChannel);
  MonitorRecorder tweeter(std::string(kTweeterSink) + ".monitor");
  ASSERT_TRUE(tweeter.Start());
  {
    MonitorRecorder main(std::string(kMainSink) + ".monitor");
    ASSERT_TRUE(main.Start());
    ASSERT_TRUE(Hears(main, 110, 20s)) << ProgramOutput();
  }

  const int module = ModuleOfSink(kMainSink);
  ASSERT_GE(module, 0);
  ASSERT_EQ(RunProgram({"pactl", "unload-module", std::to_string(module)}), 0);
  ASSERT_TRUE(WaitFor([&] { return ProgramOutput().find("kwelvox_main \"Kwelvox Main\" is gone") != std::string::npos; },
                      20s))
      << ProgramOutput();
  std::printf("main device unplugged:\n");
  const std::vector<float> alone = NextSecond(tweeter);
  const double t110 = LevelDb(alone, 110, kToneLevel), t4000 = LevelDb(alone, 4000, kToneLevel);
  std::printf("  second 4000 Hz %.1f dB, 110 Hz %.1f dB\n", t4000, t110);
  EXPECT_GT(t4000, -3.0) << "the second device stopped too";
  EXPECT_GE(t4000 - t110, 30.0) << "the main device's sound moved to the second";

  LoadSink(kMainSink, "Kwelvox Main");
  const Clock::time_point replugged = Clock::now();
  MonitorRecorder main(std::string(kMainSink) + ".monitor");
  ASSERT_TRUE(main.Start());
  ASSERT_TRUE(Hears(main, 110, 20s)) << ProgramOutput();
  // A fresh sink's monitor can take its time to deliver to the recorder: both are said.
  std::printf("main device plugged in again: sound on it %lld ms later, the monitor recorded from %lld ms\n",
              FirstSoundMs(main, replugged), RecordedFromMs(main, replugged));
  ExpectRouting(NextSecond(main), NextSecond(tweeter));
  ExpectSaid(ProgramOutput(), {"kwelvox: output 2 kwelvox_main \"Kwelvox Main\" is back: playing on it again"});
}

// Capture follows the default output to another device; onto one of Kwelvox's own it does not
// (playing what it captures there would loop), and it resumes once the default is elsewhere.
TEST_F(KwelvoxOnDesktop, CaptureFollowsTheDefaultOutputButNeverLoops) {
  constexpr const char* kOtherSink = "kwelvox_other";
  LoadSink(kOtherSink, "Other Output");
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  MonitorRecorder tweeter(std::string(kTweeterSink) + ".monitor");
  ASSERT_TRUE(tweeter.Start());

  SetDefaultSink(kOtherSink);
  PlayInto(kOtherSink, Tones({4000}, kToneLevel, 60), "other");
  const Clock::time_point moved = Clock::now();
  ASSERT_TRUE(Hears(tweeter, 4000, 20s)) << "capture did not follow the default output\n" << ProgramOutput();
  std::printf("default moved to another device: heard from there %lld ms later\n", MsSince(moved));

  // Onto the tweeter's own sink: a tone played there must not come round again. (The server may
  // move the other player's stream along with the default; that is its doing, at 4000 Hz.)
  SetDefaultSink(kTweeterSink);
  ASSERT_TRUE(WaitFor([&] { return ProgramOutput().find("not capturing kwelvox_tweeter") != std::string::npos; }, 20s))
      << ProgramOutput();
  Sleep(500ms);  // what was already queued plays out
  const std::size_t from = tweeter.Frames();
  PlayInto(kTweeterSink, Tones({3000}, kToneLevel, 4), "onto-tweeter");
  Sleep(4000ms);
  const std::vector<float> guarded = tweeter.Samples(from);
  const std::size_t second = MonitorRecorder::kRate;
  const std::vector<float> last(guarded.end() - std::min(guarded.size(), 2 * second), guarded.end());
  const double lastDb = LevelDb(last, 3000, kToneLevel);
  std::printf("default on our own tweeter: 3000 Hz played into it at %.1f dBFS is at %+.1f dB after 3 s, peak %.1f dBFS\n",
              Db(kToneLevel), lastDb, Db(Peak(guarded)));
  EXPECT_LT(lastDb, 1.0) << "it looped";
  EXPECT_LT(Peak(guarded), 0.9f) << "it looped";

  SetDefaultSink(kOtherSink);
  const Clock::time_point safe = Clock::now();
  ASSERT_TRUE(Hears(tweeter, 4000, 20s)) << "capture did not resume\n" << ProgramOutput();
  std::printf("default somewhere safe again: capture back %lld ms later\n", MsSince(safe));
  ExpectSaid(ProgramOutput(), {"kwelvox: the default output is now kwelvox_other \"Other Output\"",
                               "kwelvox: capturing what kwelvox_other \"Other Output\" plays"});
}

// Started before the sound server, as a login start may be: the window opens at once, and once
// the server is there the outputs are chosen and sound plays, the switch clicked meanwhile on.
TEST_F(KwelvoxOnDesktop, StartedBeforeTheServerItRoutesOnceTheServerIsUp) {
  PauseServer();
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  ASSERT_TRUE(WaitFor([&] { return ProgramOutput().find("kwelvox: waiting for the sound server") != std::string::npos; },
                      20s))
      << ProgramOutput();
  Toggle(*window, Switch::MainChannel);
  Sleep(3000ms);

  ResumeServer();
  const Clock::time_point up = Clock::now();
  PlayIntoDefault(Tones({110, 4000}, kToneLevel, 60), "tones");
  MonitorRecorder main(std::string(kMainSink) + ".monitor");
  MonitorRecorder tweeter(std::string(kTweeterSink) + ".monitor");
  ASSERT_TRUE(main.Start());
  ASSERT_TRUE(tweeter.Start());
  const bool routing = Hears(main, 110, 20s) && Hears(tweeter, 4000, 20s);
  std::printf("%s up after the program: sound on the main device %lld ms and on the second %lld ms after it was up\n",
              ServerKind().c_str(), FirstSoundMs(main, up), FirstSoundMs(tweeter, up));
  ASSERT_TRUE(routing) << ProgramOutput();
  ExpectRouting(NextSecond(main), NextSecond(tweeter));
  ExpectSaid(ProgramOutput(), {"kwelvox: connected to ", "kwelvox: output 2 kwelvox_main \"Kwelvox Main\" opened",
                               "kwelvox: output 3 kwelvox_tweeter \"Kwelvox Tweeter\" opened"});
}

// The second device is named in the settings but not plugged in at the start (a USB speaker
// switched on later): it waits, and plays the highs once a device of that name appears.
TEST_F(KwelvoxOnDesktop, ANamedDevicePluggedInAfterTheStartPlaysOnceItIsThere) {
  constexpr const char* kLateSink = "kwelvox_late";
  PlayIntoDefault(Tones({110, 4000}, kToneLevel, 60), "tones");
  StartKwelvox(std::string(kRoutingConfig) + "tweeter_name=" + kLateSink + "\n");
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  Toggle(*window, Switch::MainChannel);
  ASSERT_TRUE(WaitFor([&] { return ProgramOutput().find("output kwelvox_late is not there") != std::string::npos; },
                      20s))
      << ProgramOutput();
  Sleep(3000ms);

  LoadSink(kLateSink, "Late Tweeter");
  const Clock::time_point plugged = Clock::now();
  MonitorRecorder late(std::string(kLateSink) + ".monitor");
  MonitorRecorder main(std::string(kMainSink) + ".monitor");
  ASSERT_TRUE(late.Start());
  ASSERT_TRUE(main.Start());
  ASSERT_TRUE(Hears(late, 4000, 20s)) << ProgramOutput();
  std::printf("named device plugged in after the start: sound on it %lld ms later, the monitor recorded from %lld ms\n",
              FirstSoundMs(late, plugged), RecordedFromMs(late, plugged));
  ASSERT_TRUE(Hears(main, 110, 20s)) << ProgramOutput();
  ExpectRouting(NextSecond(main), NextSecond(late));
  ExpectSaid(ProgramOutput(), {"kwelvox: out2: the sound server has no device named \"kwelvox_late\" (tweeter_name) now",
                               "kwelvox: output kwelvox_late \"Late Tweeter\" opened"});
}

// The program's resident memory, kB; -1 once it is gone.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Processes that only spin, for as long as the object lives: a machine as busy as a build makes it.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Unplugging and plugging the second device again and again, on a machine kept busy, costs no
// memory. (Seen once on a loaded machine: about 140 kB more resident memory a replug.) The
// address sanitizer's quarantine, which holds freed memory back on purpose, is turned off for
// the program, so what it frees is used again as in a release build.
TEST_F(KwelvoxOnDesktop, ReplugsOnABusyMachineLeaveTheMemoryFlat) {
  extraEnv_ = {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
  PlayIntoDefault(Tones({110, 4000}, kToneLevel, 240), "tones");
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  Toggle(*window, Switch::MainChannel);
  // Each replug is said: silent when the sink goes (gone, or its stream lost first), back when
  // it is there again.
  const std::string silent = "Kwelvox Tweeter\" is", back = "Kwelvox Tweeter\" is back";
  const auto count = [this](const std::string& line) {
    const std::string output = ProgramOutput();
    std::size_t n = 0;
    for (std::size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++n;
    return n;
  };
  const auto replug = [&] {
    const int module = ModuleOfSink(kTweeterSink);
    ASSERT_GE(module, 0);
    const std::size_t saidBefore = count(silent) - count(back);
    ASSERT_EQ(RunProgram({"pactl", "unload-module", std::to_string(module)}), 0);
    ASSERT_TRUE(WaitFor([&] { return count(silent) - count(back) > saidBefore; }, 20s)) << ProgramOutput();
    const std::size_t backBefore = count(back);
    LoadSink(kTweeterSink, "Kwelvox Tweeter");
    ASSERT_TRUE(WaitFor([&] { return count(back) > backBefore; }, 20s)) << ProgramOutput();
  };
  BusyLoops busy(4);
  // The allocator and the server's client library settle over the first replugs (natively on
  // PipeWire, over about twenty); a leak keeps growing after that.
  constexpr std::size_t kWarmUp = 20, kMeasured = 40;
  for (std::size_t cycle = 0; cycle < kWarmUp; ++cycle) ASSERT_NO_FATAL_FAILURE(replug());
  const long before = ResidentKb(kwelvox_);
  for (std::size_t cycle = 0; cycle < kMeasured; ++cycle) ASSERT_NO_FATAL_FAILURE(replug());
  const long after = ResidentKb(kwelvox_);
  std::printf("%s: resident memory %ld kB after %zu replugs, %ld kB after %zu more on a busy machine (%+.1f kB a replug)\n",
              ServerKind().c_str(), before, kWarmUp, after, kMeasured, double(after - before) / kMeasured);
  ASSERT_GT(before, 0);
  // 25 kB a replug at most: the fault grew by 140; the allocator's own settling is well under it.
  EXPECT_LT(after - before, long(25 * kMeasured));
}

}  // namespace
}  // namespace kwelvox::test
