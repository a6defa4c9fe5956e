// kwelvox: the router's window program. Reads cfg.ini from the working directory, sets up the
// devices, streams, effects and capture inside the main window's creation handler, then runs
// the window until it is closed. One runs per user: a second start only says so. The exit code
// is 0 on every path.

#include <QApplication>

#include "kwelvox/version.h"
#include "window/Forms.h"
#include "window/SingleInstance.h"
#include "window/Unit1.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(kwelvox::kApplicationTitle);
  QApplication::setApplicationDisplayName(kwelvox::kApplicationTitle);
  QApplication::setApplicationVersion(kwelvox::kVersion);
  kwelvox::RequireDerivedFormResource = true;
  kwelvox::InstallStartupStop();

  // Before the window, so a second router never opens a device or captures anything.
  kwelvox::SingleInstance instance;
  if (instance.Result() == kwelvox::SingleInstance::Outcome::AlreadyRunning) {
    kwelvox::ShowMessage("Kwelvox is already running.");
    return 0;
  }
  instance.KeepUntilExit();

  kwelvox::CreateForm(kwelvox::Form1);
  kwelvox::Form1->show();
  QApplication::exec();

  // Capture and playback run until the process is gone; only the window is taken down here.
  delete kwelvox::Form1;
  return 0;
}
