// The main window as built, its creation handler's paths, the switches and the block-length
// hand-over, on the offscreen platform against the recording audio double.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <algorithm>
#include <filesystem>

#include "DialogProbe.h"
#include "RecordingAudio.h"
#include "audio/routing/BlockLengthMailbox.h"
#include "audio/routing/RoutingState.h"
#include "audio/routing/StartRouting.h"
#include "base/StatusLine.h"
#include "config/Config.h"
#include "support/TempWorkDir.h"
#include "window/Unit1.h"

namespace kwelvox {
namespace {

using testing::Audio;
using testing::DialogSeen;

class WindowTest : public test::TempWorkDir {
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
    TempWorkDir::TearDown();
  }
  TForm1* Create(const std::string& ini) {
    WriteFile("cfg.ini", ini);
    form_ = CreateForm(Form1);
    return form_;
  }
  TForm1* form_ = nullptr;
};

struct ControlSpec {
  const char* name;
  const char* className;
  int left, top;
  const char* caption;
};

TEST_F(WindowTest, BuiltAsDescribed) {
  TForm1* w = Create("[config]\ndevice=0\n");
  EXPECT_EQ(Form1, w);
  EXPECT_EQ(w->objectName(), "Form1");
  EXPECT_EQ(w->geometry(), QRect(479, 247, 376, 194));
  EXPECT_EQ(w->windowTitle(), "Kwelvox");

  // In creation order, which is the order of the window's children.
  const ControlSpec specs[] = {
      {"Label1", "QLabel", 24, 32, "RbLength"},
      {"Label2", "QLabel", 88, 32, "Label2"},
      {"Label3", "QLabel", 24, 16, "Kwelvox v0.1 (WASAPI LOOPBACK)"},
      {"CheckBox1", "QCheckBox", 24, 88, "MainChannel"},
      {"CheckBox2", "QCheckBox", 24, 111, "FxChannel1"},
      {"CheckBox3", "QCheckBox", 24, 135, "FxChannel2"},
      {"Label4", "QLabel", 24, 48, "out1:No sound"},
      {"Label5", "QLabel", 24, 64, ""},
      {"StatusLine", "QLabel", 24, 166, nullptr},  // its texts: StatusLineSaysWhatKwelvoxDoes
  };
  const auto children = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(children.size(), std::size(specs));
  for (size_t i = 0; i < std::size(specs); ++i) {
    const ControlSpec& s = specs[i];
    QWidget* c = children[static_cast<qsizetype>(i)];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(c->objectName(), s.name);
    EXPECT_STREQ(c->metaObject()->className(), s.className);
    EXPECT_EQ(c->pos(), QPoint(s.left, s.top));
    if (auto* label = qobject_cast<QLabel*>(c)) {
      if (!s.caption) continue;
      EXPECT_EQ(label->text(), s.caption);
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
      if (!label->text().isEmpty()) {
        EXPECT_GE(label->width(), label->sizeHint().width());  // sized to its caption
      }
    } else {
      auto* box = qobject_cast<QCheckBox*>(c);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->text(), s.caption);
      EXPECT_FALSE(box->isChecked());
      EXPECT_FALSE(box->isTristate());
      EXPECT_GE(box->width(), box->sizeHint().width());
    }
  }
  EXPECT_EQ(w->Label1, children[0]);
  EXPECT_EQ(w->CheckBox3, children[5]);
}

TEST_F(WindowTest, TabMovesThroughTheSwitchesInOrder) {
  TForm1* w = Create("[config]\n");
  w->show();
  QApplication::setActiveWindow(w);
  w->CheckBox1->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->CheckBox1->hasFocus(); }));
  QTest::keyClick(w, Qt::Key_Tab);
  EXPECT_TRUE(w->CheckBox2->hasFocus());
  QTest::keyClick(w, Qt::Key_Tab);
  EXPECT_TRUE(w->CheckBox3->hasFocus());
}

