// tone_levels.exe: the test signals routing-e2e.sh plays into wine's sound server, and the
// levels it hears on the sinks' monitors, measured by the same code as the Linux end-to-end
// test. Files are raw interleaved stereo float32le at 48 kHz, as pacat writes and plays them.
//
//   tones FILE SECONDS HZ...        sines of 0.25 each, summed
//   clicks FILE COUNT EVERY         pulses of 0.8, EVERY seconds apart after 0.2 s of silence
//   levels FILE FROM FRAMES HZ...   per HZ "HZ DB" (dB against the 0.25 it was played at,
//                                   median of 100 ms windows), then "peak DBFS", over FRAMES
//                                   frames from frame FROM; exit 1 if the file is shorter
//   delays SENT HEARD [LATE]        per pulse of SENT, "delay MS" to where HEARD first exceeds
//                                   half the pulse's height after it (within 400 ms); HEARD's
//                                   recording started LATE ms after SENT's (default 0)
//
// Exit code 0, 1 when there is nothing to measure, 2 on a bad command line.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/Signals.h"

namespace {

using namespace kwelvox::test;

constexpr float kToneLevel = 0.25f;
constexpr int kRate = 48000;
constexpr float kClickHeight = 0.8f;

void Write(const std::string& path, const std::vector<float>& stereo) {
  WriteFile(path, std::string(reinterpret_cast<const char*>(stereo.data()), stereo.size() * sizeof(float)));
}

int Levels(const std::string& path, std::size_t from, std::size_t frames, const std::vector<double>& hz) {
  const std::vector<float> all = ReadFloats(path);
  if (all.size() / 2 < from + frames) {
    std::printf("short: %zu frames\n", all.size() / 2);
    return 1;
  }
  const std::vector<float> span(all.begin() + 2 * from, all.begin() + 2 * (from + frames));
  for (double f : hz) std::printf("%.0f %.1f\n", f, LevelDb(span, f, kToneLevel));
  std::printf("peak %.1f\n", Db(Peak(span)));
  return 0;
}

int Delays(const std::string& sentPath, const std::string& heardPath, double lateMs) {
  const std::vector<float> sent = ReadFloats(sentPath), heard = ReadFloats(heardPath);
  // Wine's resampling smears a pulse (0.7 to 0.9 seen) and a gap in its stream can ring
  // above that: the pulse as sent sets the height, not the loudest thing heard.
  const std::vector<std::size_t> out = Onsets(sent, 0.05f, kRate / 10);
  const std::vector<std::size_t> in = Onsets(heard, 0.5f * kClickHeight, kRate / 10);
  int found = 0;
  for (std::size_t s : out) {
    for (std::size_t h : in) {
      const double ms = 1000.0 * (double(h) - double(s)) / kRate + lateMs;
      if (ms > 0 && ms < 400) {
        std::printf("delay %.1f\n", ms);
        ++found;
        break;
      }
    }
  }
  return found ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto numbers = [&](std::size_t from) {
    std::vector<double> out;
    for (std::size_t i = from; i < args.size(); ++i) out.push_back(std::stod(args[i]));
    return out;
  };
  try {
    if (args.size() >= 4 && args[0] == "tones") {
      Write(args[1], Tones(numbers(3), kToneLevel, std::stod(args[2])));
      return 0;
    }
    if (args.size() == 4 && args[0] == "clicks") {
      Write(args[1], Clicks(std::stoi(args[2]), std::stod(args[3]), 0.2, kClickHeight));
      return 0;
    }
    if (args.size() >= 5 && args[0] == "levels")
      return Levels(args[1], std::stoul(args[2]), std::stoul(args[3]), numbers(4));
    if ((args.size() == 3 || args.size() == 4) && args[0] == "delays")
      return Delays(args[1], args[2], args.size() == 4 ? std::stod(args[3]) : 0.0);
  } catch (const std::exception&) {  // a number that is none
  }
  std::fprintf(stderr, "usage: tone_levels tones|clicks|levels|delays ... (see ToneLevels.cpp)\n");
  return 2;
}
