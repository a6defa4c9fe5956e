/*
 * Reads and writes files whole in binary mode, so bytes pass through without newline translation.
 */
#include "support/Files.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace kwelvox::test {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<float> ReadFloats(const std::string& path) {
  const std::string bytes = Slurp(path);
  // The division rounds down: 10 bytes give 2 floats, and the 2 bytes left over are dropped.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace kwelvox::test
