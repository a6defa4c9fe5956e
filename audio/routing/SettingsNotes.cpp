/*
 * Tests the settings as read and words a note for each surprising effect, without changing any
 * setting. The tests are independent, so one call can give several notes, in the order of the
 * tests; noticeSettings hands them to the host one by one.
 */
#include "audio/routing/SettingsNotes.h"

#include "audio/AudioApi.h"
#include "audio/routing/Capture.h"
#include "audio/routing/RouteSettings.h"

namespace kwelvox {

namespace {

std::string setting(const char* key, std::int32_t value) { return std::string(key) + "=" + std::to_string(value); }

}  // namespace

bool crossoverAboveEverything() {
  // The cast keeps the comparison signed: a negative xover stays below the limit instead of
  // wrapping to a huge number.
  return hasSecondDevice() && Config.xover >= static_cast<std::int32_t>(kCaptureRate / 2);
}

std::vector<std::string> settingsNotes() {
  const TConfig& c = Config;
  std::vector<std::string> notes;
  // Zero and negatives are caught before the cast, which would wrap them.
  if (c.freq <= 0 || static_cast<DWORD>(c.freq) > kMaxSampleRate) {
    notes.push_back(setting("freq", c.freq) + ": no output device opens at that rate, so Kwelvox plays nothing; freq takes 1 to " +
                    std::to_string(kMaxSampleRate) + " (Hz)");
  }
  if (c.buffer < 0) {
    notes.push_back(setting("buffer", c.buffer) +
                    ": capture cannot start with a negative length, so Kwelvox plays nothing; buffer takes 0 to " +
                    std::to_string(kMaxBufferMs));
  }
  // With no name, tweeter=-3 is noted but -1 is not; with a name the number is not used, so
  // nothing is said.
  if (c.tweeter < -1 && DeviceNames.tweeter_name.empty()) {
    notes.push_back(setting("tweeter", c.tweeter) +
                    ": a negative number, so there is no second device (-1 says so; 1 and up choose one)");
  }
  if (hasSecondDevice() && c.xover <= 0) {
    notes.push_back(setting("xover", c.xover) +
                    ": no crossover, so the second device plays the full band, bass included; xover takes 1 to " +
                    std::to_string(kCaptureRate / 2 - 1) + " (Hz)");
  }
  // Never joins the note above, which needs xover at 0 or less.
  if (crossoverAboveEverything()) {
    notes.push_back(setting("xover", c.xover) + ": at or above " + std::to_string(kCaptureRate / 2) +
                    " Hz, half the rate Kwelvox works at, nothing is left above it: the second device plays silence; "
                    "xover takes 1 to " +
                    std::to_string(kCaptureRate / 2 - 1) + " (Hz)");
  }
  if (c.device_is_sub == 1 && c.xover <= 0) {
    notes.push_back("device_is_sub=1 with " + setting("xover", c.xover) +
                    ": no crossover, so the main device plays the full band");
  }
  return notes;
}

void noticeSettings(RoutingHost& host) {
  for (const std::string& note : settingsNotes()) host.notice("kwelvox: " + note);
}

}  // namespace kwelvox
