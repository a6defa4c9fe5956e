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
#include <vector>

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

// A device cfg.ini names that the sound server does not list (yet): a USB speaker switched on
// after login. The routing gives it a number of its own, above any the server lists, and the
// engine opens that number as a port on the named device, silent until the device appears.
class AwaitedOutputs {
 public:
  static constexpr int kFirst = 1'000'000;
  // The number for `id`; the same id gets the same number.
  static int add(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) return kFirst + static_cast<int>(i);
    ids_.push_back(id);
    return kFirst + static_cast<int>(ids_.size()) - 1;
  }
  // The id behind an awaited number; empty for any other number.
  static std::string of(int device) {
    std::lock_guard lock(mutex_);
    const long long index = static_cast<long long>(device) - kFirst;
    return index >= 0 && index < static_cast<long long>(ids_.size()) ? ids_[static_cast<std::size_t>(index)]
                                                                     : std::string();
  }
  static void clear() {
    std::lock_guard lock(mutex_);
    ids_.clear();
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<std::string> ids_;
};

}  // namespace kwelvox
