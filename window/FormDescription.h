#pragma once
// The main window as data: its own properties and its nine controls in creation order. Both
// windows follow it: the Qt window through resources/Unit1.ui, which a test holds to this table,
// and the Win32 window, which builds its controls from it. Pixels are the window's own,
// unscaled (the Windows program is DPI-unaware). No toolkit here, so both sides can include it.

#include <span>
#include <string_view>

namespace kwelvox::form {

enum class ControlClass { Label, CheckBox };

inline constexpr int kNoTabOrder = -1;

struct ControlDescription {
  ControlClass controlClass;
  std::string_view name;
  int left, top, width, height;  // in the window's client area; the caption then resizes it
  std::string_view caption;      // UTF-8, shown as typed
  int tabOrder;                  // 0, 1, ...; kNoTabOrder: takes no focus
  std::string_view onChange;     // the handler's name; empty for none
};

struct FormDescription {
  std::string_view className;  // the window's class, TForm1
  std::string_view name;       // the one instance's name, Form1
  std::string_view caption;
  int left, top;                                 // where the window goes on the screen
  int clientWidth, clientHeight;                 // the inside of the window, without frame and title bar
  std::string_view onCreate;                     // the handler's name; empty for none
  std::span<const ControlDescription> controls;  // in creation order
};

inline constexpr ControlDescription kForm1Controls[] = {
    {ControlClass::Label, "Label1", 24, 32, 51, 15, "RbLength", kNoTabOrder, ""},
    {ControlClass::Label, "Label2", 88, 32, 34, 15, "Label2", kNoTabOrder, ""},
    {ControlClass::Label, "Label3", 24, 16, 197, 15, "Kwelvox v0.1 (WASAPI LOOPBACK)", kNoTabOrder, ""},
    {ControlClass::CheckBox, "CheckBox1", 24, 88, 91, 19, "MainChannel", 0, "CheckBox1Change"},
    {ControlClass::CheckBox, "CheckBox2", 24, 111, 81, 19, "FxChannel1", 1, "CheckBox2Change"},
    {ControlClass::CheckBox, "CheckBox3", 24, 135, 81, 19, "FxChannel2", 2, "CheckBox3Change"},
    {ControlClass::Label, "Label4", 24, 48, 1, 1, "", kNoTabOrder, ""},
    {ControlClass::Label, "Label5", 24, 64, 1, 1, "", kNoTabOrder, ""},
    // Under the switches: what Kwelvox is doing now, one line cut to the window's width.
    {ControlClass::Label, "StatusLine", 24, 166, 328, 15, "", kNoTabOrder, ""},
};

inline constexpr FormDescription kForm1{"TForm1", "Form1", "Kwelvox", 479, 247, 376, 194, "FormCreate", kForm1Controls};

// How often the windows look at the settings file: a saved change is taken within two looks.
inline constexpr int kSettingsWatchMs = 25;

// Win32 tabs through controls in creation order, so a description it builds must number its
// tab stops 0, 1, ... in that order.
constexpr bool TabOrderFollowsCreation(const FormDescription& form) {
  int next = 0;
  for (const ControlDescription& c : form.controls) {
    if (c.tabOrder == kNoTabOrder) continue;
    if (c.tabOrder != next) return false;
    ++next;
  }
  return true;
}
static_assert(TabOrderFollowsCreation(kForm1));

}  // namespace kwelvox::form
