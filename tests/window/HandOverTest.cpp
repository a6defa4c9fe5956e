// The capture thread's block-length hand-over stays harmless while main windows are created,
// shown, closed and destroyed: posts that arrive with no window, or a dying one, are dropped.
// Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <atomic>
#include <thread>

#include "RecordingAudio.h"
#include "audio/routing/BlockLengthMailbox.h"
#include "support/TempWorkDir.h"
#include "window/Unit1.h"

namespace kwelvox {
namespace {

class HandOver : public test::TempWorkDir {};

TEST_F(HandOver, SurvivesWindowsClosingUnderAStreamOfPosts) {
  WriteFile("cfg.ini", "[config]\ndevice=0\n");
  std::atomic<bool> stop{false};
  std::atomic<long> posts{0};
  std::thread capture([&] {
    for (std::uint32_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
      LatestBlockLength.post(n % 4096 * 8);
      posts.fetch_add(1, std::memory_order_relaxed);
    }
  });
  int shownLengths = 0;
  for (int round = 0; round < 20; ++round) {
    TForm1* w = CreateForm(Form1);
    w->show();
    QTest::qWait(50);
    if (w->Label2->text() != "Label2") ++shownLengths;
    w->close();
    delete w;
    QApplication::processEvents();
  }
  stop.store(true);
  capture.join();
  EXPECT_GT(posts.load(), 1000);
  EXPECT_GT(shownLengths, 10);  // the windows did pick the lengths up while they lived
}

}  // namespace
}  // namespace kwelvox
