// kwelvox-cli render end to end: the real program in a temporary directory with its cfg.ini,
// a generated input, and the written files measured.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Signals.h"
#include "support/TempWorkDir.h"

namespace kwelvox {
namespace {

using test::Db;
using test::ToneAmplitude;

struct Audio {
  int rate = 0, channels = 0;
  std::vector<float> samples;  // interleaved
  size_t Frames() const { return channels ? samples.size() / channels : 0; }
};

std::vector<float> Tones(int rate, int channels, double seconds, const std::vector<double>& tones, double amplitude) {
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<float> data(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    double v = 0;
    for (double hz : tones) v += amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
    for (int c = 0; c < channels; ++c) data[i * channels + c] = static_cast<float>(v);
  }
  return data;
}

void WriteFloatWav(const std::string& path, int rate, int channels, const std::vector<float>& data) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size() / channels));
  sf_close(f);
}

void WriteTones(const std::string& path, int rate, int channels, double seconds, std::vector<double> tones,
                double amplitude) {
  WriteFloatWav(path, rate, channels, Tones(rate, channels, seconds, tones, amplitude));
}

// A silent 16-bit stereo WAV at 48 kHz of any length, made in no time: a header, then a hole
// the file system fills with zeros on reading.
void WriteLongSilence(const std::string& path, int seconds) {
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(seconds) * 48000u * 4u;
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const std::string header = "RIFF" + u32(36 + dataBytes) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(48000) +
                             u32(48000 * 4) + u16(4) + u16(16) + "data" + u32(dataBytes);
  std::ofstream(path, std::ios::binary) << header;
  std::filesystem::resize_file(path, header.size() + dataBytes);
}

// The entries of a folder, hidden ones included.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

Audio Read(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Audio a;
  if (!f) return a;
  a.rate = info.samplerate;
  a.channels = info.channels;
  a.samples.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, a.samples.data(), info.frames);
  sf_close(f);
  return a;
}

struct CliRun {
  int code;
  std::string err;
};

// `args` split at spaces (no test argument holds one).
CliRun Render(const std::string& args) {
  test::ChildLaunch launch;
  launch.args = {KWELVOX_CLI_PATH, "render"};
  std::istringstream words(args);
  for (std::string w; words >> w;) launch.args.push_back(w);
  const test::ChildResult r = test::Run(launch);
  return {r.exitCode, r.err};
}

constexpr size_t kSettle = 9600;  // frames: past the shifters' latency and the stream's fill

class RenderCli : public test::TempWorkDir {};

TEST_F(RenderCli, EachFxSwitchAloneGivesItsHarmonicOfA100HzSine) {
  WriteFile("cfg.ini", "[config]\ndevice=1\npass1=200\npass2=200\n");
  WriteTones("sine.wav", 48000, 2, 2.0, {100}, 0.5);
  const std::pair<const char*, double> cases[] = {{"fx1", 200}, {"fx2", 300}};
  for (auto [on, hz] : cases) {
    SCOPED_TRACE(on);
    ASSERT_EQ(Render("sine.wav out --on " + std::string(on)).code, 0);
    const Audio out = Read("out/out1.wav");
    EXPECT_EQ(out.rate, 48000);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.Frames(), 96000u);  // as long as the input
    const double target = ToneAmplitude(out.samples, hz, kSettle);
    EXPECT_GT(target, 0.3);
    EXPECT_LT(Db(ToneAmplitude(out.samples, 100, kSettle) / target), -40);
    EXPECT_FALSE(std::filesystem::exists("out/out2.wav"));
  }
}

