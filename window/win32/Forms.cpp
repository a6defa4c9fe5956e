#include "window/win32/Forms.h"

#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/Config.h"
#include "window/ErrorDialogText.h"

namespace kwelvox {

bool RequireDerivedFormResource = false;

namespace {

// Control ids start above the dialog manager's own (IDOK, IDCANCEL, ...): Enter and Escape
// send those as commands, and must not look like a click on a control.
constexpr int kFirstControlId = 100;

constexpr DWORD kFormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
// The dialog manager tabs into the controls of a window that says it holds some.
constexpr DWORD kFormExStyle = WS_EX_CONTROLPARENT;

// Room a checkbox needs beside its caption: the focus rectangle around the text.
constexpr int kFocusMargin = 2;

// The message-box font (Segoe UI 9 pt on Windows 10 and 11), which the stored geometry was
// laid out in; the stock GUI font only when the system will not say. One for the process.
HFONT ControlFont() {
  static const HFONT font = [] {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
      if (HFONT f = ::CreateFontIndirectW(&metrics.lfMessageFont)) return f;
    return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  }();
  return font;
}

void InitCommonControlsOnce() {
  static const bool done = [] {
    INITCOMMONCONTROLSEX init{sizeof init, ICC_STANDARD_CLASSES};
    return ::InitCommonControlsEx(&init) != FALSE;
  }();
  (void)done;
}

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

bool IsCheckBox(HWND control) {
  wchar_t name[16] = {};
  ::GetClassNameW(control, name, static_cast<int>(std::size(name)));
  if (::lstrcmpiW(name, WC_BUTTONW) != 0) return false;
  switch (::GetWindowLongPtrW(control, GWL_STYLE) & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
      return true;
    default:
      return false;
  }
}

void RegisterFormClass(const std::wstring& className, WNDPROC proc) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  // The program's icon where it has one (resources/kwelvox.rc), else the system's.
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = className.c_str();
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw std::runtime_error("RegisterClassEx failed: error " + std::to_string(::GetLastError()));
}

// An error escaping a handler goes to the error dialog, as one escaping the creation handler
// does; an exception must not unwind through the system's frames that called us.
void RunHandler(const std::function<void()>& handler) {
  try {
    if (handler) handler();
  } catch (const std::exception& e) {
    if (ShowErrorDialog(e.what()) == ErrorChoice::Abort) EndProcessNow();
  }
}

}  // namespace

// The window procedure, which reaches into TForm.
struct FormMessages {
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* form = static_cast<TForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
      form->handle_ = window;
    }
    auto* form = reinterpret_cast<TForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!form) return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
      case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && lParam) {
          for (const TForm::ControlEntry& c : form->controls_)
            if (c.handle == reinterpret_cast<HWND>(lParam)) RunHandler(c.onChange);
          return 0;
        }
        break;
      case WM_TIMER:
        if (wParam >= 1 && wParam <= form->timers_.size()) {
          RunHandler(form->timers_[wParam - 1]);
          return 0;
        }
        break;
      case WM_ACTIVATE:
        // Focus leaves with the window and comes back to where it was; the first time, to
        // the first switch, as a dialog does.
        if (LOWORD(wParam) == WA_INACTIVE) {
          HWND focus = ::GetFocus();
          if (focus && ::IsChild(window, focus)) form->lastFocus_ = focus;
        } else {
          HWND target = form->lastFocus_;
          if (!target || !::IsWindow(target)) target = form->FirstTabStop();
          if (target) ::SetFocus(target);
        }
        return 0;
      case WM_CLOSE:
        // As the Qt window: closing hides it and ends the loop; the program destroys it after.
        ::ShowWindow(window, SW_HIDE);
        ::PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        form->handle_ = nullptr;
        break;
      default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
};

TForm::TForm() = default;

TForm::~TForm() {
  if (handle_) {
    // The derived object is gone already: messages sent while the window goes down get the
    // default treatment only.
    ::SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
    ::DestroyWindow(handle_);
  }
}

