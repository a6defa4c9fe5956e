/*
 * Reads and writes FFTW's single-precision wisdom at one path that both functions get from
 * wisdomFile(), so an empty path turns loading and saving into no-ops.
 */
#include "audio/dsp/FftWisdom.h"

#include <fftw3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kwelvox::dsp {

namespace {

// The first variable that is set and non-empty wins: with XDG_CACHE_HOME=/c the result is
// /c/kwelvox/fftw-wisdom, whatever HOME holds.
std::filesystem::path wisdomFile() {
#ifdef _WIN32
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    return std::filesystem::path(local) / "Kwelvox" / "fftw-wisdom";
#endif
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
    return std::filesystem::path(cache) / "kwelvox" / "fftw-wisdom";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".cache" / "kwelvox" / "fftw-wisdom";
  return {};
}

}  // namespace

void loadFftWisdomOnce() noexcept {
  static bool loaded = false;
  if (loaded) return;
  // Set before the attempt, so a failed import is not retried.
  loaded = true;
  const auto file = wisdomFile();
  if (!file.empty()) fftwf_import_wisdom_from_filename(file.string().c_str());
}

void saveFftWisdom() noexcept {
  const auto file = wisdomFile();
  if (file.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  // Written beside the target, so the rename stays within one directory and a failed export leaves
  // the old wisdom intact.
  const std::string partial = file.string() + ".partial";
  if (fftwf_export_wisdom_to_filename(partial.c_str()))
    std::filesystem::rename(partial, file, error);
  else
    std::filesystem::remove(partial, error);
}

}  // namespace kwelvox::dsp