// A kick drum 0.25 s into the file (a sine gliding from 110 to 50 Hz, a 1 ms attack, a 150 ms
// decay): with align=1 it reaches the main device through each channel at the same moment (its
// envelope first within 30 dB of its peak); with align=0 the main channel is as quick as it
// ever was and the harmonics come after it by their shifter's latency.
TEST_F(RenderCli, AlignLinesTheHarmonicsUpWithTheirBass) {
  constexpr int kRate = 48000;
  WriteFloatWav("note.wav", kRate, 2, test::Kick(kRate / 4, kRate * 5 / 4));
  for (int align : {0, 1}) {
    SCOPED_TRACE(align);
    WriteFile("cfg.ini", "[config]\ndevice=1\npass1=200\npass2=200\nalign=" + std::to_string(align) + "\n");
    std::map<std::string, double> onsetMs, halfMs, saidMs;
    for (const char* channel : {"main", "fx1", "fx2"}) {
      const CliRun run = Render(std::string("note.wav out --on ") + channel);
      ASSERT_EQ(run.code, 0);
      // "latency of the chains, frames: main 0 (0.0 ms), fx1 1338 (27.9 ms), ...": what check says too.
      const std::size_t at = run.err.find(std::string(" ") + channel + " ", run.err.find("latency of the chains"));
      ASSERT_NE(at, std::string::npos) << run.err;
      saidMs[channel] = std::stod(run.err.substr(run.err.find('(', at) + 1));
      const std::vector<float> out = Read("out/out1.wav").samples;
      const std::vector<double> envelope = test::EnvelopeDb(out);
      onsetMs[channel] = 1000.0 * (test::FirstWithinDb(envelope, 30.0) - kRate / 4) / kRate;
      halfMs[channel] = 1000.0 * (test::FirstWithinDb(envelope, 6.0) - kRate / 4) / kRate;
    }
    std::printf("align=%d: onsets (-30 dB) after the input's, main %.1f ms, fx1 %.1f ms, fx2 %.1f ms; "
                "-6 dB at %.1f, %.1f, %.1f ms\n",
                align, onsetMs["main"], onsetMs["fx1"], onsetMs["fx2"], halfMs["main"], halfMs["fx1"], halfMs["fx2"]);
    // What the channels' latencies are said to be is what they are (the main channel's own
    // delay, the device's and the stream's, is common to all).
    for (const char* fx : {"fx1", "fx2"})
      EXPECT_NEAR(onsetMs[fx] - onsetMs["main"], saidMs[fx] - saidMs["main"], 0.5) << fx;
    if (align == 1) {
      EXPECT_NEAR(onsetMs["fx1"], onsetMs["main"], 2.0);
      EXPECT_NEAR(onsetMs["fx2"], onsetMs["main"], 2.0);
    } else {
      EXPECT_LT(onsetMs["main"], 15.0) << "the main channel waits for nothing";
      // The harmonics wait for their shifters only: more than 25 ms, at most 2048 frames.
      EXPECT_GT(onsetMs["fx2"], onsetMs["main"] + 25.0);
      EXPECT_LT(onsetMs["fx2"], onsetMs["main"] + 2048.0 / 48.0);
    }
  }
}

TEST_F(RenderCli, CrossoverSplitsTheTwoDevices) {
  WriteFile("cfg.ini", "[config]\ndevice=1\ntweeter=2\nxover=1000\n");
  WriteTones("tones.wav", 48000, 2, 1.0, {110, 4000}, 0.3);
  ASSERT_EQ(Render("tones.wav out --on main").code, 0);
  const Audio main = Read("out/out1.wav"), second = Read("out/out2.wav");
  const double high = ToneAmplitude(second.samples, 4000, kSettle);
  EXPECT_NEAR(high, 0.3, 0.03);
  EXPECT_LT(Db(ToneAmplitude(second.samples, 110, kSettle) / high), -30);
  EXPECT_NEAR(ToneAmplitude(main.samples, 110, kSettle), 0.3, 0.02);
  EXPECT_NEAR(ToneAmplitude(main.samples, 4000, kSettle), 0.3, 0.02);
}

// The closing words give the chains' latency as check does, one figure for both; the files are
// float WAV with the 18-byte format chunk and a fact chunk, which other tools read without a
// warning.
TEST_F(RenderCli, SaysTheLatencyCheckSaysAndWritesAHeaderOtherToolsRead) {
  WriteFile("cfg.ini", "[config]\ndevice=1\npass1=200\npass2=200\n");
  WriteTones("tone.wav", 48000, 2, 0.2, {100}, 0.1);
  const CliRun r = Render("tone.wav out");
  ASSERT_EQ(r.code, 0);
  test::ChildLaunch check;
  check.args = {KWELVOX_CLI_PATH, "check"};
  const test::ChildResult checked = test::Run(check);
  const auto latencyLine = [](const std::string& text) {
    const std::size_t at = text.find("latency of the chains");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_NE(latencyLine(r.err), "") << r.err;
  EXPECT_EQ(latencyLine(r.err), latencyLine(checked.err));
  const std::string file = test::Slurp("out/out1.wav");
  ASSERT_GT(file.size(), 58u);
  const auto u32 = [&file](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)]);
    return v;
  };
  EXPECT_EQ(file.substr(12, 4), "fmt ");
  EXPECT_EQ(u32(16), 18u) << "the format chunk's size";
  EXPECT_EQ(u32(20) & 0xFFFF, 3u) << "IEEE float";
  EXPECT_EQ(file.substr(38, 4), "fact");
  EXPECT_EQ(u32(46), 9600u) << "frames";
  EXPECT_EQ(file.substr(50, 4), "data");
  EXPECT_EQ(u32(54), 9600u * 8);
  EXPECT_EQ(u32(4), file.size() - 8);
}

