#pragma once
// A 32-bit float stereo WAV written under a temporary name beside its final one and renamed
// into place only when complete, so a failed render never leaves a file that looks done.
// Written here rather than through libsndfile: its float WAV has the 16-byte format chunk
// that other tools (sox) warn about; this one has the 18-byte chunk and a fact chunk.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kwelvox::cli {

class WavOutput {
 public:
  // Throws std::runtime_error with a one-line reason when the file cannot be created.
  WavOutput(std::string path, int rate);
  ~WavOutput();  // without Commit: the temporary file is removed
  WavOutput(const WavOutput&) = delete;
  WavOutput& operator=(const WavOutput&) = delete;

  // Buffered: the file sees whole blocks of kBlockFrames (a render hands over a device period at
  // a time, thousands of small writes a second otherwise). Throws on a write error.
  void Write(const float* frames, int count);
  void Commit();  // writes what is buffered, closes and renames into place; throws on failure

 private:
  static constexpr int kBlockFrames = 16384;
  void Flush();
  // The header for `frames` frames; at the start before the data, and again at the end.
  bool WriteHeader(std::uint64_t frames);

  std::string path_, temporary_;
  std::vector<float> pending_;
  std::FILE* file_ = nullptr;
  int rate_;
  std::uint64_t frames_ = 0;  // written so far
};

}  // namespace kwelvox::cli