TEST_F(WindowTest, CreationOpensDevicesAndNamesThem) {
  TForm1* w = Create("[config]\ntweeter=2\n");
  EXPECT_EQ(w->Label4->text(), "out1:No sound");
  EXPECT_EQ(w->Label5->text(), "out2:Tweeters");
  EXPECT_EQ(Audio().log.front(), "Init(2, 48000, 0, other-window, null)");
  EXPECT_EQ(Audio().log.back(), "WASAPI_Start()");
  EXPECT_GE(w->Label5->width(), w->Label5->sizeHint().width());
}

TEST_F(WindowTest, Label2ShowsTheLatestHandedOverLength) {
  TForm1* w = Create("[config]\n");
  EXPECT_EQ(w->Label2->text(), "Label2");
  LatestBlockLength.post(480);
  LatestBlockLength.post(960);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w->Label2->text() == "960"; }, 10000));
}

void ClickIndicator(QCheckBox* box);

// The status line: the settings file at first, then the latest line the routing says, first
// letter up; the whole of it, and where the settings and the Readme are, in its tooltip.
TEST_F(WindowTest, StatusLineSaysWhatKwelvoxDoes) {
  TForm1* w = Create("[config]\n");
  const QString file = QString::fromStdString(std::filesystem::current_path().string() + "/cfg.ini");
  EXPECT_EQ(w->StatusLine->text(), "Settings from " + file);
  EXPECT_TRUE(w->StatusLine->toolTip().contains("Readme"));
  for (const char* line : {"waiting for the sound server", "paused: the default output is \"Headphones\"",
                           "capturing what \"Speakers\" plays"}) {
    postStatus(line);
    QString shown = QString::fromUtf8(line);
    shown[0] = shown[0].toUpper();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->StatusLine->text() == shown; }, 10000)) << line;
  }
  // A line longer than the window is cut there; the tooltip has all of it.
  const std::string longLine = "lost the capture of " + std::string(200, 'x');
  postStatus(longLine);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w->StatusLine->toolTip().contains(QString::fromStdString(longLine.substr(1))); }, 10000));
  EXPECT_LE(w->StatusLine->fontMetrics().horizontalAdvance(w->StatusLine->text()), w->StatusLine->width());
}

