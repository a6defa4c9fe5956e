// The routing side of the Win32 main window; the Win32 side is in Forms.cpp. No <windows.h>
// here (see Forms.h).
#include "window/win32/Unit1.h"

#include "audio/routing/BlockLengthMailbox.h"
#include "audio/routing/ChannelSwitch.h"
#include "base/StatusLine.h"
#include "window/FormDescription.h"

namespace kwelvox {

TForm1* Form1 = nullptr;

namespace {
// How often the window's thread picks up the capture thread's latest block length.
constexpr unsigned kHandOverPollMs = 40;

// How often the captions are checked against the devices that are there now.
constexpr unsigned kDeviceWatchMs = 250;
}  // namespace

TForm1::TForm1() {
  LoadDescription(&form::kForm1, {{"FormCreate", [this] { FormCreate(); }},
                                  {"CheckBox1Change", [this] { CheckBox1Change(); }},
                                  {"CheckBox2Change", [this] { CheckBox2Change(); }},
                                  {"CheckBox3Change", [this] { CheckBox3Change(); }}});
  CheckBox1 = Control("CheckBox1"), CheckBox2 = Control("CheckBox2"), CheckBox3 = Control("CheckBox3");
  Label1 = Control("Label1"), Label2 = Control("Label2"), Label3 = Control("Label3"), Label4 = Control("Label4"),
  Label5 = Control("Label5");
  StatusLine = Control("StatusLine");
  // Label4 and Label5 keep their 1x1 until a device name arrives, as in the Qt window.
  for (HWND c : {Label1, Label2, Label3, CheckBox1, CheckBox2, CheckBox3}) AutoSize(c);

  // The capture thread never touches a control: it posts into a mailbox that this timer empties.
  StartTimer(kHandOverPollMs, [this] { ShowLatestBlockLength(); });
  StartTimer(kDeviceWatchMs, [this] { WatchDevices(); });
  StartTimer(form::kSettingsWatchMs, [this] { WatchSettings(); });

  DoCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  session_.create(*this);
  ShowStatus();
}

void TForm1::CheckBox1Change() { switchChannel(Channel::Main, Checked(CheckBox1)); }
void TForm1::CheckBox2Change() { switchChannel(Channel::Fx1, Checked(CheckBox2)); }
void TForm1::CheckBox3Change() { switchChannel(Channel::Fx2, Checked(CheckBox3)); }

void* TForm1::nativeHandle() { return Handle(); }

void TForm1::setMainDeviceCaption(const std::string& text) {
  SetCaption(Label4, text);
  AutoSize(Label4);
}

void TForm1::setSecondDeviceCaption(const std::string& text) {
  SetCaption(Label5, text);
  AutoSize(Label5);
}

void TForm1::WatchDevices() {
  if (session_.watchDevices(*this)) SetSwitchesAgain();
  ShowStatus();
}

void TForm1::WatchSettings() {
  if (session_.watchSettings(*this)) SetSwitchesAgain();
  ShowStatus();
}

// New streams take the switches as they stand.
void TForm1::SetSwitchesAgain() {
  CheckBox1Change();
  CheckBox2Change();
  CheckBox3Change();
}

void TForm1::ShowStatus() {
  if (const std::optional<std::string> line = takeStatus()) SetCaption(StatusLine, AsStatus(*line));
}

void TForm1::ShowLatestBlockLength() {
  if (auto length = LatestBlockLength.take()) {
    // Every block posts its length, nearly always the same one: a label set to its own text
    // would only repaint (Qt's labels skip that by themselves).
    std::string text = std::to_string(*length);
    if (text == shownBlockLength_) return;
    SetCaption(Label2, text);
    AutoSize(Label2);
    shownBlockLength_ = std::move(text);
  }
}

}  // namespace kwelvox
