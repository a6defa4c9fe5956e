#pragma once
// What each output device plays, as the sound server's mixers name its stream: "Kwelvox Main",
// "Kwelvox Tweeter". The routing says it before it initialises the devices; the engine reads it
// when it initialises one. It is not one of the audio calls, so the calls stay exactly those the
// router makes (and the routing tests record), and it lives in this header alone, so the
// routing still links without the engine.
//
// Threads: any; a device number is the one given to BASS_Init.

#include <map>
#include <mutex>
#include <string>

namespace kwelvox {

inline constexpr const char* kMainOutputName = "Kwelvox Main";
inline constexpr const char* kSecondOutputName = "Kwelvox Tweeter";
inline constexpr const char* kSharedOutputName = "Kwelvox Main + Tweeter";  // both on one device

class OutputNames {
 public:
  static void set(int device, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[device] = name;
  }
  // Empty when nothing was said for the device.
  static std::string of(int device) {
    std::lock_guard lock(mutex_);
    const auto found = names_.find(device);
    return found == names_.end() ? std::string() : found->second;
  }
  static void clear() {
    std::lock_guard lock(mutex_);
    names_.clear();
  }

 private:
  static inline std::mutex mutex_;
  static inline std::map<int, std::string> names_;
};

}  // namespace kwelvox
