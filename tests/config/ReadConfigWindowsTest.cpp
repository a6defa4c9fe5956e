// ReadConfig on Windows: the file is opened with read sharing only, so one that another
// program holds open for writing cannot be opened; readers do not get in each other's way.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "ReadConfigFixture.h"

namespace kwelvox {
namespace {

// Another program's handle on cfg.ini, with the access and sharing it asked for.
class OtherProgramsHandle {
 public:
  OtherProgramsHandle(DWORD access, DWORD sharing)
      : handle_(::CreateFileW(L"cfg.ini", access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherProgramsHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  OtherProgramsHandle(const OtherProgramsHandle&) = delete;
  OtherProgramsHandle& operator=(const OtherProgramsHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST_F(ReadConfigTest, FileOpenForWritingCannotBeOpened) {
  WriteFile("cfg.ini", "[config]\ndevice=4\n");
  {
    // Even a writer that lets everyone else read and write keeps us out: we share reading only.
    OtherProgramsHandle writer(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(writer.valid());
    EXPECT_EQ(ErrorMessage<FileOpenError>(), "Unable to open file \"cfg.ini\"");
  }
  ReadConfig();  // the writer is gone
  EXPECT_EQ(Config.device, 4);
}

TEST_F(ReadConfigTest, OtherReadersDoNotStopIt) {
  WriteFile("cfg.ini", "[config]\ndevice=4\n");
  OtherProgramsHandle reader(GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(reader.valid());
  ReadConfig();
  EXPECT_EQ(Config.device, 4);
}

}  // namespace
}  // namespace kwelvox
