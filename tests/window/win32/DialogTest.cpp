// The Win32 window's dialogs and its description checks: the error dialog's text and answers,
// the simple message box, and windows without a description or with a handler left unbound.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Win32Probe.h"
#include "window/ErrorDialogText.h"
#include "window/FormDescription.h"
#include "window/win32/Forms.h"

namespace kwelvox {
namespace {

using namespace kwelvox::testing;

const std::string kErrorTail =
    "\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Abort to kill the program.";

TEST(ErrorDialogText, AddsAFullStopOnlyWhenMissing) {
  struct Case {
    std::string message, sentence;
  };
  for (const Case& c : {
           Case{"Unable to open file \"cfg.ini\"", "Unable to open file \"cfg.ini\"."},
           Case{"Ends with one.", "Ends with one."},
           Case{"\"12 Hz\" is an invalid integer.", "\"12 Hz\" is an invalid integer."},
           Case{"Ends in a quote \"x.\"", "Ends in a quote \"x.\"."},
           Case{"\"" + std::string(200, '1') + "\xE2\x80\xA6\"", "\"" + std::string(200, '1') + "\xE2\x80\xA6\"."},
           Case{"Two lines\r\nhere", "Two lines\r\nhere."},
           Case{"", "."},
       }) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ErrorDialogText(c.message), c.sentence + kErrorTail);
  }
}

struct ErrorAnswerCase {
  const char* name;
  Answer answer;
  ErrorChoice choice;
};

void PrintTo(const ErrorAnswerCase& c, std::ostream* out) { *out << c.name; }

class ErrorDialogAnswers : public ::testing::TestWithParam<ErrorAnswerCase> {};

// OK is the default; Escape and the close box count as OK, and only Abort says Abort.
TEST_P(ErrorDialogAnswers, ShowItsTextAndTellTheChoice) {
  DialogAnswerer answerer(GetParam().answer);
  const ErrorChoice choice = ShowErrorDialog("Unable to open file \"cfg.ini\"");
  const DialogSeen& seen = answerer.Seen();
  ASSERT_TRUE(seen.shown);
  EXPECT_TRUE(seen.closedByAnswer);
  EXPECT_EQ(choice, GetParam().choice);
  EXPECT_EQ(seen.className, "#32770");
  EXPECT_EQ(seen.title, "Kwelvox");
  EXPECT_EQ(seen.texts, std::vector<std::string>{"Unable to open file \"cfg.ini\"." + kErrorTail});
  EXPECT_EQ(seen.buttons, (std::vector<std::string>{"OK", "Abort"}));
  EXPECT_EQ(seen.defaultButton, "OK");
  EXPECT_TRUE(seen.icon);
}

INSTANTIATE_TEST_SUITE_P(Win32, ErrorDialogAnswers,
                         ::testing::Values(ErrorAnswerCase{"Ok", {Answer::Button, "OK"}, ErrorChoice::Ok},
                                           ErrorAnswerCase{"Abort", {Answer::Button, "Abort"}, ErrorChoice::Abort},
                                           ErrorAnswerCase{"Escape", {Answer::Escape, ""}, ErrorChoice::Ok},
                                           ErrorAnswerCase{"CloseBox", {Answer::CloseBox, ""}, ErrorChoice::Ok}),
                         [](const auto& info) { return std::string(info.param.name); });

// No icon, one OK, the application's title, the text as given: CR LF and "&" included.
TEST(ShowMessage, ShowsItsTextWithOneOk) {
  for (const std::string text : {"Kwelvox is already running.", "cfg.ini not found!",
                                 "Change the Output Sound Device ID on cfg.ini!\r\nRead the Readme.TXT for more "
                                 "information on how to configure this software.",
                                 "Bässe & <b>Höhen</b>"}) {
    SCOPED_TRACE(text);
    DialogAnswerer answerer({Answer::Button, "OK"});
    ShowMessage(text);
    const DialogSeen& seen = answerer.Seen();
    ASSERT_TRUE(seen.shown);
    EXPECT_TRUE(seen.closedByAnswer);
    EXPECT_EQ(seen.title, "Kwelvox");
    EXPECT_EQ(seen.texts, std::vector<std::string>{text});
    EXPECT_EQ(seen.buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(seen.icon);
  }
}

// A window class without its stored description is refused while descriptions are required.
class NoDescription : public TForm {
 public:
  NoDescription() { LoadDescription(nullptr, {}); }
};

TEST(RequireDerivedFormResource, RefusesAWindowWithoutDescription) {
  RequireDerivedFormResource = true;
  EXPECT_THROW(NoDescription{}, EResNotFound);
  RequireDerivedFormResource = false;
  EXPECT_EQ(NoDescription{}.Handle(), nullptr);
}

// Every handler the description names needs a binding, checked before any window is made:
// a mistake in the program shows at once, not as a switch that silently does nothing.
class PartlyBound : public TForm {
 public:
  PartlyBound() {
    LoadDescription(&form::kForm1, {{"FormCreate", [] {}}, {"CheckBox1Change", [] {}}, {"CheckBox3Change", [] {}}});
  }
};

TEST(LoadDescription, RefusesAHandlerLeftUnbound) {
  try {
    PartlyBound form;
    FAIL() << "built a window with CheckBox2Change unbound";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Form Form1 names handler CheckBox2Change, which is not bound");
  }
}

}  // namespace
}  // namespace kwelvox