// A settings file saved while running: a bad one changes nothing and says why; filters change on
// the streams that play; a new device starts the routing again, the switches as they stood.
TEST_F(WindowTest, SavedSettingsTakeEffectWhileRunning) {
  TForm1* w = Create("[config]\ntweeter=2\nxover=80\n");
  w->show();
  ClickIndicator(w->CheckBox1);
  const auto saved = [&](const std::string& ini, const QString& status) {
    Audio().log.clear();
    WriteFile("cfg.ini", ini);
    return QTest::qWaitFor([&] { return w->StatusLine->toolTip().startsWith(status); }, 10000);
  };

  ASSERT_TRUE(saved("[config]\ntweeter=2\n\nxover=12x\n", "Settings not applied: \"12x\" is an invalid integer (line 4, xover)"));
  EXPECT_EQ(Config.xover, 80);
  EXPECT_EQ(Audio().log, std::vector<std::string>{});

  ASSERT_TRUE(saved("[config]\ntweeter=2\nxover=120\n", "Settings applied"));
  EXPECT_EQ(Config.xover, 120);
  const auto called = [](const std::string& start) {
    return std::any_of(Audio().log.begin(), Audio().log.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_TRUE(called("FXSetParameters"));
  EXPECT_FALSE(called("Free()") || called("Init("));

  ASSERT_TRUE(saved("[config]\ntweeter=2\nxover=120\nbuffer=80\n", "Settings applied: the routing starts again"));
  EXPECT_EQ(Config.buffer, 80);
  ASSERT_GE(Audio().log.size(), 2u);
  EXPECT_EQ(Audio().log[0], "WASAPI_Free()");
  EXPECT_EQ(Audio().log[1], "Free()");
  EXPECT_TRUE(called("WASAPI_Start()"));
  EXPECT_TRUE(w->CheckBox1->isChecked());
  EXPECT_TRUE(called("SetAttribute(" + std::to_string(MainStream) + ", 2, 1)"));  // the switch as it stood
}

// Clicks the indicator itself: a click in the middle of a wide box can miss it.
void ClickIndicator(QCheckBox* box) {
  QStyleOptionButton option;
  option.initFrom(box);
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
}

struct SwitchCase {
  int deviceIsSub;
  const char* onCall;  // nullptr: turning on makes no call
};

class WindowSwitches : public WindowTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(WindowSwitches, EachSwitchSetsItsOwnStream) {
  TForm1* w = Create("[config]\ntweeter=2\ndevice_is_sub=" + std::to_string(GetParam().deviceIsSub) + "\n");
  w->show();
  const std::pair<QCheckBox*, HSTREAM> switches[] = {
      {w->CheckBox1, MainStream}, {w->CheckBox2, Fx1Stream}, {w->CheckBox3, Fx2Stream}};
  for (auto [box, stream] : switches) {
    SCOPED_TRACE(box->objectName().toStdString());
    const std::string s = std::to_string(stream);
    Audio().log.clear();
    ClickIndicator(box);
    ASSERT_TRUE(box->isChecked());
    std::vector<std::string> expected;
    if (GetParam().onCall) expected.push_back("SetAttribute(" + s + ", 2, 1)");
    EXPECT_EQ(Audio().log, expected);

    Audio().log.clear();
    ClickIndicator(box);
    ASSERT_FALSE(box->isChecked());
    EXPECT_EQ(Audio().log, std::vector<std::string>{"SetAttribute(" + s + ", 2, 0)"});
  }
}

INSTANTIATE_TEST_SUITE_P(Window, WindowSwitches,
                         ::testing::Values(SwitchCase{0, "on"}, SwitchCase{1, "on"}, SwitchCase{2, nullptr},
                                           SwitchCase{-1, nullptr}),
                         [](const auto& info) {
                           const int sub = info.param.deviceIsSub;
                           return "DeviceIsSub" + std::string(sub < 0 ? "Minus" : "") +
                                  std::to_string(sub < 0 ? -sub : sub);
                         });

const char* const kErrorTail =
    "\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Abort to kill the program.";

// OK (or Escape, or the close box) in the error dialog: a silent window without device names.
TEST_F(WindowTest, MalformedValueOkOpensASilentWindow) {
  for (auto answer : {QMessageBox::Ok, QMessageBox::NoButton}) {
    delete form_;
    form_ = nullptr;
    Audio().Reset();
    DialogSeen seen;
    testing::AnswerNextDialog(&seen, answer);
    TForm1* w = Create("[config]\ndevice=1\nfreq=48k\nbuffer=20\n");
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.title, "Kwelvox");
    EXPECT_EQ(seen.text, QString("\"48k\" is an invalid integer.") + kErrorTail);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, (QList<QMessageBox::StandardButton>{QMessageBox::Ok, QMessageBox::Abort}));
    EXPECT_EQ(seen.defaultButton, QMessageBox::Ok);
    EXPECT_EQ(seen.escapeButton, QMessageBox::Ok);
    EXPECT_TRUE(Audio().log.empty());
    EXPECT_EQ(w->Label4->text(), "");
    EXPECT_EQ(w->Label5->text(), "");
    EXPECT_EQ(w->Label2->text(), "Label2");
    EXPECT_EQ(Config.device, 1);  // read before the failing key
    EXPECT_EQ(Config.buffer, 0);  // never reached
    ClickIndicator(w->CheckBox1);
    EXPECT_TRUE(w->CheckBox1->isChecked());
    EXPECT_EQ(Audio().log, std::vector<std::string>{"SetAttribute(0, 2, 1)"});
  }
}

