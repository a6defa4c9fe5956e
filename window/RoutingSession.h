#pragma once
// What both main windows (Qt and Win32) do with the routing between their controls: read the
// settings and start the routing (once the sound server is there), keep the captions current,
// and take a settings file saved again while running. No toolkit here.

#include <memory>
#include <optional>
#include <string>

#include "audio/routing/RoutingHost.h"

namespace kwelvox {

class SettingsWatch;

class RoutingSession {
 public:
  RoutingSession();
  ~RoutingSession();

  // The window's creation handler: reads the settings (the start-up stops and errors as
  // ReadConfig has them), notes them, and starts the routing if the server is there.
  void create(RoutingHost& host);

  // The window's device timer: starts a routing that waited for the server, and sets the
  // captions. True when the switches must be set again (the streams are new).
  bool watchDevices(RoutingHost& host);

  // The window's settings timer: takes the file once it was saved again and reads cleanly;
  // one that does not changes nothing and says why on stderr and the status line. True when
  // the switches must be set again.
  bool watchSettings(RoutingHost& host);

  // For the status line's tooltip: the settings file in use, and where the Readme is.
  std::string whereThingsAre() const;

 private:
  // Starts the routing if the sound server is there; true when it started now.
  bool startNow(RoutingHost& host);

  bool configured_ = false;  // the settings are read
  bool started_ = false;     // the routing is
  std::unique_ptr<SettingsWatch> watch_;
};

// The first letter up, for a line shown on its own: "capturing ..." as "Capturing ...".
std::string AsStatus(std::string line);

// Where Readme.TXT is for this copy of Kwelvox: installed, beside the program, or in the
// source folder it was built from.
std::string ReadmeLocation();

}  // namespace kwelvox
