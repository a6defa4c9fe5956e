#pragma once
// What our Win32 window needs on top of the bare API, in the shape window/Forms.h gives the Qt
// window: a window built from its description (window/FormDescription.h) with its handlers
// bound by name, its creation event, the error dialog, the simple message box and the
// immediate end. All of it runs on the window's thread.
//
// No <windows.h> here: the routing's headers name DWORD their own way, and both meet in the
// window's sources. HWND is declared as <windows.h> declares it (STRICT), so the two agree.

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Utf16.h"
#include "window/FormDescription.h"

struct HWND__;
typedef struct HWND__* HWND;

namespace kwelvox {

inline constexpr const char* kApplicationTitle = "Kwelvox";

// When true, a window class must be built from its stored description.
extern bool RequireDerivedFormResource;

class EResNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base of our windows: a hidden top-level window of the description's class, placed and sized
// as described, with its controls in creation order. Closing it hides it and ends the message
// loop; destroying the object destroys the window.
class TForm {
 public:
  TForm();
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  HWND Handle() const noexcept { return handle_; }
  // Shows the window where it was placed, as the program was started to show it.
  void Show();
  // Shows it minimized, on the taskbar, and leaves the focus where it is: a login start must
  // not take the keyboard from what the user opens meanwhile.
  void ShowMinimized();

 protected:
  // A handler named in the description, and what it calls.
  struct Binding {
    std::string_view handler;
    std::function<void()> call;
  };

  // Builds the window and its controls from `description` (null: the class has none). Every
  // handler the description names must be bound: a name without a binding is a mistake in
  // the program, and throws std::logic_error before the window is shown.
  void LoadDescription(const form::FormDescription* description, std::initializer_list<Binding> bindings);
  HWND Control(std::string_view name) const;
  // Calls `tick` on the window's thread every `intervalMs` while the window exists.
  void StartTimer(unsigned intervalMs, std::function<void()> tick);
  // Runs the creation handler; an error escaping it goes to the error dialog, whose Abort
  // ends the process.
  void DoCreate();

 private:
  friend struct FormMessages;
  HWND FirstTabStop() const;

  struct ControlEntry {
    HWND handle;
    std::string name;
    std::function<void()> onChange;
  };

  HWND handle_ = nullptr;
  HWND lastFocus_ = nullptr;  // given back when the window is activated again
  std::function<void()> onCreate_;
  std::vector<ControlEntry> controls_;
  std::vector<std::function<void()>> timers_;  // timer id i + 1 calls timers_[i]
};

// Allocates the window, points `ref` at it, then constructs it: the reference is set before
// the creation handler runs.
template <class T>
T* CreateForm(T*& ref) {
  void* memory = ::operator new(sizeof(T));
  ref = static_cast<T*>(memory);
  try {
    return new (memory) T();
  } catch (...) {
    ref = nullptr;
    ::operator delete(memory);
    throw;
  }
}

// Runs the thread's messages until the quit message, Tab and the other dialog keys going to
// `form`'s controls. Returns the quit message's exit code.
int RunMessageLoop(TForm& form);

// A control's caption, UTF-8 both ways.
std::string Caption(HWND control);
void SetCaption(HWND control, std::string_view text);
bool Checked(HWND checkBox);
// Resizes the control, in place, to fit its caption in its own font: a checkbox gets its box
// besides. Never smaller than 1x1.
void AutoSize(HWND control);

enum class ErrorChoice { Ok, Abort };

// Modal, no owner, error icon, OK (default) and Abort; Escape and the close box count as OK.
// The text is window/ErrorDialogText.h's, shown as typed.
ErrorChoice ShowErrorDialog(std::string_view message);

// Modal, no owner, no icon, one OK, titled with the application title.
void ShowMessage(std::string_view text);

// Ends the process at once with exit code 0, audio threads and all.
[[noreturn]] void EndProcessNow();

// Routes the settings reader's stops to a message box followed by the immediate end.
void InstallStartupStop();

}  // namespace kwelvox
