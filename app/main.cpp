// kwelvox: the router's window program. Reads cfg.ini (from the working directory, else the
// user's configuration folder), sets up the devices, streams, effects and capture inside the
// main window's creation handler, then runs the window until it is closed (minimized from the
// start with --minimized, as a login start asks). One runs per user: a second start only says
// so. The exit code is 0 on every path of a run; --help and --version print and exit 0, and an
// argument it does not know exits 2.

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigLocation.h"
#include "kwelvox/version.h"
#include "window/Forms.h"
#include "window/SingleInstance.h"
#include "window/Unit1.h"

namespace {

constexpr int kExitUsage = 2;
constexpr std::string_view kMinimized = "--minimized";

void PrintHelp() {
  const std::vector<std::string> places = kwelvox::ConfigFilePlaces();
  std::cout << "Usage: kwelvox [--minimized | --help | --version]\n\n"
               "Kwelvox plays what this computer plays again, in real time, on one or two output\n"
               "devices, through filters and pitch shifters, as cfg.ini sets them. The window shows the\n"
               "devices and switches the main device's three channels on and off.\n\n"
               "Settings: cfg.ini in the working directory; when there is none, "
            << (places.size() > 1 ? places[1] : "none (no home folder is known)")
            << ".\n"
               "Check them, and list the devices, with: kwelvox-cli check, kwelvox-cli devices\n\n"
               "  --minimized  start with the window minimized (as at login: kwelvox-cli autostart)\n"
               "  -h, --help   print this help and exit\n"
               "  --version    print the version and exit\n"
               "Qt's own options (-platform, -style, ...) are taken as Qt takes them.\n";
}

// Qt's own options, as QGuiApplication and QApplication take them ("-style fusion",
// "-style=fusion", "--style fusion"), and whether each takes a value.
struct QtOption {
  std::string_view name;
  bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true}, {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"geometry", true}, {"qwindowicon", true}, {"icon", true},
    {"qwindowtitle", true}, {"title", true}, {"session", true}, {"style", true},
    {"stylesheet", true}, {"display", true}, {"name", true}, {"visual", true},
    {"qmljsdebugger", true}, {"reverse", false}, {"widgetcount", false}, {"nograb", false},
    {"dograb", false}, {"sync", false},
};

// The first argument that is neither ours nor Qt's; null when there is none. Found before
// QApplication, which needs a display: without one it would end the run before a word is said.
const char* ForeignArgument(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == kMinimized) continue;  // ours: left for after QApplication
    if (arg.size() < 2 || arg[0] != '-') return argv[i];
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    const std::string_view name = arg.substr(0, arg.find('='));
    const auto option = std::find_if(std::begin(kQtOptions), std::end(kQtOptions),
                                     [name](const QtOption& o) { return o.name == name; });
    if (option == std::end(kQtOptions)) return argv[i];
    if (option->takesValue && name.size() == arg.size()) ++i;  // its value is the next argument
  }
  return nullptr;
}

// Asked to end (a logout sends SIGTERM, a terminal SIGINT or SIGHUP), Kwelvox ends the way
// closing the window does, so the sound server gets back what Kwelvox changed on it. The handler
// only writes a byte; the event loop reads it and quits.
int gQuitPipe[2] = {-1, -1};

void OnTermination(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(gQuitPipe[1], &byte, 1);
}

void QuitOnTermination(QApplication& app) {
  if (::pipe2(gQuitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(gQuitPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, &QApplication::quit);
  struct sigaction action {};
  action.sa_handler = OnTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before QApplication, which needs a display: asking for help starts nothing.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    }
    if (arg == "--version") {
      std::cout << kwelvox::kProductName << ' ' << kwelvox::kVersion << '\n';
      return 0;
    }
  }

  if (const char* foreign = ForeignArgument(argc, argv)) {
    std::cerr << "kwelvox: unknown argument '" << foreign << "' (kwelvox --help lists what it takes)\n";
    return kExitUsage;
  }

  QApplication app(argc, argv);
  // Qt has taken its own options (and their values) out of argv; whatever is left other than
  // ours was meant for nobody.
  bool minimized = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != kMinimized) {
      std::cerr << "kwelvox: unknown argument '" << argv[i] << "' (kwelvox --help lists what it takes)\n";
      return kExitUsage;
    }
    minimized = true;
  }
  QApplication::setApplicationName(kwelvox::kApplicationTitle);
  QApplication::setApplicationDisplayName(kwelvox::kApplicationTitle);
  QApplication::setApplicationVersion(kwelvox::kVersion);
  // The theme's icon where the desktop has it installed, else the one built in.
  QApplication::setWindowIcon(QIcon::fromTheme(kwelvox::kIconName, QIcon(QStringLiteral(":/kwelvox/kwelvox.svg"))));
  QGuiApplication::setDesktopFileName(kwelvox::kApplicationId);
  kwelvox::RequireDerivedFormResource = true;
  kwelvox::InstallStartupStop();

  // Before the window, so a second router never opens a device or captures anything.
  kwelvox::SingleInstance instance;
  if (instance.Result() == kwelvox::SingleInstance::Outcome::AlreadyRunning) {
    kwelvox::ShowMessage("Kwelvox is already running.");
    return 0;
  }
  if (!instance.FileProblem().empty())
    std::cerr << "kwelvox: not using the lock file: " << instance.FileProblem() << "; locking by socket name instead\n";
  // Another user holds the name too: no lock can say whether a Kwelvox already plays, and a
  // second one would double the sound, so this one does not start.
  if (instance.Result() == kwelvox::SingleInstance::Outcome::NoLock) {
    std::cerr << "kwelvox: another user holds the lock name " << kwelvox::SingleInstanceSocketName()
              << ": cannot tell whether Kwelvox already runs, so not starting\n";
    kwelvox::ShowMessage("Kwelvox cannot make sure it runs only once, so it does not start.");
    return 0;
  }
  instance.KeepUntilExit();

  QuitOnTermination(app);
  kwelvox::CreateForm(kwelvox::Form1);
  if (minimized)
    kwelvox::Form1->showMinimized();
  else
    kwelvox::Form1->show();
  QApplication::exec();

  // Capture and playback run until the process is gone; only the window is taken down here
  // (giving back what Kwelvox changed on the sound server).
  delete kwelvox::Form1;
  return 0;
}