TEST_F(RenderCli, MonoAtAnotherRateIsConvertedAndEqualDevicesShareTheirMix) {
  WriteFile("cfg.ini", "[config]\ndevice=3\ntweeter=3\nfreq=44100\n");
  WriteTones("mono.wav", 22050, 1, 1.5, {440}, 0.4);
  ASSERT_EQ(Render("mono.wav out --on main").code, 0);
  const Audio a = Read("out/out1.wav"), b = Read("out/out2.wav");
  EXPECT_EQ(a.rate, 44100);
  EXPECT_EQ(a.Frames(), 66150u);
  EXPECT_EQ(a.samples, b.samples);
  // Captured at 48 kHz and converted to the device's 44.1 kHz, the tone keeps its pitch; main
  // and second stream sum on the one device.
  EXPECT_NEAR(ToneAmplitude(a.samples, 440, kSettle, 44100), 0.8, 0.01);
  EXPECT_LT(ToneAmplitude(a.samples, 440.0 * 44100 / 48000, kSettle, 44100), 0.01) << "played 8 % low";
}

TEST_F(RenderCli, SamplesThatAreNotAudioNeverReachAnOutputFile) {
  // A float file is anyone's: 10 ms of non-audio values from 1 s on, in a 110 Hz + 4 kHz
  // signal, at the capture rate and at one that goes through the rate converter first.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int rate;
    std::vector<float> cycle;
  };
  const Case cases[] = {
      {"NaN and infinities", 48000, {kNaN, kInf, -kInf}},
      {"NaN and infinities, converted", 44100, {kNaN, kInf, -kInf}},
      {"huge values, converted", 44100, {3.0e38f, -3.0e38f}},
  };
  WriteFile("cfg.ini", "[config]\ndevice=1\ntweeter=2\nxover=1000\npass1=200\npass2=200\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = Tones(c.rate, 2, 2.5, {110, 4000}, 0.2);
    for (size_t i = 0; i < static_cast<size_t>(c.rate / 100); ++i)
      data[2 * (c.rate + i)] = data[2 * (c.rate + i) + 1] = c.cycle[i % c.cycle.size()];
    WriteFloatWav("hostile.wav", c.rate, 2, data);
    ASSERT_EQ(Render("hostile.wav out --on main,fx1,fx2").code, 0);
    const Audio main = Read("out/out1.wav"), second = Read("out/out2.wav");
    ASSERT_EQ(main.Frames(), 120000u);
    ASSERT_EQ(second.Frames(), 120000u);
    for (const Audio* a : {&main, &second}) {
      for (size_t i = 0; i < a->samples.size(); ++i) {
        ASSERT_TRUE(std::isfinite(a->samples[i])) << "frame " << i / 2;
        ASSERT_LT(std::fabs(a->samples[i]), 1.0f) << "frame " << i / 2;
      }
    }
    // The second device's 4 kHz, in 1 ms windows: the burst is a gap of its own length (the
    // rate converter, a filter, must not spread it), and nothing else is.
    const double steady = ToneAmplitude(second.samples, 4000, kSettle);
    int quiet = 0;
    for (size_t at = kSettle; at + 48 <= second.Frames(); at += 48) {
      double sum = 0;
      for (size_t i = at; i < at + 48; ++i) sum += double(second.samples[2 * i]) * second.samples[2 * i];
      quiet += std::sqrt(2 * sum / 48) < 0.5 * steady;
    }
    EXPECT_LE(quiet, 12);
    // Every channel's tone as before, once the longest latency (the x3 shifter's) is past.
    const size_t before = 24000, after = 48000 + 480 + 1695 + 960;
    for (auto [out, hz] : {std::pair{&main, 110.0}, {&main, 220.0}, {&main, 330.0}, {&second, 4000.0}}) {
      SCOPED_TRACE(hz);
      const std::vector<float> first(out->samples.begin() + 2 * before, out->samples.begin() + 2 * (before + 24000));
      const std::vector<float> last(out->samples.begin() + 2 * after, out->samples.begin() + 2 * (after + 24000));
      const double levelBefore = ToneAmplitude(first, hz);
      ASSERT_GT(levelBefore, 0.05);
      EXPECT_NEAR(Db(ToneAmplitude(last, hz) / levelBefore), 0.0, 0.5);
    }
  }
}