void TForm::Show() {
  if (!handle_) return;
  ::ShowWindow(handle_, SW_SHOWDEFAULT);
  ::UpdateWindow(handle_);
}

void TForm::ShowMinimized() {
  if (handle_) ::ShowWindow(handle_, SW_SHOWMINNOACTIVE);
}

HWND TForm::FirstTabStop() const {
  for (const ControlEntry& c : controls_)
    if (::GetWindowLongPtrW(c.handle, GWL_STYLE) & WS_TABSTOP) return c.handle;
  return nullptr;
}

void TForm::LoadDescription(const form::FormDescription* description, std::initializer_list<Binding> bindings) {
  if (!description) {
    if (RequireDerivedFormResource) throw EResNotFound("Form resource not found");
    return;
  }
  auto bound = [&](std::string_view handler) -> std::function<void()> {
    if (handler.empty()) return {};
    for (const Binding& b : bindings)
      if (b.handler == handler) return b.call;
    throw std::logic_error("Form " + std::string(description->name) + " names handler " + std::string(handler) +
                           ", which is not bound");
  };
  onCreate_ = bound(description->onCreate);
  std::vector<std::function<void()>> onChange;
  for (const form::ControlDescription& c : description->controls) onChange.push_back(bound(c.onChange));

  InitCommonControlsOnce();
  const std::wstring className = Widen(description->className);
  RegisterFormClass(className, &FormMessages::Proc);
  RECT outer{0, 0, description->clientWidth, description->clientHeight};
  ::AdjustWindowRectEx(&outer, kFormStyle, FALSE, kFormExStyle);
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (!::CreateWindowExW(kFormExStyle, className.c_str(), Widen(description->caption).c_str(), kFormStyle,
                         description->left, description->top, outer.right - outer.left, outer.bottom - outer.top,
                         nullptr, nullptr, instance, this))
    throw std::runtime_error("CreateWindowEx failed: error " + std::to_string(::GetLastError()));
  // Where the frame came out other than AdjustWindowRectEx said, the inside still gets its size.
  RECT client{};
  ::GetClientRect(handle_, &client);
  const int dw = description->clientWidth - client.right, dh = description->clientHeight - client.bottom;
  if (dw || dh)
    ::SetWindowPos(handle_, nullptr, 0, 0, outer.right - outer.left + dw, outer.bottom - outer.top + dh,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  const HFONT font = ControlFont();
  int id = kFirstControlId;
  for (std::size_t i = 0; i < description->controls.size(); ++i) {
    const form::ControlDescription& c = description->controls[i];
    const bool label = c.controlClass == form::ControlClass::Label;
    // Labels show their caption as typed (an "&" is not a mnemonic), cut with "..." where too long.
    // Checkboxes have two states.
    DWORD style = WS_CHILD | WS_VISIBLE | (label ? SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS : BS_AUTOCHECKBOX);
    if (c.tabOrder != form::kNoTabOrder) style |= WS_TABSTOP;
    HWND control =
        ::CreateWindowExW(0, label ? WC_STATICW : WC_BUTTONW, Widen(c.caption).c_str(), style, c.left, c.top, c.width,
                          c.height, handle_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id++)), instance, nullptr);
    if (!control) throw std::runtime_error("CreateWindowEx failed for " + std::string(c.name));
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    controls_.push_back({control, std::string(c.name), std::move(onChange[i])});
  }
}

HWND TForm::Control(std::string_view name) const {
  for (const ControlEntry& c : controls_)
    if (c.name == name) return c.handle;
  throw std::logic_error("No control named " + std::string(name));
}

void TForm::StartTimer(unsigned intervalMs, std::function<void()> tick) {
  timers_.push_back(std::move(tick));
  ::SetTimer(handle_, timers_.size(), intervalMs, nullptr);
}

