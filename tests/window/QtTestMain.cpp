// Test main for window tests: one QApplication on the offscreen platform, and any Qt warning
// about an unknown signal or slot fails the run (a handler bound by name that is not a slot
// would otherwise do nothing silently).

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "window/Forms.h"

namespace {
QtMessageHandler previousHandler = nullptr;

void FailOnBrokenConnections(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains("No such slot") || message.contains("No such signal") || message.contains("QObject::connect")) {
    std::fprintf(stderr, "broken connection: %s\n", qPrintable(message));
    std::abort();
  }
  if (previousHandler) previousHandler(type, context, message);
}
}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  previousHandler = qInstallMessageHandler(FailOnBrokenConnections);
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QApplication app(argc, argv);
  QApplication::setApplicationName(kwelvox::kApplicationTitle);
  QApplication::setApplicationDisplayName(kwelvox::kApplicationTitle);
  kwelvox::RequireDerivedFormResource = true;
  return RUN_ALL_TESTS();
}
