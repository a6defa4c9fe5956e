#pragma once
// The "No sound" device: renders in real time on a thread of its own and discards the result,
// so streams on it advance as they would on a speaker.

#include <atomic>
#include <thread>
#include <vector>

#include "audio/engine/Backend.h"

namespace kwelvox::engine {

class NoSoundPort final : public Port {
 public:
  NoSoundPort(RenderSource& source, int rate);
  ~NoSoundPort() override;
  bool start() override;

 private:
  void run();
  RenderSource& source_;
  int rate_;
  int blockFrames_;
  std::vector<float> buffer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kwelvox::engine
