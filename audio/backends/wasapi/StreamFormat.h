#pragma once
// The one format Kwelvox hands to and takes from WASAPI streams: 32-bit float stereo at the
// engine's rate; the audio engine converts to and from each endpoint's mix format.
// Windows' headers depend on this order.
// clang-format off
#include <windows.h>
#include <mmreg.h>
#include <ksmedia.h>
// clang-format on

namespace kwelvox::backends {

inline WAVEFORMATEXTENSIBLE floatStereo(int rate) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = 2;
  format.Format.nSamplesPerSec = static_cast<DWORD>(rate);
  format.Format.wBitsPerSample = 32;
  format.Format.nBlockAlign = 2 * sizeof(float);
  format.Format.nAvgBytesPerSec = format.Format.nSamplesPerSec * format.Format.nBlockAlign;
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return format;
}

}  // namespace kwelvox::backends
