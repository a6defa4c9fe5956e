#include "tools/CaptureInput.h"

#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "audio/dsp/Sanitize.h"

namespace kwelvox::cli {

namespace {
constexpr int kChunk = 4096;  // source frames per read

// The kinds of file this build's libsndfile reads, by their usual endings: "wav, aiff, flac, ...".
std::string ReadableKinds() {
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  std::string kinds;
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO format{};
    format.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format, sizeof format) != 0 || !format.extension) continue;
    // Some endings stand for two kinds; headerless raw audio cannot be told apart from anything.
    if (kinds.find(format.extension) != std::string::npos || std::string_view(format.extension) == "raw") continue;
    kinds += (kinds.empty() ? "" : ", ") + std::string(format.extension);
  }
  return kinds;
}
}  // namespace

CaptureInput::CaptureInput(const std::string& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    throw std::runtime_error("cannot read " + path + ": it is a directory, not an audio file");
  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (!file_) {
    const int error = sf_error(nullptr);
    std::string reason = sf_strerror(nullptr);
    if (error == SF_ERR_UNRECOGNISED_FORMAT) reason += " Audio files read: " + ReadableKinds() + ".";
    throw std::runtime_error("cannot read " + path + ": " + reason);
  }
  if (info.channels < 1 || info.channels > 2) {
    sf_close(file_);
    throw std::runtime_error(path + " has " + std::to_string(info.channels) +
                             " channels; only mono and stereo are read");
  }
  if (info.frames <= 0 || info.samplerate <= 0) {
    sf_close(file_);
    throw std::runtime_error(path + " holds no audio");
  }
  sourceRate_ = info.samplerate;
  channels_ = info.channels;
  totalFrames_ = static_cast<std::int64_t>(std::llround(double(info.frames) * kRate / sourceRate_));
  if (sourceRate_ != kRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler_ = soxr_create(sourceRate_, kRate, 2, &error, &io, &quality, nullptr);
    if (error) {
      sf_close(file_);
      throw std::runtime_error(std::string("cannot convert the sample rate: ") + error);
    }
  }
}

CaptureInput::~CaptureInput() {
  if (resampler_) soxr_delete(resampler_);
  if (file_) sf_close(file_);
}

int CaptureInput::ReadSource(std::vector<float>& stereo, int frames) {
  raw_.resize(static_cast<size_t>(frames) * channels_);
  const auto got = static_cast<int>(sf_readf_float(file_, raw_.data(), frames));
  stereo.resize(static_cast<size_t>(got) * 2);
  // Cleaned before the rate converter, a filter whose memory one NaN would fill for a while.
  for (int i = 0; i < got; ++i) {
    stereo[2 * i] = dsp::sanitizeSample(raw_[static_cast<size_t>(i) * channels_]);
    stereo[2 * i + 1] = dsp::sanitizeSample(raw_[static_cast<size_t>(i) * channels_ + channels_ - 1]);  // mono: same
  }
  return got;
}

int CaptureInput::Read(std::vector<float>& out, int frames) {
  if (!resampler_) {
    const int got = ReadSource(stereo_, frames);
    out.insert(out.end(), stereo_.begin(), stereo_.end());
    return got;
  }
  // Room for one source chunk at the highest conversion ratio, with margin for what the
  // converter holds back.
  const size_t room = static_cast<size_t>(double(kChunk) * kRate / sourceRate_) + 1024;
  int produced = 0;
  while (produced < frames) {
    int fed = 0;
    if (!sourceDone_) {
      fed = ReadSource(stereo_, kChunk);
      sourceDone_ = fed == 0;
    }
    size_t offset = 0, made = 0;
    do {
      converted_.resize(room * 2);
      size_t used = 0;
      // A null input tells the converter the source has ended, so it flushes what it holds.
      soxr_process(resampler_, sourceDone_ ? nullptr : stereo_.data() + offset * 2, static_cast<size_t>(fed) - offset,
                   &used, converted_.data(), room, &made);
      offset += used;
      out.insert(out.end(), converted_.begin(), converted_.begin() + static_cast<std::ptrdiff_t>(made * 2));
      produced += static_cast<int>(made);
    } while (!sourceDone_ && offset < static_cast<size_t>(fed));
    if (sourceDone_ && made == 0) break;
  }
  return produced;
}

}  // namespace kwelvox::cli