// A file that stopped the routing at start (the error dialog answered OK): once saved right,
// the routing starts, without a restart.
TEST_F(WindowTest, AFileSavedRightAfterAStartUpErrorStartsTheRouting) {
  struct Case {
    const char* atStart;
    const char* dialogStart;
  };
  for (const Case& c : {Case{"[config]\nfreq=48k\n", "\"48k\" is an invalid integer"},
                        Case{"[config]\ninput=virtual\n", "input=virtual: Kwelvox cannot make a device of its own"}}) {
    SCOPED_TRACE(c.atStart);
    delete form_;
    form_ = nullptr;
    Audio().Reset();
    Audio().devices = {{0, {"No sound", "", 0}}, {2, {"Tweeters", "tweeters", 0}}};
    Audio().makesDevices = false;  // as on Windows
    DialogSeen seen;
    testing::AnswerNextDialog(&seen, QMessageBox::Ok);
    TForm1* w = Create(c.atStart);
    ASSERT_TRUE(seen.shown);
    EXPECT_TRUE(seen.text.startsWith(c.dialogStart)) << seen.text.toStdString();
    EXPECT_TRUE(Audio().log.empty());
    QTest::qWait(100);  // a modification time apart from the first save's
    WriteFile("cfg.ini", "[config]\ntweeter=2\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->Label5->text() == "out2:Tweeters"; }, 10000));
    EXPECT_NE(std::find(Audio().log.begin(), Audio().log.end(), "WASAPI_Start()"), Audio().log.end());
  }
}

// A device name is the sound server's text, shown as it is: markup in it is not interpreted.
TEST_F(WindowTest, DeviceNamesShowAsTyped) {
  Audio().devices[2] = {"<b>Tweeters</b>", "tweeters", 0};
  TForm1* w = Create("[config]\ntweeter=2\n");
  EXPECT_EQ(w->Label5->text(), "out2:<b>Tweeters</b>");
  // Shown as rich text, the tags would take no room and the name would be bold.
  EXPECT_GE(w->Label5->sizeHint().width(), w->Label5->fontMetrics().horizontalAdvance("out2:<b>Tweeters</b>"));
}

// Message boxes show their text as typed, markup and all, and the CR LF of the program's
// messages still breaks their lines.
TEST_F(WindowTest, DialogsShowTheirTextAsTypedWithItsLineBreaks) {
  struct Case {
    QString text;
    int lines;
  };
  for (const Case& c : {Case{"one\r\ntwo", 2}, Case{"<b>one</b>\r\ntwo", 2}, Case{"<i>one</i> <br> two", 1},
                        Case{"one\r\n\r\ntwo", 3}}) {
    SCOPED_TRACE(c.text.toStdString());
    DialogSeen seen;
    testing::AnswerNextDialog(&seen, QMessageBox::Ok);
    ShowMessage(c.text);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, c.text);
    EXPECT_EQ(seen.textFormat, Qt::PlainText);
    EXPECT_EQ(seen.textLines, c.lines);
  }
}

// A value from the file reaches the error dialog as text, not markup, and a runaway one by
// its first 200 characters only: the dialog keeps to the screen.
TEST_F(WindowTest, ErrorDialogQuotesValuesAsTextAndBriefly) {
  struct Case {
    std::string value;
    QString quoted;
  };
  for (const Case& c :
       {Case{"<b>big</b>", "<b>big</b>"}, Case{std::string(100000, '1'), QString(200, '1') + QChar(0x2026)}}) {
    SCOPED_TRACE(c.value.substr(0, 20));
    delete form_;
    form_ = nullptr;
    DialogSeen seen;
    testing::AnswerNextDialog(&seen, QMessageBox::Ok);
    Create("[config]\nxover=" + c.value + "\n");
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, "\"" + c.quoted + "\" is an invalid integer." + kErrorTail);
    EXPECT_EQ(seen.textFormat, Qt::PlainText);
    EXPECT_GE(seen.textLines, 4);  // the message, a blank line, the two choices
    EXPECT_LT(seen.size.height(), 400);
  }
}

