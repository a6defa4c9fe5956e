/*
 * Implements the window base's creation step and the modal boxes around it. An exception from the
 * creation handler becomes an error dialog, whose answer either lets construction go on or ends
 * the process. Stops from the settings reader take a shorter path: a message, then the end, with
 * no choice.
 */
#include "window/Forms.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>

#include "config/Config.h"
#include "window/ErrorDialogText.h"

namespace kwelvox {

// While false, a missing description is passed over quietly by LoadDescription.
bool RequireDerivedFormResource = false;

TForm::TForm(QWidget* parent) : QWidget(parent) {}

void TForm::DoCreate() {
  try {
    emit Create();
  } catch (const std::exception& e) {
    if (ShowErrorDialog(QString::fromUtf8(e.what())) == ErrorChoice::Abort) EndProcessNow();
  }
}

QString ErrorDialogText(const QString& message) {
  // The explicit string_view selects the shared overload rather than this one; the temporary
  // string outlives the call.
  return QString::fromStdString(ErrorDialogText(std::string_view(message.toStdString())));
}

ErrorChoice ShowErrorDialog(const QString& message) {
  QMessageBox box(QMessageBox::Critical, kApplicationTitle, ErrorDialogText(message));
  box.setTextFormat(Qt::PlainText);  // quoted values are the file's text, never markup
  QPushButton* ok = box.addButton(QMessageBox::Ok);
  box.addButton(QMessageBox::Abort);
  box.setDefaultButton(ok);
  box.setEscapeButton(ok);  // Escape and the close box answer OK
  box.exec();
  // Anything but a click on Abort counts as OK.
  return box.clickedButton() == box.button(QMessageBox::Abort) ? ErrorChoice::Abort : ErrorChoice::Ok;
}

void ShowMessage(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, kApplicationTitle, text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // plain text shows CR LF as the line break it is
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.exec();
}

void EndProcessNow() {
  // _Exit runs no destructors or atexit handlers and may drop buffered output, so the stdio
  // streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(0);
}

void InstallStartupStop() {
  // This handler never returns, so the settings reader does not carry on after a stop.
  SetStartupStop([](const std::string& message) {
    ShowMessage(QString::fromStdString(message));
    QApplication::closeAllWindows();
    EndProcessNow();
  });
}

}  // namespace kwelvox
