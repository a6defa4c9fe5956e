#include "audio/routing/OutputDevices.h"

#include "audio/routing/Capture.h"
#include "audio/routing/OutputChoice.h"
#include "audio/OutputNames.h"
#include "audio/routing/RouteSettings.h"
#include "audio/routing/RoutingState.h"
#include "config/Config.h"

namespace kwelvox {

std::string deviceCaption(const char* prefix, const char* name) { return std::string(prefix) + (name ? name : ""); }

namespace {

// The last device looked up for a caption (its name stays valid for the process).
BASS_DEVICEINFO DeviceInfo{};

// An output whose device may come and go: its number, its caption as set at start-up and
// whether the mark is on it now.
struct WatchedOutput {
  int device = kNoDevice;
  std::string caption;
  void (RoutingHost::*setCaption)(const std::string&) = nullptr;
  bool markedMissing = false;
};
WatchedOutput gWatched[2];

HSTREAM makePushStream() {
  return BASS_StreamCreate(kCaptureRate, 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
}

// Looks the output's device up into DeviceInfo, captions it and says why it will stay silent
// where it will. Returns the device to open: kNoDevice for the captured one.
int lookUp(RoutingHost& host, const OutputSetting& output, void (RoutingHost::*setCaption)(const std::string&),
           int device) {
  const bool found = BASS_GetDeviceInfo(device, &DeviceInfo);
  const bool captured = found && isCaptured(DeviceInfo);
  // A device the server does not list yet goes by the name the settings give it.
  const bool awaited = !AwaitedOutputs::of(device).empty();
  const std::string caption =
      deviceCaption((std::string(output.label) + ":").c_str(), awaited ? output.name.c_str() : DeviceInfo.name);
  (host.*setCaption)(captured ? caption + std::string(kCapturedMark)
                              : awaited ? caption + std::string(kMissingMark) : caption);
  if ((found || awaited) && !captured)
    gWatched[setCaption == &RoutingHost::setMainDeviceCaption ? 0 : 1] = {device, caption, setCaption, awaited};

  const std::string who = std::string("kwelvox: ") + output.label;
  if (awaited) {
    host.notice(who + ": the sound server has no device named \"" + output.name + "\" (" + output.nameKey +
                ") now: " + output.label + " plays on it once it is there");
  } else if (captured) {
    host.notice(who + " \"" + (DeviceInfo.name ? DeviceInfo.name : "") +
                "\" is " + capturedDeviceRole() + ", which Kwelvox captures: not playing on it (feedback)");
  } else if (!found) {
    host.notice(who + ": the sound server has no device " + std::to_string(output.number) + " (" + output.numberKey +
                "): " + output.label + " stays silent");
  }
  return captured ? kNoDevice : device;
}

}  // namespace

// No call's result decides what happens next: a device or stream that fails leaves a 0 handle
// or a closed device, and everything after goes on with what the library managed. Only the
// device look-ups steer, once, before anything plays.
void openOutputDevices(RoutingHost& host) {
  const auto freq = static_cast<DWORD>(Config.freq);
  const auto buffer = static_cast<DWORD>(Config.buffer);
  void* win = host.nativeHandle();
  const bool second = hasSecondDevice();

  int mainDevice = resolveDevice(Config.device, DeviceNames.device_name);
  int secondDevice = second ? resolveDevice(Config.tweeter, DeviceNames.tweeter_name) : kNoDevice;

  // How the sound server's mixers will list each output's stream; said before any device is
  // initialised, since the engine reads it then.
  OutputNames::clear();
  if (second && secondDevice == mainDevice) {
    OutputNames::set(mainDevice, kSharedOutputName);
  } else {
    OutputNames::set(mainDevice, kMainOutputName);
    if (second) OutputNames::set(secondDevice, kSecondOutputName);
  }

  // Initialising only makes a device known to the library: nothing reaches the server before a
  // stream on it plays, so a second device that the guard turns away below has opened nothing.
  if (second) BASS_Init(secondDevice, freq, 0, win, nullptr);

  const OutputSetting out1 = mainOutputSetting(), out2 = secondOutputSetting();
  mainDevice = lookUp(host, out1, &RoutingHost::setMainDeviceCaption, mainDevice);
  if (second) secondDevice = lookUp(host, out2, &RoutingHost::setSecondDeviceCaption, secondDevice);

  BASS_Init(mainDevice, freq, 0, win, nullptr);
  BASS_SetDevice(mainDevice);
  BASS_SetConfig(BASS_CONFIG_BUFFER, buffer);

  MainStream = makePushStream();
  Fx1Stream = makePushStream();
  if (hasFx2Stream()) Fx2Stream = makePushStream();

  BASS_SetConfig(BASS_CONFIG_BUFFER, buffer);
  if (second) {
    BASS_SetDevice(secondDevice);
    TweeterStream = makePushStream();
    BASS_ChannelPlay(TweeterStream, 0);
  }
  BASS_SetDevice(mainDevice);

  BASS_FX_GetVersion();

  BASS_ChannelPlay(MainStream, 0);
  BASS_ChannelPlay(Fx1Stream, 0);
  if (hasFx2Stream()) BASS_ChannelPlay(Fx2Stream, 0);

  BASS_ChannelSetAttribute(MainStream, BASS_ATTRIB_VOL, 0.0f);
  BASS_ChannelSetAttribute(Fx1Stream, BASS_ATTRIB_VOL, 0.0f);
  if (hasFx2Stream()) BASS_ChannelSetAttribute(Fx2Stream, BASS_ATTRIB_VOL, 0.0f);

  // An output without streams plays nothing whatever its device does: nothing to watch.
  if (MainStream == 0) gWatched[0] = {};
  if (TweeterStream == 0) gWatched[1] = {};
}

void refreshDeviceCaptions(RoutingHost& host) {
  for (WatchedOutput& output : gWatched) {
    if (!output.setCaption) continue;
    BASS_DEVICEINFO info{};
    // Only an initialised device's record says whether it is there now.
    const bool missing = BASS_GetDeviceInfo(output.device, &info) && (info.flags & BASS_DEVICE_INIT) &&
                         !(info.flags & BASS_DEVICE_ENABLED);
    if (missing == output.markedMissing) continue;
    output.markedMissing = missing;
    (host.*output.setCaption)(missing ? output.caption + std::string(kMissingMark) : output.caption);
  }
}

void forgetWatchedOutputs() {
  for (WatchedOutput& output : gWatched) output = {};
  DeviceInfo = {};
  AwaitedOutputs::clear();
}

}  // namespace kwelvox
