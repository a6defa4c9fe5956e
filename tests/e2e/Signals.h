#pragma once
// Test signals for the default output and what to look for in the recordings, all
// interleaved stereo float at 48 kHz with both channels alike.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kwelvox::test {

// Sines of equal amplitude, summed.
std::vector<float> Tones(const std::vector<double>& hz, float amplitudeEach, double seconds);
// `count` pulses of two samples at `amplitude`, `everySeconds` apart, after `leadSeconds` of
// silence.
std::vector<float> Clicks(int count, double everySeconds, double leadSeconds, float amplitude);
// `count` sine bursts that start abruptly, `onSeconds` long and `everySeconds` apart.
std::vector<float> Bursts(int count, double hz, double onSeconds, double everySeconds, double leadSeconds,
                          float amplitude);

// Frames where the left channel first exceeds `threshold` after at least `quietFrames`
// frames at or below it.
std::vector<std::size_t> Onsets(const std::vector<float>& stereo, float threshold, std::size_t quietFrames);
float Peak(const std::vector<float>& stereo, std::size_t fromFrame = 0, std::size_t toFrame = SIZE_MAX);

// dB of `hz` in `stereo` relative to `playedLevel`, the amplitude it was played at: the median
// over 100 ms windows, so that a glitch of a starved machine (a dropout, or the capture skipping
// a backlog, which breaks the phase) spoils a window or two and not the verdict on the routing.
double LevelDb(const std::vector<float>& stereo, double hz, float playedLevel);

}  // namespace kwelvox::test
