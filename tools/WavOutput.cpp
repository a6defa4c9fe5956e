/*
 * Collects stereo float frames in memory and appends them in blocks to a hidden partial file. The
 * constructor writes a header for zero frames to hold its place, Write and Flush add samples
 * behind it and count them, and Commit goes back to fill in the real sizes, then closes and
 * renames. A non-null file_ marks the output as unfinished, which is when the destructor discards
 * it.
 */
#include "tools/WavOutput.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace kwelvox::cli {

namespace {

constexpr std::uint16_t kIeeeFloat = 3;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint32_t kFrameBytes = kChannels * sizeof(float);
// RIFF's sizes are 32 bits: what fits after the header.
constexpr std::uint64_t kMaxFrames = (std::numeric_limits<std::uint32_t>::max() - 64) / kFrameBytes;

// Low byte first, whatever the machine's own order: 0x1234 goes out as 34 12.
void Put16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string Reason() { return std::strerror(errno); }

}  // namespace

WavOutput::WavOutput(std::string path, int rate) : path_(std::move(path)), rate_(rate) {
  const std::filesystem::path p(path_);
  // The rename at the end would fail on a directory of that name, after all the work: say so now.
  std::error_code ignored;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ignored)))
    throw std::runtime_error("cannot write " + path_ + ": a directory of that name is in the way");
  // Same directory as the target, so the final rename stays within one file system: out1.wav grows
  // as .out1.wav.partial.
  std::string hidden = ".";  // built in steps: GCC 12 warns (-Wrestrict) on "." + name
  hidden += p.filename().string();
  hidden += ".partial";
  temporary_ = (p.parent_path() / hidden).string();
  file_ = std::fopen(temporary_.c_str(), "wb");
  if (!file_) throw std::runtime_error("cannot write " + path_ + ": " + Reason());
  // No destructor runs when a constructor throws, so this path closes and removes by hand.
  if (!WriteHeader(0)) {
    std::fclose(file_);
    file_ = nullptr;
    std::remove(temporary_.c_str());
    throw std::runtime_error("cannot write " + path_ + ": " + Reason());
  }
  // Write appends before it flushes, so the buffer can pass one block; the extra 4096 floats take
  // a call of up to 2048 frames without reallocating.
  pending_.reserve(2 * static_cast<std::size_t>(kBlockFrames) + 4096);
}

WavOutput::~WavOutput() {
  if (file_) {
    std::fclose(file_);
    std::remove(temporary_.c_str());
  }
}

bool WavOutput::WriteHeader(std::uint64_t frames) {
  const auto dataBytes = static_cast<std::uint32_t>(frames * kFrameBytes);
  std::string header;
  header += "RIFF";
  // Counts what follows the first 8 bytes: 50 bytes of header plus the samples, so one frame gives
  // 58. The kMaxFrames check in Flush keeps this sum within 32 bits.
  Put32(header, 4 + (8 + 18) + (8 + 4) + 8 + dataBytes);
  header += "WAVEfmt ";
  Put32(header, 18);
  Put16(header, kIeeeFloat);
  Put16(header, kChannels);
  Put32(header, static_cast<std::uint32_t>(rate_));
  Put32(header, static_cast<std::uint32_t>(rate_) * kFrameBytes);
  Put16(header, static_cast<std::uint16_t>(kFrameBytes));
  Put16(header, 8 * sizeof(float));
  Put16(header, 0);  // no extension: the format says it all
  header += "fact";
  Put32(header, 4);
  Put32(header, static_cast<std::uint32_t>(frames));
  header += "data";
  Put32(header, dataBytes);
  // Leaves the position just behind the header, where the first samples go; a call between blocks
  // would make the next one overwrite data.
  return std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(header.data(), 1, header.size(), file_) == header.size();
}

void WavOutput::Write(const float* frames, int count) {
  pending_.insert(pending_.end(), frames, frames + 2 * static_cast<std::size_t>(count));
  if (pending_.size() >= 2 * static_cast<std::size_t>(kBlockFrames)) Flush();
}

void WavOutput::Flush() {
  const std::size_t count = pending_.size() / 2;
  if (frames_ + count > kMaxFrames)
    throw std::runtime_error("cannot write " + path_ + ": longer than a WAV file can hold (4 GiB)");
  // Samples are little-endian in the file, as on every machine this builds for.
  static_assert(std::endian::native == std::endian::little);
  if (count > 0 && std::fwrite(pending_.data(), kFrameBytes, count, file_) != count)
    throw std::runtime_error("cannot write " + path_ + ": " + Reason());
  frames_ += count;
  pending_.clear();
}

void WavOutput::Commit() {
  // If this throws, file_ is still open and the destructor removes the partial file.
  Flush();
  const bool written = WriteHeader(frames_) && std::fflush(file_) == 0;
  const int closed = std::fclose(file_);
  // Cleared even when closing failed: the handle is gone either way, and the destructor must not
  // close it again.
  file_ = nullptr;
  std::error_code error;
  if (written && closed == 0) std::filesystem::rename(temporary_, path_, error);
  if (!written || closed != 0 || error) {
    std::remove(temporary_.c_str());
    throw std::runtime_error("cannot write " + path_ + (error ? ": " + error.message() : ""));
  }
}

}  // namespace kwelvox::cli