TEST_F(RenderCli, BadInputGetsOneLineAndNoFile) {
  WriteFile("cfg.ini", "[config]\ndevice=1\n");
  WriteFile("text.wav", "this is not audio\n");
  WriteTones("ok.wav", 48000, 2, 0.2, {100}, 0.1);
  WriteFile("occupied", "a file where the output folder should be");
  std::filesystem::create_directories("folder.wav");
  std::filesystem::create_directories("blocked/out1.wav");
  const std::pair<std::string, const char*> cases[] = {
      {"missing.wav out", "cannot read missing.wav"},
      {"text.wav out", "cannot read text.wav: Format not recognised. Audio files read: aiff, au, "},
      {"folder.wav out", "cannot read folder.wav: it is a directory, not an audio file"},
      {"ok.wav occupied", "cannot write to occupied"},
      {"ok.wav blocked", "cannot write blocked/out1.wav: a directory of that name is in the way"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    const CliRun r = Render(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists("out/out1.wav"));
  }
  EXPECT_EQ(Entries("blocked"), std::vector<std::string>{"out1.wav"});
  EXPECT_EQ(Render("ok.wav out --on bass").code, 2);
  WriteFile("cfg.ini", "[config]\ndevice=CHANGE_ME\n");
  EXPECT_EQ(Render("ok.wav out").code, 1);
}

// An output that cannot be written is found before the work, not after it: ten minutes of
// input would take far longer to render than this allows.
TEST_F(RenderCli, AnOutputInTheWayIsFoundBeforeTheWork) {
  WriteFile("cfg.ini", "[config]\ndevice=1\n");
  WriteLongSilence("long.wav", 600);
  std::filesystem::create_directories("blocked/out1.wav");
  const auto start = std::chrono::steady_clock::now();
  const CliRun r = Render("long.wav blocked");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("a directory of that name is in the way"), std::string::npos) << r.err;
}

// Ctrl-C or a kill in the middle: the render stops, removes what it had written and ends as
// a shell expects of a program a signal stopped.
TEST_F(RenderCli, AnInterruptedRenderLeavesNoFile) {
  WriteFile("cfg.ini", "[config]\ndevice=1\ntweeter=2\n");
  WriteLongSilence("long.wav", 600);
  struct Case {
    int signal;
    int exitCode;
    const char* name;
  };
  for (const Case& c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("out");
    // Whatever the test runner ignores, the render starts as from a terminal.
    test::ChildLaunch launch;
    launch.args = {KWELVOX_CLI_PATH, "render", "long.wav", "out"};
    launch.stdoutPath = "stdout.txt";
    launch.stderrPath = "stderr.txt";
    launch.defaultSignals = true;
    const pid_t pid = test::Spawn(launch);
    ASSERT_GT(pid, 0);

    // Both files are begun before the first block is rendered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists("out/.out2.wav.partial") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(std::filesystem::exists("out/.out1.wav.partial"));
    ::kill(pid, c.signal);

    const test::ChildResult result = test::WaitChild(pid, std::chrono::seconds(20));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(Entries("out"), std::vector<std::string>{});
    EXPECT_EQ(test::Slurp("stderr.txt"),
              std::string("kwelvox-cli render: stopped by ") + c.name + "; no output file was written\n");
  }
}

// The progress bar is for a person at a terminal: there it is drawn, up to 100 %; a log
// file or a pipe gets no bar.
TEST_F(RenderCli, ProgressBarOnlyOnATerminalUpTo100Percent) {
  WriteFile("cfg.ini", "[config]\ndevice=1\n");
  WriteLongSilence("six.wav", 6);  // past the length from which a bar is drawn

  int terminal = -1, terminalSide = -1;
  ASSERT_EQ(::openpty(&terminal, &terminalSide, nullptr, nullptr, nullptr), 0);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminalSide, F_SETFD, FD_CLOEXEC);
  test::ChildLaunch launch;
  launch.args = {KWELVOX_CLI_PATH, "render", "six.wav", "out"};
  launch.stdoutPath = "stdout.txt";
  launch.stderrFd = terminalSide;
  const pid_t pid = test::Spawn(launch);
  ::close(terminalSide);
  ASSERT_GT(pid, 0);
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
  ::close(terminal);  // read ends with EIO once the render has closed its side
  const test::ChildResult result = test::WaitChild(pid, std::chrono::seconds(60));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(shown.find("\rrendering [" + std::string(40, '#') + "] 100%"), std::string::npos) << shown;

  const CliRun toFile = Render("six.wav out");
  EXPECT_EQ(toFile.code, 0);
  EXPECT_EQ(toFile.err.find("rendering ["), std::string::npos) << toFile.err;
  EXPECT_EQ(toFile.err.rfind("rendered 6 s to 1 file", 0), 0u) << toFile.err;
}

}  // namespace
}  // namespace kwelvox
