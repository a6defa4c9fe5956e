/*
 * Reads and drives real Win32 windows for the tests: it looks up text, styles and sizes, sends
 * clicks and keys, and runs the message queue. The free functions keep no state between calls. A
 * modal dialog blocks the thread that opens it, so DialogAnswerer has to be constructed before
 * that call. Its worker polls FindOurDialog, stores what Record reads, posts the answer through
 * Respond and watches for the window to go. Seen joins the worker before handing out the record.
 */
#include "Win32Probe.h"

#include <windows.h>

namespace kwelvox::testing {

namespace {

LONG_PTR Style(HWND window) { return ::GetWindowLongPtrW(window, GWL_STYLE); }

// Nested children are included, whereas Children stops at the direct ones.
std::vector<HWND> Descendants(HWND window) {
  std::vector<HWND> found;
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// This process's visible dialog (class #32770) titled "Kwelvox", if there is one.
HWND FindOurDialog() {
  struct Search {
    HWND found = nullptr;
  } search;
  ::EnumWindows(
      [](HWND window, LPARAM data) {
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        if (process != ::GetCurrentProcessId() || !::IsWindowVisible(window)) return TRUE;
        if (ClassName(window) != "#32770" || Text(window) != kApplicationTitle) return TRUE;
        reinterpret_cast<Search*>(data)->found = window;
        // FALSE ends the enumeration, so the first match from the top of the z-order wins.
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

DialogSeen Record(HWND dialog) {
  DialogSeen seen;
  seen.shown = true;
  seen.className = ClassName(dialog);
  seen.title = Text(dialog);
  for (HWND child : Descendants(dialog)) {
    if (!::IsWindowVisible(child)) continue;
    const std::string className = ClassName(child);
    if (className == "Static") {
      // The static type is a number in the masked bits, not a set of flags: SS_ICON is 3, which
      // shares bits with SS_CENTER (1) and SS_RIGHT (2), so a plain bit test would mistake centred
      // text for an icon.
      if ((Style(child) & SS_TYPEMASK) == SS_ICON) {
        if (::SendMessageW(child, STM_GETICON, 0, 0)) seen.icon = true;
      } else if (const std::string text = Text(child); !text.empty()) {
        seen.texts.push_back(text);
      }
    } else if (className == "Button") {
      seen.buttons.push_back(Text(child));
      if ((Style(child) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) seen.defaultButton = Text(child);
    }
  }
  return seen;
}

// Answers are posted, not sent, so the worker goes on to its timed wait instead of blocking inside
// the dialog's handling.
void Respond(HWND dialog, const Answer& answer) {
  switch (answer.kind) {
    case Answer::Button:
      for (HWND child : Descendants(dialog)) {
        if (ClassName(child) == "Button" && Text(child) == answer.button) {
          ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(child), BN_CLICKED),
                         reinterpret_cast<LPARAM>(child));
          return;
        }
      }
      // No such button: the test fails on the record; the dialog still has to go.
      ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
      return;
    // The key has to pass through the message queue, where the modal loop's dialog handling turns
    // Escape into a cancel.
    case Answer::Escape:
      ::PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
      return;
    case Answer::CloseBox:
      ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
      return;
  }
}

}  // namespace

std::string ClassName(HWND window) {
  wchar_t name[256] = {};
  ::GetClassNameW(window, name, static_cast<int>(std::size(name)));
  return Narrow(name);
}

std::string Text(HWND window) { return Caption(window); }

// The rectangle is mapped as two points, from screen to parent client coordinates. With the
// parent's client origin at (100, 200), a control at (110, 230)-(190, 250) gives left 10, top 30,
// width 80, height 20.
Box PlaceInParent(HWND control) {
  RECT r{};
  ::GetWindowRect(control, &r);
  ::MapWindowPoints(HWND_DESKTOP, ::GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

Box WindowBox(HWND window) {
  RECT r{};
  ::GetWindowRect(window, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

Extent ClientExtent(HWND window) {
  RECT r{};
  ::GetClientRect(window, &r);
  // A client rectangle starts at 0, 0, so right and bottom are already the size.
  return {r.right, r.bottom};
}

std::vector<HWND> Children(HWND window) {
  std::vector<HWND> children;
  for (HWND c = ::GetWindow(window, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
  return children;
}

bool IsAutoCheckBox(HWND control) { return (Style(control) & BS_TYPEMASK) == BS_AUTOCHECKBOX; }
bool ShowsAmpersandAsTyped(HWND control) { return (Style(control) & SS_NOPREFIX) != 0; }
bool IsTabStop(HWND control) { return (Style(control) & WS_TABSTOP) != 0; }
bool IsVisible(HWND window) { return ::IsWindowVisible(window) != FALSE; }

Extent TextExtent(HWND control, std::string_view text) {
  const std::wstring wide = Widen(text);
  const HDC dc = ::GetDC(control);
  // A fresh DC carries the system font, so without this the measurement would not match what the
  // control draws.
  const HGDIOBJ previous = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)));
  SIZE size{0, 0};
  // Empty text keeps the extent at 0 by 0.
  if (!wide.empty()) ::GetTextExtentPoint32W(dc, wide.data(), static_cast<int>(wide.size()), &size);
  ::SelectObject(dc, previous);
  ::ReleaseDC(control, dc);
  return {size.cx, size.cy};
}

int CheckBoxBoxWidth() { return ::GetSystemMetrics(SM_CXMENUCHECK); }

std::string FontFace(HWND control) {
  LOGFONTW font{};
  const auto handle = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
  if (!handle || !::GetObjectW(handle, sizeof font, &font)) return {};
  return Narrow(font.lfFaceName);
}

std::string MessageFontFace() {
  NONCLIENTMETRICSW metrics{};
  // Windows checks this size, so it must be set before the call.
  metrics.cbSize = sizeof metrics;
  if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return {};
  return Narrow(metrics.lfMessageFont.lfFaceName);
}

// Sent, so the click's handlers have run by the time this returns and a test can check the result
// at once.
void Click(HWND checkBox) { ::SendMessageW(checkBox, BM_CLICK, 0, 0); }
bool IsChecked(HWND checkBox) { return ::SendMessageW(checkBox, BM_GETCHECK, 0, 0) == BST_CHECKED; }
void Focus(HWND control) { ::SetFocus(control); }
HWND FocusedWindow() { return ::GetFocus(); }

void PressTab(HWND form) {
  MSG msg{};
  msg.hwnd = ::GetFocus() ? ::GetFocus() : form;
  msg.message = WM_KEYDOWN;
  msg.wParam = VK_TAB;
  msg.lParam = 0x000F0001;  // scan code 0x0F, once
  ::IsDialogMessageW(form, &msg);
}

bool PumpUntil(const std::function<bool()>& done, int deadlineMs) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(deadlineMs);
  while (!done()) {
    // Tested after `done`, so a condition that already holds succeeds even with a deadline of 0.
    // The wait below lasts at most 10 ms, which lets `done` be asked again when no message
    // arrives.
    if (::GetTickCount64() >= deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) continue;  // a closed window's; the tests go on
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  return true;
}

// The worker starts inside the initializer and writes seen_, so seen_ must stay declared before
// thread_.
DialogAnswerer::DialogAnswerer(Answer answer)
    : thread_([this, answer] {
        // If no dialog turns up within 20 seconds the worker ends and `shown` stays false.
        const ULONGLONG deadline = ::GetTickCount64() + 20000;
        while (::GetTickCount64() < deadline) {
          HWND dialog = FindOurDialog();
          // Shown, and its buttons made: the dialog is ready to be read and answered.
          if (dialog && !Record(dialog).buttons.empty()) {
            seen_ = Record(dialog);
            Respond(dialog, answer);
            // An answer the dialog ignores must not leave the test waiting on it forever.
            const ULONGLONG answered = ::GetTickCount64() + 5000;
            while (::IsWindow(dialog) && ::GetTickCount64() < answered) ::Sleep(10);
            seen_.closedByAnswer = !::IsWindow(dialog);
            // front() has an element here, because the worker got this far only after Record found
            // a button.
            if (!seen_.closedByAnswer) Respond(dialog, {Answer::Button, seen_.buttons.front()});
            return;
          }
          ::Sleep(10);
        }
      }) {}

DialogAnswerer::~DialogAnswerer() {
  // Destroying a thread that is still joinable would terminate the program; after Seen it is
  // already joined.
  if (thread_.joinable()) thread_.join();
}

// The join is what makes reading seen_ without a lock sound. Call it after the modal call has
// returned: on the dialog's own thread it would stop the messages the worker waits for. Later
// calls return at once.
const DialogSeen& DialogAnswerer::Seen() {
  if (thread_.joinable()) thread_.join();
  return seen_;
}

}  // namespace kwelvox::testing
