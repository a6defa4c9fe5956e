#include "window/Unit1.h"

#include <QCheckBox>
#include <QLabel>

#include "audio/routing/BlockLengthMailbox.h"
#include "audio/routing/ChannelSwitch.h"
#include "base/StatusLine.h"
#include "ui_Unit1.h"
#include "window/FormDescription.h"

namespace kwelvox {

TForm1* Form1 = nullptr;

namespace {
// uic keeps only the size of a top-level form's stored geometry; its place is set here.
constexpr QPoint kStoredPosition{479, 247};

// How often the window's thread picks up the capture thread's latest block length.
constexpr int kHandOverPollMs = 40;

// How often the captions are checked against the devices that are there now.
constexpr int kDeviceWatchMs = 250;

// Controls keep their place and grow to fit their caption.
void AutoSize(QWidget* control) { control->resize(control->sizeHint().expandedTo(QSize(1, 1))); }
}  // namespace

TForm1::TForm1(QWidget* parent) : TForm(parent), ui_(std::make_unique<Ui::TForm1>()) {
  LoadDescription(ui_.get());
  move(kStoredPosition);
  CheckBox1 = ui_->CheckBox1, CheckBox2 = ui_->CheckBox2, CheckBox3 = ui_->CheckBox3;
  Label1 = ui_->Label1, Label2 = ui_->Label2, Label3 = ui_->Label3, Label4 = ui_->Label4, Label5 = ui_->Label5;
  StatusLine = ui_->StatusLine;
  // Device names come from the sound server and are shown as they are, never as markup.
  for (QLabel* label : {Label1, Label2, Label3, Label4, Label5, StatusLine}) label->setTextFormat(Qt::PlainText);
  for (QWidget* c : std::initializer_list<QWidget*>{Label1, Label2, Label3, CheckBox1, CheckBox2, CheckBox3})
    AutoSize(c);

  // The capture thread never touches a widget: it posts into a mailbox that this timer empties.
  connect(&handOverTimer_, &QTimer::timeout, this, &TForm1::ShowLatestBlockLength);
  handOverTimer_.start(kHandOverPollMs);
  connect(&deviceWatchTimer_, &QTimer::timeout, this, &TForm1::WatchDevices);
  deviceWatchTimer_.start(kDeviceWatchMs);
  connect(&settingsWatchTimer_, &QTimer::timeout, this, &TForm1::WatchSettings);
  settingsWatchTimer_.start(form::kSettingsWatchMs);

  DoCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  session_.create(*this);
  ShowStatus();
}

void TForm1::CheckBox1Change() { switchChannel(Channel::Main, CheckBox1->isChecked()); }
void TForm1::CheckBox2Change() { switchChannel(Channel::Fx1, CheckBox2->isChecked()); }
void TForm1::CheckBox3Change() { switchChannel(Channel::Fx2, CheckBox3->isChecked()); }

void* TForm1::nativeHandle() { return reinterpret_cast<void*>(winId()); }

void TForm1::setMainDeviceCaption(const std::string& text) {
  Label4->setText(QString::fromStdString(text));
  AutoSize(Label4);
}

void TForm1::setSecondDeviceCaption(const std::string& text) {
  Label5->setText(QString::fromStdString(text));
  AutoSize(Label5);
}

void TForm1::WatchDevices() {
  if (session_.watchDevices(*this)) SetSwitchesAgain();
  ShowStatus();
}

void TForm1::WatchSettings() {
  if (session_.watchSettings(*this)) SetSwitchesAgain();
  ShowStatus();
}

// New streams take the switches as they stand.
void TForm1::SetSwitchesAgain() {
  CheckBox1Change();
  CheckBox2Change();
  CheckBox3Change();
}

void TForm1::ShowStatus() {
  const std::optional<std::string> line = takeStatus();
  if (!line) return;
  const QString text = QString::fromStdString(AsStatus(*line));
  StatusLine->setText(StatusLine->fontMetrics().elidedText(text, Qt::ElideRight, StatusLine->width()));
  StatusLine->setToolTip(text + "\n\n" + QString::fromStdString(session_.whereThingsAre()));
}

void TForm1::ShowLatestBlockLength() {
  if (auto length = LatestBlockLength.take()) {
    Label2->setText(QString::number(*length));
    AutoSize(Label2);
  }
}

}  // namespace kwelvox
