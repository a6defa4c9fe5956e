#pragma once
// Reads any file libsndfile understands as the capture signal: stereo float at the capture
// rate, mono duplicated, other rates converted with libsoxr. Reads in chunks, so long files
// need little memory. Samples that are not audio (NaN, infinities, absurd values) are read as
// silence, as the engine would take them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sf_private_tag;
struct soxr;  // libsoxr's handle type

namespace kwelvox::cli {

class CaptureInput {
 public:
  static constexpr int kRate = 48000;

  // Throws std::runtime_error with a one-line reason when the file is not usable audio.
  explicit CaptureInput(const std::string& path);
  ~CaptureInput();
  CaptureInput(const CaptureInput&) = delete;
  CaptureInput& operator=(const CaptureInput&) = delete;

  // Frames at kRate the whole file gives (rounded as the converter does).
  std::int64_t TotalFrames() const noexcept { return totalFrames_; }
  int SourceRate() const noexcept { return sourceRate_; }
  int SourceChannels() const noexcept { return channels_; }

  // Appends the next stereo frames at kRate to `out`: at least `frames` unless the file ends,
  // possibly more when converting. Returns how many; 0 at the end.
  int Read(std::vector<float>& out, int frames);

 private:
  int ReadSource(std::vector<float>& stereo, int frames);

  sf_private_tag* file_ = nullptr;
  soxr* resampler_ = nullptr;
  int sourceRate_ = 0;
  int channels_ = 0;
  std::int64_t totalFrames_ = 0;
  bool sourceDone_ = false;
  std::vector<float> raw_, stereo_, converted_;
};

}  // namespace kwelvox::cli
