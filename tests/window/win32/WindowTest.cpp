// The Win32 main window as built from its description, its creation handler's paths, the
// switches, the block-length hand-over and the device captions, against the recording audio
// double. Real windows: these need a display (Xvfb under wine).

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingAudio.h"
#include "Win32Probe.h"
#include "audio/routing/BlockLengthMailbox.h"
#include "audio/routing/RoutingState.h"
#include "audio/routing/StartRouting.h"
#include "base/StatusLine.h"
#include "config/Config.h"
#include "support/TempWorkDir.h"
#include "window/ErrorDialogText.h"
#include "window/FormDescription.h"
#include "window/win32/Unit1.h"

namespace kwelvox {
namespace {

using namespace kwelvox::testing;

class Win32Window : public test::TempWorkDir {
 protected:
  void SetUp() override {
    TempWorkDir::SetUp();
    resetRoutingState();
    Config = {};
    Audio().Reset();
    Audio().devices = {{0, {"No sound", "", 0}}, {2, {"Tweeters", "tweeters", 0}}};
    LatestBlockLength.take();
    takeStatus();
  }
  void TearDown() override {
    delete form_;
    form_ = nullptr;
    TempWorkDir::TearDown();
  }
  TForm1* Create(const std::string& ini) {
    delete form_;
    form_ = nullptr;
    WriteFile("cfg.ini", ini);
    form_ = CreateForm(Form1);
    return form_;
  }
  static Extent Size(HWND control) {
    const Box box = PlaceInParent(control);
    return {box.width, box.height};
  }
  TForm1* form_ = nullptr;
};

TEST_F(Win32Window, BuiltAsDescribed) {
  TForm1* w = Create("[config]\ndevice=0\n");
  EXPECT_EQ(Form1, w);
  const form::FormDescription& d = form::kForm1;
  EXPECT_EQ(ClassName(w->Handle()), d.className);
  EXPECT_EQ(Text(w->Handle()), d.caption);
  const Box outer = WindowBox(w->Handle());
  EXPECT_EQ(outer.left, d.left);
  EXPECT_EQ(outer.top, d.top);
  EXPECT_EQ(ClientExtent(w->Handle()), (Extent{d.clientWidth, d.clientHeight}));
  EXPECT_FALSE(IsVisible(w->Handle()));  // until the program shows it

  const HWND members[] = {w->Label1,    w->Label2, w->Label3, w->CheckBox1, w->CheckBox2,
                          w->CheckBox3, w->Label4, w->Label5, w->StatusLine};
  const std::vector<HWND> children = Children(w->Handle());
  ASSERT_EQ(children.size(), d.controls.size());
  ASSERT_EQ(std::size(members), d.controls.size());
  for (std::size_t i = 0; i < d.controls.size(); ++i) {
    const form::ControlDescription& c = d.controls[i];
    const HWND h = children[i];
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(h, members[i]);
    // The routing names the main device in the creation handler; the rest are as described.
    const std::string caption = c.name == "Label4" ? "out1:No sound" : std::string(c.caption);
    if (c.name != "StatusLine") {
      EXPECT_EQ(Text(h), caption);
    }
    const Box place = PlaceInParent(h);
    EXPECT_EQ(place.left, c.left);
    EXPECT_EQ(place.top, c.top);
    EXPECT_EQ(FontFace(h), MessageFontFace());
    if (c.name == "StatusLine") {  // its texts: StatusLineSaysWhatKwelvoxDoes; its size is fixed
      EXPECT_EQ(Size(h), (Extent{c.width, c.height}));
      continue;
    }
    const Extent text = TextExtent(h, caption);
    if (c.controlClass == form::ControlClass::Label) {
      EXPECT_EQ(ClassName(h), "Static");
      EXPECT_TRUE(ShowsAmpersandAsTyped(h));
      EXPECT_FALSE(IsTabStop(h));
      EXPECT_EQ(Size(h), (caption.empty() ? Extent{1, 1} : text));  // sized to its caption
    } else {
      EXPECT_EQ(ClassName(h), "Button");
      EXPECT_TRUE(IsAutoCheckBox(h));
      EXPECT_TRUE(IsTabStop(h));
      EXPECT_FALSE(IsChecked(h));
      EXPECT_GE(place.width, text.width + CheckBoxBoxWidth());
      EXPECT_GE(place.height, text.height);
    }
  }
}

// The status line: the settings file at first, then the latest line the routing says, first
// letter up; a settings file saved with a mistake says why it was not taken.
TEST_F(Win32Window, StatusLineSaysWhatKwelvoxDoes) {
  TForm1* w = Create("[config]\n");
  EXPECT_EQ(Text(w->StatusLine).rfind("Settings from ", 0), 0u) << Text(w->StatusLine);
  for (const std::string line : {"waiting for the sound server", "paused: the default output is \"Headphones\""}) {
    postStatus(line);
    const std::string shown = char(line[0] - 'a' + 'A') + line.substr(1);
    EXPECT_TRUE(PumpUntil([&] { return Text(w->StatusLine) == shown; })) << Text(w->StatusLine);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a modification time apart from the first save's
  WriteFile("cfg.ini", "[config]\nxover=12x\n");
  const std::string refused = "Settings not applied: \"12x\" is an invalid integer (line 2, xover)";
  EXPECT_TRUE(PumpUntil([&] { return Text(w->StatusLine) == refused; })) << Text(w->StatusLine);
  EXPECT_EQ(Config.xover, 0);
}

TEST_F(Win32Window, TabMovesThroughTheSwitchesInOrder) {
  TForm1* w = Create("[config]\n");
  w->Show();
  Focus(w->CheckBox1);
  ASSERT_EQ(FocusedWindow(), w->CheckBox1);
  // Labels take no focus: from the last switch, Tab comes round to the first.
  for (HWND next : {w->CheckBox2, w->CheckBox3, w->CheckBox1}) {
    PressTab(w->Handle());
    EXPECT_EQ(FocusedWindow(), next) << "expected " << Text(next) << ", focus on " << Text(FocusedWindow());
  }
}

TEST_F(Win32Window, CreationOpensDevicesAndNamesThem) {
  TForm1* w = Create("[config]\ntweeter=2\n");
  EXPECT_EQ(Text(w->Label4), "out1:No sound");
  EXPECT_EQ(Text(w->Label5), "out2:Tweeters");
  EXPECT_EQ(Size(w->Label5), TextExtent(w->Label5, "out2:Tweeters"));  // grown from 1x1
  // The window's own handle goes to the audio calls (the double tells only null from not).
  EXPECT_EQ(Audio().log.front(), "Init(2, 48000, 0, other-window, null)");
  EXPECT_EQ(Audio().log.back(), "WASAPI_Start()");
}

TEST_F(Win32Window, Label2ShowsTheLatestHandedOverLength) {
  TForm1* w = Create("[config]\n");
  EXPECT_EQ(Text(w->Label2), "Label2");
  LatestBlockLength.post(480);
  LatestBlockLength.post(960);
  EXPECT_TRUE(PumpUntil([&] { return Text(w->Label2) == "960"; })) << Text(w->Label2);
  EXPECT_EQ(Size(w->Label2), TextExtent(w->Label2, "960"));
}

// A device name is the sound system's text, shown as it is: UTF-8 in the program, an "&" drawn
// as typed, markup as text. The label grows to the whole of it.
TEST_F(Win32Window, DeviceNamesShowAsTyped) {
  const std::string name = "Bässe–Sub♪ & <b>Co</b>";
  Audio().devices[2] = {name.c_str(), "tweeters", 0};
  TForm1* w = Create("[config]\ntweeter=2\n");
  EXPECT_EQ(Text(w->Label5), "out2:" + name);
  EXPECT_EQ(Size(w->Label5), TextExtent(w->Label5, "out2:" + name));
}

// Every 250 ms the captions follow the devices: an output whose device went away says so, and
// its label grows for the mark and shrinks again when the device is back.
TEST_F(Win32Window, CaptionsFollowTheDevicesWhileRunning) {
  TForm1* w = Create("[config]\ntweeter=2\n");
  Audio().devices[2].flags = BASS_DEVICE_INIT | BASS_DEVICE_ENABLED;
  const Extent present = Size(w->Label5);
  for (const auto& [flags, caption] : {std::pair{BASS_DEVICE_INIT, "out2:Tweeters (missing)"},
                                       std::pair{BASS_DEVICE_INIT | BASS_DEVICE_ENABLED, "out2:Tweeters"}}) {
    SCOPED_TRACE(caption);
    Audio().devices[2].flags = flags;
    EXPECT_TRUE(PumpUntil([&] { return Text(w->Label5) == caption; })) << Text(w->Label5);
    EXPECT_EQ(Size(w->Label5), TextExtent(w->Label5, caption));
  }
  EXPECT_EQ(Size(w->Label5), present);
}

struct SwitchCase {
  int deviceIsSub;
  bool onSetsVolume;
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << "device_is_sub=" << c.deviceIsSub; }

class Win32WindowSwitches : public Win32Window, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Win32WindowSwitches, EachSwitchSetsItsOwnStream) {
  TForm1* w = Create("[config]\ntweeter=2\ndevice_is_sub=" + std::to_string(GetParam().deviceIsSub) + "\n");
  w->Show();
  const std::pair<HWND, HSTREAM> switches[] = {
      {w->CheckBox1, MainStream}, {w->CheckBox2, Fx1Stream}, {w->CheckBox3, Fx2Stream}};
  for (auto [box, stream] : switches) {
    SCOPED_TRACE(Text(box));
    const std::string s = std::to_string(stream);
    Audio().log.clear();
    Click(box);
    ASSERT_TRUE(IsChecked(box));
    std::vector<std::string> expected;
    if (GetParam().onSetsVolume) expected.push_back("SetAttribute(" + s + ", 2, 1)");
    EXPECT_EQ(Audio().log, expected);

    Audio().log.clear();
    Click(box);
    ASSERT_FALSE(IsChecked(box));
    EXPECT_EQ(Audio().log, std::vector<std::string>{"SetAttribute(" + s + ", 2, 0)"});
  }
}

INSTANTIATE_TEST_SUITE_P(Window, Win32WindowSwitches,
                         ::testing::Values(SwitchCase{0, true}, SwitchCase{1, true}, SwitchCase{2, false},
                                           SwitchCase{-1, false}),
                         [](const auto& info) {
                           const int sub = info.param.deviceIsSub;
                           return "DeviceIsSub" + std::string(sub < 0 ? "Minus" : "") +
                                  std::to_string(sub < 0 ? -sub : sub);
                         });

// OK, Escape or the close box in the error dialog: a silent window without device names,
// whose switches still work on the streams that are not there.
TEST_F(Win32Window, MalformedValueOkOpensASilentWindow) {
  for (const Answer& answer :
       {Answer{Answer::Button, "OK"}, Answer{Answer::Escape, ""}, Answer{Answer::CloseBox, ""}}) {
    SCOPED_TRACE(answer.kind);
    Audio().Reset();
    DialogAnswerer answerer(answer);
    TForm1* w = Create("[config]\ndevice=1\nfreq=48k\nbuffer=20\n");
    const DialogSeen& seen = answerer.Seen();
    ASSERT_TRUE(seen.shown);
    EXPECT_TRUE(seen.closedByAnswer);
    EXPECT_EQ(seen.title, "Kwelvox");
    EXPECT_EQ(seen.texts, std::vector<std::string>{ErrorDialogText("\"48k\" is an invalid integer.")});
    EXPECT_TRUE(seen.icon);
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"OK", "Abort"}));
    EXPECT_TRUE(Audio().log.empty());
    EXPECT_EQ(Text(w->Label4), "");
    EXPECT_EQ(Text(w->Label5), "");
    EXPECT_EQ(Text(w->Label2), "Label2");
    EXPECT_EQ(Config.device, 1);  // read before the failing key
    EXPECT_EQ(Config.buffer, 0);  // never reached
    Click(w->CheckBox1);
    EXPECT_TRUE(IsChecked(w->CheckBox1));
    EXPECT_EQ(Audio().log, std::vector<std::string>{"SetAttribute(0, 2, 1)"});
  }
}

}  // namespace
}  // namespace kwelvox
