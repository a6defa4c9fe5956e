#pragma once

#include <string>

namespace kwelvox::cli {

// How long each channel holds a bass note back, as the routing plans it from the settings
// read: its pitch shifter's latency and its filters' delay at low frequencies, the same
// figures align evens out. One line, for check and for render's closing words, e.g.
// "latency of the chains, frames: main 0 (0.0 ms), fx1 1287 (26.8 ms), ...; plus the output
// limiter, 95 (2.0 ms), and the playback buffer, 50 ms".
std::string DescribeChainLatencies();

}  // namespace kwelvox::cli
