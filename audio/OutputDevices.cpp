/*
 * Opens the main output device and, when one is set, the second, shows their names through the
 * host, then creates and starts the push streams that capture will fill. Streams are made on the
 * thread's current device, so each switch of device has to come before the streams meant for it.
 */
#include "audio/OutputDevices.h"

#include "audio/RouteSettings.h"
#include "audio/RoutingState.h"
#include "config/Config.h"

namespace kwelvox {

std::string DeviceCaption(const char* prefix, const char* name) { return std::string(prefix) + (name ? name : ""); }

namespace {

HSTREAM MakePushStream() {
  return BASS_StreamCreate(static_cast<DWORD>(Config.freq), 2, BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
}

}  // namespace

// No result is tested: a device or stream that fails leaves a 0 handle or a closed device,
// and everything after goes on with what the library managed.
void OpenOutputDevices(RoutingHost& host) {
  const auto freq = static_cast<DWORD>(Config.freq);
  const auto buffer = static_cast<DWORD>(Config.buffer);
  void* win = host.NativeHandle();

  if (HasSecondDevice()) BASS_Init(Config.tweeter, freq, 0, win, nullptr);

  // DeviceInfo is one record filled twice, so the first caption is taken before the second query.
  BASS_GetDeviceInfo(Config.device, &DeviceInfo);
  host.SetMainDeviceCaption(DeviceCaption("out1:", DeviceInfo.name));
  if (HasSecondDevice()) {
    BASS_GetDeviceInfo(Config.tweeter, &DeviceInfo);
    host.SetSecondDeviceCaption(DeviceCaption("out2:", DeviceInfo.name));
  }

  BASS_Init(Config.device, freq, 0, win, nullptr);
  // Init fails on a device already open and leaves the thread without a current one; selecting it
  // here still gives the streams a device.
  BASS_SetDevice(Config.device);
  BASS_SetConfig(BASS_CONFIG_BUFFER, buffer);

  MainStream = MakePushStream();
  Fx1Stream = MakePushStream();
  if (HasFx2Stream()) Fx2Stream = MakePushStream();

  BASS_SetConfig(BASS_CONFIG_BUFFER, buffer);
  if (HasSecondDevice()) {
    BASS_SetDevice(Config.tweeter);
    TweeterStream = MakePushStream();
    BASS_ChannelPlay(TweeterStream, 0);
  }
  BASS_SetDevice(Config.device);

  BASS_FX_GetVersion();

  BASS_ChannelPlay(MainStream, 0);
  BASS_ChannelPlay(Fx1Stream, 0);
  if (HasFx2Stream()) BASS_ChannelPlay(Fx2Stream, 0);

  // Nothing has been pushed yet, so muting after the start lets no sound out.
  BASS_ChannelSetAttribute(MainStream, BASS_ATTRIB_VOL, 0.0f);
  BASS_ChannelSetAttribute(Fx1Stream, BASS_ATTRIB_VOL, 0.0f);
  if (HasFx2Stream()) BASS_ChannelSetAttribute(Fx2Stream, BASS_ATTRIB_VOL, 0.0f);
}

}  // namespace kwelvox
