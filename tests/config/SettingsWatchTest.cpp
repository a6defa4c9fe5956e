// The settings file saved again, however an editor saves it, is noticed once, and only once it
// has held still for a look.

#include "config/SettingsWatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/TempWorkDir.h"

namespace kwelvox {
namespace {

class SettingsWatchTest : public test::TempWorkDir {
 protected:
  // Modification times can be coarse (wine, some file systems): a moment between saves.
  static void Save(const std::string& path, const std::string& text) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(SettingsWatchTest, EachSaveCountsOnceAfterItHeldStill) {
  Save("cfg.ini", "[config]\ndevice=1\n");
  SettingsWatch watch("cfg.ini");
  EXPECT_FALSE(watch.changed()) << "the file as read is not a change";

  struct Case {
    const char* how;
    void (*save)();
  };
  for (const Case& c : {
           Case{"in place", [] { Save("cfg.ini", "[config]\ndevice=2\n"); }},
           Case{"renamed over it", [] {
                  Save("cfg.ini.new", "[config]\ndevice=3\n");
                  std::filesystem::rename("cfg.ini.new", "cfg.ini");
                }},
           Case{"removed", [] { std::filesystem::remove("cfg.ini"); }},
           Case{"made again", [] { Save("cfg.ini", "[config]\ndevice=4\n"); }},
       }) {
    SCOPED_TRACE(c.how);
    c.save();
    EXPECT_FALSE(watch.changed()) << "taken before it held still for a look";
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed()) << "counted twice";
  }
}

}  // namespace
}  // namespace kwelvox
