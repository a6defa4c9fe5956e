#pragma once
// The filter a BASS_BFX_BQF record describes: for the engine that runs it and for the routing
// that plans around its delay, so both read a record the same way.

#include <optional>

#include "audio/AudioApi.h"
#include "audio/dsp/BiquadDesign.h"

namespace kwelvox {

// The design parameters of `r` at `sampleRate`; empty for a filter type there is no design for.
inline std::optional<dsp::BiquadParams> biquadParamsOf(const BASS_BFX_BQF& r, double sampleRate) {
  dsp::BiquadParams p;
  switch (r.lFilter) {
    case BASS_BFX_BQF_LOWPASS:
      p.type = dsp::BiquadType::LowPass;
      break;
    case BASS_BFX_BQF_HIGHPASS:
      p.type = dsp::BiquadType::HighPass;
      break;
    case BASS_BFX_BQF_LOWSHELF:
      p.type = dsp::BiquadType::LowShelf;
      break;
    default:
      return std::nullopt;
  }
  p.sampleRate = sampleRate;
  p.centreHz = r.fCenter;
  p.gainDb = r.fGain;
  p.bandwidthOct = r.fBandwidth;
  p.q = r.fQ;
  p.shelfSlope = r.fS;
  return p;
}

}  // namespace kwelvox
