// The real program's window on a virtual display: what it shows while routing, and how it
// ends on each start-up path.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KwelvoxOnDesktop.h"

namespace kwelvox::test {
namespace {

using namespace std::chrono_literals;

// Each test starts the program, polls the virtual display or the sound server until the expected
// state appears, then acts on it and checks the result. Waits return an empty optional on timeout,
// so each is asserted before its value is read. The main window and the message boxes are both
// found under the title "Kwelvox", so the tests tell them apart by the 376 x 194 size or by window
// id.
TEST_F(KwelvoxOnDesktop, ScreenshotOfTheRoutingWindow) {
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  EXPECT_EQ(window->x, 479);
  EXPECT_EQ(window->y, 247);
  // Label2 is polled every 40 ms; a few polls make sure it has a block length to show.
  Sleep(500ms);

  const std::string png = std::string(KWELVOX_ARTIFACTS_DIR) + "/window.png";
  std::filesystem::create_directories(KWELVOX_ARTIFACTS_DIR);
  // A picture left by an earlier run would otherwise be measured if no new one were written;
  // removing a file that isn't there is no error.
  std::filesystem::remove(png);
  ASSERT_TRUE(display_.Screenshot(window->id, png));
  const auto size = PngSize(png);
  ASSERT_TRUE(size) << png;
  EXPECT_EQ(size->first, 376);
  EXPECT_EQ(size->second, 194);
}

TEST_F(KwelvoxOnDesktop, WithoutSettingsAMessageThenExitCodeZero) {
  StartKwelvox(std::nullopt);
  std::optional<WindowGeometry> message;
  // Covers only the polls up to the first message: a main window that opens after that isn't
  // noticed.
  bool mainWindowSeen = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const WindowGeometry& w : display_.Windows("Kwelvox")) {
          if (w.width == 376 && w.height == 194)
            mainWindowSeen = true;
          else
            message = w;
        }
        return message.has_value();
      },
      20s))
      << ProgramOutput();
  // The box must still be up before the key goes to it, so the exit below follows from Return and
  // not from a box that closed by itself.
  EXPECT_FALSE(display_.Windows("Kwelvox").empty());

  ASSERT_TRUE(display_.Key(message->id, "Return"));
  const std::optional<int> code = WaitForExit(10s);
  ASSERT_TRUE(code) << "still running after Return";
  EXPECT_EQ(*code, 0) << ProgramOutput();
  EXPECT_FALSE(mainWindowSeen);
}

TEST_F(KwelvoxOnDesktop, ASecondStartSaysSoThenExitCodeZeroAndTheFirstRoutesOn) {
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  const auto routing = [&] { return CountStreams("source-outputs") == 1 && CountStreams("sink-inputs") == 2; };
  // The first instance has to reach its full stream count before the second starts; otherwise a
  // stream it opened late could be taken for one of the second's.
  ASSERT_TRUE(WaitFor(routing, 10s)) << "source-outputs " << CountStreams("source-outputs") << ", sink-inputs "
                                     << CountStreams("sink-inputs");

  StartAnotherKwelvox();
  std::optional<WindowGeometry> message;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const WindowGeometry& w : display_.Windows("Kwelvox")) {
          // The first instance's window is listed too, so it is ruled out by id; size is checked
          // separately below.
          if (w.id != window->id) message = w;
        }
        return message.has_value();
      },
      20s))
      << ProgramOutput();
  // The box is all there is of the second: no window of its own, no stream on the server.
  EXPECT_FALSE(message->width == 376 && message->height == 194);
  // The counts cover the whole server, so an unchanged 1 and 2 show both that the second added no
  // stream and that the first lost none.
  EXPECT_TRUE(routing()) << "source-outputs " << CountStreams("source-outputs") << ", sink-inputs "
                         << CountStreams("sink-inputs");

  ASSERT_TRUE(display_.Key(message->id, "Return"));
  const std::optional<int> code = WaitForAnotherExit(10s);
  ASSERT_TRUE(code) << "still running after Return";
  EXPECT_EQ(*code, 0) << ProgramOutput();

  // With no time to wait, an empty result means the first process is still running.
  EXPECT_FALSE(WaitForExit(0ms)) << "the first one ended";
  const auto windows = display_.Windows("Kwelvox");
  // Fatal on a mismatch, because the next line indexes the list.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].id, window->id);
  EXPECT_TRUE(routing());
}

TEST_F(KwelvoxOnDesktop, ClosingTheWindowWhileRoutingExitCodeZero) {
  StartKwelvox(kRoutingConfig);
  const auto window = WaitForMainWindow();
  ASSERT_TRUE(window) << ProgramOutput();
  // Capture plus the two devices' playback.
  ASSERT_TRUE(WaitFor([&] { return CountStreams("source-outputs") == 1 && CountStreams("sink-inputs") == 2; }, 10s))
      << "source-outputs " << CountStreams("source-outputs") << ", sink-inputs " << CountStreams("sink-inputs");

  // Sent only once all three streams exist, so the shutdown tested is one from active routing, not
  // from a half-finished start.
  ASSERT_TRUE(display_.RequestClose(window->id));
  const std::optional<int> code = WaitForExit(10s);
  ASSERT_TRUE(code) << "still running after the window was closed";
  EXPECT_EQ(*code, 0) << ProgramOutput();
}

}  // namespace
}  // namespace kwelvox::test
