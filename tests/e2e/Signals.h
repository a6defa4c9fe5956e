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

}  // namespace kwelvox::test
