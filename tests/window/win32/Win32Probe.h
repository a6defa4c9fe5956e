#pragma once
// What the Win32 window tests ask of real windows: classes, texts, places and styles, clicks,
// Tab, the message pump, and the modal dialogs answered from a second thread. No <windows.h>
// here, so a test can include the routing's recording double beside it (see window/win32/Forms.h).

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "window/win32/Forms.h"

namespace kwelvox::testing {

struct Box {
  int left, top, width, height;
  bool operator==(const Box&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << b.width << 'x' << b.height << '+' << b.left << '+' << b.top;
  }
};

struct Extent {
  int width, height;
  bool operator==(const Extent&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Extent& e) { return out << e.width << 'x' << e.height; }
};

std::string ClassName(HWND window);
std::string Text(HWND window);
Box PlaceInParent(HWND control);          // the control's box in its parent's client area
Box WindowBox(HWND window);               // the whole window on the screen, frame included
Extent ClientExtent(HWND window);         // the inside of the window
std::vector<HWND> Children(HWND window);  // in z-order, which is creation order

bool IsAutoCheckBox(HWND control);         // BS_AUTOCHECKBOX: two states, toggles itself
bool ShowsAmpersandAsTyped(HWND control);  // SS_NOPREFIX
bool IsTabStop(HWND control);
bool IsVisible(HWND window);

// `text` measured in `control`'s own font, as GetTextExtentPoint32W gives it.
Extent TextExtent(HWND control, std::string_view text);
int CheckBoxBoxWidth();  // the box a checkbox draws beside its caption
std::string FontFace(HWND control);
std::string MessageFontFace();  // the system's message-box font

void Click(HWND checkBox);  // BM_CLICK: pressed and released, as by the mouse
bool IsChecked(HWND checkBox);
void Focus(HWND control);
HWND FocusedWindow();
// Tab, through the dialog manager as the program's message loop passes it on.
void PressTab(HWND form);

// Runs the thread's messages until `done` says so; false when `deadlineMs` passes first.
bool PumpUntil(const std::function<bool()>& done, int deadlineMs = 10000);

// What a modal dialog of ours showed.
struct DialogSeen {
  bool shown = false;
  std::string className, title;
  std::vector<std::string> texts;    // the visible static texts, in z-order
  std::vector<std::string> buttons;  // the visible buttons' captions, in z-order
  std::string defaultButton;
  bool icon = false;            // a visible icon beside the text
  bool closedByAnswer = false;  // gone after the answer; else its first button was pressed
};

// How the dialog is answered: one of its buttons by caption, Escape, or its close box.
struct Answer {
  enum Kind { Button, Escape, CloseBox } kind;
  std::string button;
};

// Waits on its own thread for this process's next dialog titled "Kwelvox", records it and
// answers it; the modal loop on the window's thread keeps the dialog's messages moving.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(Answer answer);
  ~DialogAnswerer();  // waits for the answer (or the thread's deadline)
  // The record, once the dialog has been answered.
  const DialogSeen& Seen();

 private:
  DialogSeen seen_;
  std::thread thread_;
};

}  // namespace kwelvox::testing