void TForm::DoCreate() { RunHandler(onCreate_); }

int RunMessageLoop(TForm& form) {
  MSG msg{};
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (form.Handle() && ::IsDialogMessageW(form.Handle(), &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

std::string Caption(HWND control) { return Narrow(WindowText(control)); }

void SetCaption(HWND control, std::string_view text) { ::SetWindowTextW(control, Widen(text).c_str()); }

bool Checked(HWND checkBox) { return ::SendMessageW(checkBox, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void AutoSize(HWND control) {
  const std::wstring text = WindowText(control);
  const HDC dc = ::GetDC(control);
  HFONT font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
  if (!font) font = static_cast<HFONT>(::GetStockObject(SYSTEM_FONT));
  const HGDIOBJ previous = ::SelectObject(dc, font);
  SIZE extent{0, 0};
  if (!text.empty()) ::GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &extent);
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  ::SelectObject(dc, previous);
  ::ReleaseDC(control, dc);

  int width = extent.cx, height = extent.cy;
  if (IsCheckBox(control)) {
    // The box, a gap of about one character, the caption, and the focus rectangle around it.
    const int box = ::GetSystemMetrics(SM_CXMENUCHECK);
    width = box + metrics.tmAveCharWidth + extent.cx + 2 * kFocusMargin;
    height = std::max<int>(metrics.tmHeight, ::GetSystemMetrics(SM_CYMENUCHECK)) + 2 * kFocusMargin;
  }
  ::SetWindowPos(control, nullptr, 0, 0, std::max(width, 1), std::max(height, 1),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::InvalidateRect(control, nullptr, TRUE);
}

namespace {

// Escape reaches a task dialog as IDCANCEL, which some task dialogs (wine's) take only from
// the close box when no button has that id: it is handed on as the close box hands it.
LRESULT CALLBACK EscapeAsClose(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) return ::SendMessageW(dialog, WM_CLOSE, 0, 0);
  return ::DefSubclassProc(dialog, message, wParam, lParam);
}

HRESULT CALLBACK OnErrorDialog(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR) {
  if (notification == TDN_CREATED) ::SetWindowSubclass(dialog, &EscapeAsClose, 1, 0);
  if (notification == TDN_DESTROYED) ::RemoveWindowSubclass(dialog, &EscapeAsClose, 1);
  return S_OK;
}

}  // namespace

ErrorChoice ShowErrorDialog(std::string_view message) {
  const std::wstring text = Widen(ErrorDialogText(message));
  const std::wstring title = Widen(kApplicationTitle);
  const TASKDIALOG_BUTTON buttons[] = {{IDOK, L"OK"}, {IDABORT, L"Abort"}};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  // Escape and the close box answer IDCANCEL, which counts as OK.
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszContent = text.c_str();
  config.cButtons = static_cast<UINT>(std::size(buttons));
  config.pButtons = buttons;
  config.nDefaultButton = IDOK;
  config.pfCallback = &OnErrorDialog;
  int pressed = IDOK;
  if (FAILED(::TaskDialogIndirect(&config, &pressed, nullptr, nullptr))) {
    // Out of resources: still say what went wrong; the routing has not started, so going on is safe.
    ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
    return ErrorChoice::Ok;
  }
  return pressed == IDABORT ? ErrorChoice::Abort : ErrorChoice::Ok;
}

void ShowMessage(std::string_view text) {
  ::MessageBoxW(nullptr, Widen(text).c_str(), Widen(kApplicationTitle).c_str(), MB_OK);
}

void EndProcessNow() {
  std::fflush(nullptr);
  // At once: no exit handlers, no DLL detach, nothing waits for the audio threads.
  ::TerminateProcess(::GetCurrentProcess(), 0);
  std::_Exit(0);
}

void InstallStartupStop() {
  SetStartupStop([](const std::string& message) {
    ShowMessage(message);
    EndProcessNow();
  });
}

}  // namespace kwelvox
