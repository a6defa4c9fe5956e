#pragma once
// The main window: device names, the latest block length and the three channel switches.

#include <QTimer>
#include <memory>

#include "audio/routing/RoutingHost.h"
#include "window/RoutingSession.h"
#include "window/Forms.h"

class QCheckBox;
class QLabel;

namespace Ui {
class TForm1;
}

namespace kwelvox {

class TForm1 : public TForm, private RoutingHost {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  QCheckBox *CheckBox1, *CheckBox2, *CheckBox3;
  QLabel *Label1, *Label2, *Label3, *Label4, *Label5;
  QLabel* StatusLine;

 public slots:
  // Bound by name in the window description.
  void FormCreate();
  void CheckBox1Change();
  void CheckBox2Change();
  void CheckBox3Change();

 private:
  void* nativeHandle() override;
  void setMainDeviceCaption(const std::string& text) override;
  void setSecondDeviceCaption(const std::string& text) override;
  void ShowLatestBlockLength();
  void WatchDevices();
  void WatchSettings();
  void SetSwitchesAgain();
  void ShowStatus();

  std::unique_ptr<Ui::TForm1> ui_;
  QTimer handOverTimer_;
  QTimer deviceWatchTimer_;
  QTimer settingsWatchTimer_;
  RoutingSession session_;
};

// The one main window; set before its creation handler runs and never cleared.
extern TForm1* Form1;

}  // namespace kwelvox
