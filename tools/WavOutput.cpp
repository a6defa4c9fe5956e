#include "tools/WavOutput.h"

#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kwelvox::cli {

WavOutput::WavOutput(std::string path, int rate) : path_(std::move(path)) {
  const std::filesystem::path p(path_);
  // The rename at the end would fail on a directory of that name, after all the work: say so now.
  std::error_code ignored;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ignored)))
    throw std::runtime_error("cannot write " + path_ + ": a directory of that name is in the way");
  std::string hidden = ".";  // built in steps: GCC 12 warns (-Wrestrict) on "." + name
  hidden += p.filename().string();
  hidden += ".partial";
  temporary_ = (p.parent_path() / hidden).string();
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  file_ = sf_open(temporary_.c_str(), SFM_WRITE, &info);
  if (!file_) throw std::runtime_error("cannot write " + path_ + ": " + sf_strerror(nullptr));
  pending_.reserve(2 * static_cast<std::size_t>(kBlockFrames) + 4096);
}

WavOutput::~WavOutput() {
  if (file_) {
    sf_close(file_);
    std::remove(temporary_.c_str());
  }
}

void WavOutput::Write(const float* frames, int count) {
  pending_.insert(pending_.end(), frames, frames + 2 * static_cast<std::size_t>(count));
  if (pending_.size() >= 2 * static_cast<std::size_t>(kBlockFrames)) Flush();
}

void WavOutput::Flush() {
  const auto count = static_cast<sf_count_t>(pending_.size() / 2);
  if (count > 0 && sf_writef_float(file_, pending_.data(), count) != count)
    throw std::runtime_error("cannot write " + path_ + ": " + sf_strerror(file_));
  pending_.clear();
}

void WavOutput::Commit() {
  Flush();
  const int closed = sf_close(file_);
  file_ = nullptr;
  std::error_code error;
  if (closed == 0) std::filesystem::rename(temporary_, path_, error);
  if (closed != 0 || error) {
    std::remove(temporary_.c_str());
    throw std::runtime_error("cannot write " + path_ + (error ? ": " + error.message() : ""));
  }
}

}  // namespace kwelvox::cli
