#pragma once
// Measures a steady tone (or tone mix) in interleaved float audio the way a listener's
// analyser would: Hann-windowed power spectrum zero-padded x4 (all channels summed), the
// strongest peak located by Gaussian interpolation on the log power, energy per band.

#include <cstddef>
#include <vector>

namespace kwelvox::test {

struct ToneReport {
  double peakHz = 0.0;         // strongest peak, interpolated
  double outOfBandDb = 0.0;    // energy outside all bands / total energy, dB (-inf ideal)
  std::vector<double> bandDb;  // energy within each band / total, dB
  double spurHz = 0.0;         // strongest bin outside the bands (above 5 Hz)
  double spurDbc = -300.0;     // its power relative to the peak bin, dB
  double rmsDb = -300.0;       // RMS of the analysed span, channel 0, dBFS
};

// frames [start, start + length) of `audio` (channels interleaved); bands of +-bandHz.
ToneReport analyseTone(const std::vector<float>& audio, int channels, std::size_t start, std::size_t length,
                       double sampleRate, const std::vector<double>& targetsHz, double bandHz = 10.0);

double cents(double hz, double referenceHz);

}  // namespace kwelvox::test
