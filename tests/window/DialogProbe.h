#pragma once
// Answers the next modal message box on the window's thread and records what it showed:
// title, text, icon, buttons, default and escape buttons, how the text was laid out.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <string>

namespace kwelvox::testing {

struct DialogSeen {
  bool shown = false;
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QList<QMessageBox::StandardButton> buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  QMessageBox::StandardButton escapeButton = QMessageBox::NoButton;
  Qt::TextFormat textFormat = Qt::AutoText;
  int textLines = 0;  // lines the text takes on screen
  QSize size;         // of the whole box

  // One line for tests that only see the child process's stderr.
  std::string Describe() const {
    QStringList names;
    for (auto b : buttons) names << QString::number(b);
    return QString("DIALOG title=[%1] icon=%2 buttons=%3 default=%4 escape=%5 text=[%6]")
        .arg(title)
        .arg(int(icon))
        .arg(names.join(','))
        .arg(int(defaultButton))
        .arg(int(escapeButton))
        .arg(QString(text).replace("\r", "\\r").replace("\n", "\\n"))
        .toStdString();
  }
};

// answer: the button to press, or QMessageBox::NoButton to press Escape.
inline void AnswerNextDialog(DialogSeen* seen, QMessageBox::StandardButton answer, bool printToStderr = false) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    timer->stop();
    timer->deleteLater();
    seen->shown = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->icon = box->icon();
    for (QAbstractButton* b : box->buttons()) seen->buttons << box->standardButton(b);
    std::sort(seen->buttons.begin(), seen->buttons.end());
    if (box->defaultButton()) seen->defaultButton = box->standardButton(box->defaultButton());
    if (box->escapeButton()) seen->escapeButton = box->standardButton(box->escapeButton());
    seen->textFormat = box->textFormat();
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_label"))
      seen->textLines = qRound(double(label->sizeHint().height()) / label->fontMetrics().lineSpacing());
    seen->size = box->size();
    if (printToStderr) std::fprintf(stderr, "%s\n", seen->Describe().c_str());
    if (answer == QMessageBox::NoButton)
      box->reject();  // what Escape and the close box do
    else
      box->button(answer)->click();
  });
  timer->start(10);
}

}  // namespace kwelvox::testing
