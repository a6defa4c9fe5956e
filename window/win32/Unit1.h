#pragma once
// The main window on Win32: device names, the latest block length and the three channel
// switches. The same surface and behaviour as the Qt window (window/Unit1.h).

#include <string>

#include "audio/routing/RoutingHost.h"
#include "window/RoutingSession.h"
#include "window/win32/Forms.h"

namespace kwelvox {

class TForm1 : public TForm, private RoutingHost {
 public:
  TForm1();
  ~TForm1() override;

  HWND CheckBox1, CheckBox2, CheckBox3;
  HWND Label1, Label2, Label3, Label4, Label5;
  HWND StatusLine;

  // Bound by name to the window description (window/FormDescription.h).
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

  RoutingSession session_;
  std::string shownBlockLength_;
};

// The one main window; set before its creation handler runs and never cleared.
extern TForm1* Form1;

}  // namespace kwelvox
