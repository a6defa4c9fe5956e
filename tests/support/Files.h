#pragma once
// Reading and writing whole files in tests.

#include <string>
#include <vector>

namespace kwelvox::test {

// A whole file as bytes; empty when it cannot be read.
std::string Slurp(const std::string& path);
// A file of native floats (raw audio), as written by pacat/parec --format=float32le.
std::vector<float> ReadFloats(const std::string& path);
// Replaces the file with `bytes`.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace kwelvox::test
