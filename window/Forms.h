#pragma once
// The little our window needs from a component library on top of Qt Widgets: the creation
// event of a window, its error dialog, the simple message box and the immediate end.
// All of it runs on the window's thread.

#include <QString>
#include <QWidget>
#include <exception>
#include <stdexcept>

namespace kwelvox {

inline constexpr const char* kApplicationTitle = "Kwelvox";

// When true, a window class must be built from its stored description.
extern bool RequireDerivedFormResource;

class EResNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base of our windows: fires Create() once the description is loaded; an error escaping the
// creation handler goes to the error dialog instead of ending the construction.
class TForm : public QWidget {
  Q_OBJECT
 public:
  explicit TForm(QWidget* parent = nullptr);

 signals:
  void Create();

 protected:
  // Builds the window from its description (null: the class has none).
  template <class Ui>
  void LoadDescription(Ui* ui) {
    if (!ui) {
      if (RequireDerivedFormResource) throw EResNotFound("Form resource " + objectName().toStdString() + " not found");
      return;
    }
    ui->setupUi(this);
  }
  void DoCreate();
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

enum class ErrorChoice { Ok, Abort };

// "%s%sPress OK to ignore and risk data corruption.%sPress Abort to kill the program.",
// with a full stop added to the message when it has none (window/ErrorDialogText.h, which the
// Win32 window shares).
QString ErrorDialogText(const QString& message);

// Modal, error icon, OK (default) and Abort; Escape and the close box count as OK. The text
// is shown as plain text: CR LF breaks the line, and "<b>" is shown as typed.
ErrorChoice ShowErrorDialog(const QString& message);

// Modal, no icon, one OK, titled with the application title; plain text, like the dialog.
void ShowMessage(const QString& text);

// Ends the process at once with exit code 0, audio threads and all.
[[noreturn]] void EndProcessNow();

// Routes the settings reader's stops to a message box followed by the immediate end.
void InstallStartupStop();

}  // namespace kwelvox