TEST(ErrorDialogText, AddsAFullStopOnlyWhenMissing) {
  EXPECT_EQ(ErrorDialogText("Unable to open file \"cfg.ini\""),
            QString("Unable to open file \"cfg.ini\".") + kErrorTail);
  EXPECT_EQ(ErrorDialogText("Ends with one."), QString("Ends with one.") + kErrorTail);
}

// Paths that end the process: run in a child so the exit code can be seen.
struct StopCase {
  const char* name;
  const char* ini;  // nullptr: no file; "DIR": a directory named cfg.ini; "FIFO": a named pipe
  QMessageBox::StandardButton answer;
  const char* dialogPattern;
};

class WindowStops : public WindowTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(WindowStops, ShowTheirMessageAndExitWithZero) {
  const StopCase& c = GetParam();
  if (c.ini && std::string(c.ini) == "DIR")
    std::filesystem::create_directory("cfg.ini");
  else if (c.ini && std::string(c.ini) == "FIFO")
    ASSERT_EQ(::mkfifo("cfg.ini", 0644), 0);
  else if (c.ini)
    WriteFile("cfg.ini", c.ini);
  InstallStartupStop();
  EXPECT_EXIT(
      {
        DialogSeen seen;
        testing::AnswerNextDialog(&seen, c.answer, true);
        CreateForm(Form1);
        std::fprintf(stderr, "WINDOW CREATED\n");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), c.dialogPattern);
}

#define NO_ICON_OK "DIALOG title=\\[Kwelvox\\] icon=0 buttons=1024 default=1024 escape=1024 text="
INSTANTIATE_TEST_SUITE_P(
    Window, WindowStops,
    ::testing::Values(StopCase{"NoFile", nullptr, QMessageBox::Ok, NO_ICON_OK "\\[cfg.ini not found!\\]\n$"},
                      StopCase{"Directory", "DIR", QMessageBox::Ok, NO_ICON_OK "\\[cfg.ini not found!\\]\n$"},
                      StopCase{"Placeholder", "[config]\ndevice = 'CHANGE_ME'\n", QMessageBox::Ok,
                               NO_ICON_OK
                               "\\[Change the Output Sound Device ID on cfg.ini!\\\\r\\\\nRead the Readme.TXT for "
                               "more information on how to configure this software.\\]\n$"},
                      StopCase{"MalformedAbort", "[config]\nxover=12 Hz\n", QMessageBox::Abort,
                               "DIALOG title=\\[Kwelvox\\] icon=3 buttons=1024,262144 default=1024 escape=1024 "
                               "text=\\[\"12 Hz\" is an invalid integer.\\\\r\\\\n\\\\r\\\\nPress OK.*program.\\]\n$"},
                      // A named pipe neither blocks start-up nor is read: the file cannot be opened.
                      StopCase{"NamedPipeAbort", "FIFO", QMessageBox::Abort,
                               "DIALOG title=\\[Kwelvox\\] icon=3 buttons=1024,262144 default=1024 escape=1024 "
                               "text=\\[Unable to open file \"cfg.ini\".\\\\r\\\\n\\\\r\\\\nPress OK.*program.\\]\n$"}),
    [](const auto& info) { return std::string(info.param.name); });

// A window class without its stored description is refused while descriptions are required.
struct SomeDescription {
  void setupUi(QWidget*) {}
};

class NoDescription : public TForm {
 public:
  NoDescription() {
    setObjectName("NoDescription");
    LoadDescription<SomeDescription>(nullptr);
  }
};

TEST(RequireDerivedFormResource, RefusesAWindowWithoutDescription) { EXPECT_THROW(NoDescription{}, EResNotFound); }

}  // namespace
}  // namespace kwelvox
