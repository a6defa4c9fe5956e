#include "window/RoutingSession.h"

#include <filesystem>
#include <iostream>

#include "audio/SoundServer.h"
#include "audio/routing/LiveSettings.h"
#include "audio/routing/OutputDevices.h"
#include "audio/routing/SettingsNotes.h"
#include "audio/routing/StartRouting.h"
#include "base/StatusLine.h"
#include "config/Config.h"
#include "config/ConfigLocation.h"
#include "config/SettingsWatch.h"
#include "kwelvox/version.h"

namespace kwelvox {

RoutingSession::RoutingSession() = default;
// What Kwelvox changed on the sound server for its own device goes back when the window does.
RoutingSession::~RoutingSession() {
  if (configured_) releaseSoundServer();
}

void RoutingSession::create(RoutingHost& host) {
  // Watched even when it fails to read (the start-up dialog says why): once saved right, the
  // routing starts.
  struct Watch {
    RoutingSession& session;
    ~Watch() {
      if (!ConfigFile.path.empty()) session.watch_ = std::make_unique<SettingsWatch>(ShownPath(ConfigFile.path));
    }
  } watch{*this};
  ReadConfig();
  postStatus("settings from " + ShownPath(ConfigFile.path));
  noticeSettings(host);
  configured_ = true;
  try {
    started_ = startRoutingWhenServerIsThere(host);
  } catch (const ConfigError&) {
    configured_ = false;  // the start-up dialog says why; a file saved right starts it
    throw;
  }
}

bool RoutingSession::startNow(RoutingHost& host) {
  try {
    started_ = startRoutingWhenServerIsThere(host);
  } catch (const ConfigError& error) {
    // Nothing opened (input=virtual where no device can be made): said, and left stopped.
    std::cerr << "kwelvox: " << error.what() << std::endl;
    postStatus(error.what());
    configured_ = false;
    return false;
  }
  if (started_) refreshDeviceCaptions(host);
  return started_;
}

bool RoutingSession::watchDevices(RoutingHost& host) {
  // Started before the sound server (a login start), the routing starts once it is there, and
  // its streams take the switches as they stand by then.
  if (!started_ && configured_) return startNow(host);
  if (started_) refreshDeviceCaptions(host);
  return false;
}

bool RoutingSession::watchSettings(RoutingHost& host) {
  if (!watch_ || !watch_->changed()) return false;
  TSettings next;
  try {
    next = ReadSettingsAgain();
  } catch (const ConfigError& error) {
    std::string why = error.what();
    if (!error.detail().empty()) why += " (" + error.detail() + ")";
    std::cerr << "kwelvox: settings not applied: " << why << "; Kwelvox goes on with the settings it has" << std::endl;
    postStatus("settings not applied: " + why);
    return false;
  }
  const SettingsChange change = applySettings(host, next, started_);
  if (change == SettingsChange::None && configured_) return false;
  if (change == SettingsChange::Effects && started_) {
    std::cerr << "kwelvox: settings applied: the filters took them while playing" << std::endl;
    postStatus("settings applied");
    return false;
  }
  std::cerr << "kwelvox: settings applied: the routing starts again on them" << std::endl;
  postStatus("settings applied: the routing starts again");
  // A routing stopped by the change, or never started (the file was wrong at start), starts
  // now; one that waits for the sound server goes on waiting.
  started_ = false;
  configured_ = true;
  return startNow(host);
}

std::string RoutingSession::whereThingsAre() const {
  return "Settings: " + (ConfigFile.path.empty() ? std::string("none") : ShownPath(ConfigFile.path)) +
         "\nReadme: " + ReadmeLocation();
}

std::string AsStatus(std::string line) {
  if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
  return line;
}

std::string ReadmeLocation() {
  namespace fs = std::filesystem;
  std::error_code error;
  for (const char* place : {kReadmeInstalled, kReadmeInSource})
    if (fs::exists(fs::u8path(place), error)) return place;
  return kReadmeInstalled;
}

}  // namespace kwelvox
