// What a mixer (pavucontrol, the desktop's sound settings) learns of our streams from the
// server: which output each playback stream is, which one captures, whose they are, and the
// media role the server's policies go by. Read back with pactl, as such a mixer would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AudioProbes.h"
#include "PrivateSoundServer.h"
#include "audio/routing/OutputDevices.h"
#include "audio/routing/RoutingHost.h"
#include "audio/routing/RoutingState.h"
#include "audio/routing/StartRouting.h"
#include "audio/backends/pulse/PulseBackend.h"
#include "audio/backends/pulse/PulseCaptureStream.h"
#include "audio/backends/pulse/PulsePlaybackStream.h"
#include "audio/engine/Engine.h"
#include "config/Config.h"
#include "kwelvox/version.h"

namespace kwelvox::test {
namespace {

using backends::PulseBackend;

// One sink input or source output as `pactl list` shows it: its properties, and the name of
// the sink or source it is on.
struct ServerStream {
  std::map<std::string, std::string> properties;
  std::string device;
};

std::map<std::string, std::string> DeviceNamesByIndex(const std::string& kind) {
  std::map<std::string, std::string> names;
  std::string text;
  RunProgram({"pactl", "list", "short", kind}, &text);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) names[index] = name;
  }
  return names;
}

// This process's streams of a kind ("sink-inputs", "source-outputs"), by media.name; the
// keep-alive streams of the server's script are other processes'.
std::map<std::string, ServerStream> OurStreams(const std::string& kind) {
  const bool playback = kind == "sink-inputs";
  const std::map<std::string, std::string> devices = DeviceNamesByIndex(playback ? "sinks" : "sources");
  const std::string deviceField = playback ? "Sink: " : "Source: ";
  std::string text;
  RunProgram({"pactl", "list", kind}, &text);

  std::vector<ServerStream> all;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    if (start == 0) {  // "Sink Input #12": a new stream
      all.emplace_back();
      continue;
    }
    if (all.empty()) continue;
    const std::string body = line.substr(start);
    if (body.rfind(deviceField, 0) == 0) {
      const std::string index = body.substr(deviceField.size());
      all.back().device = devices.count(index) ? devices.at(index) : index;
      continue;
    }
    // Properties: key = "value"
    const std::size_t eq = body.find(" = \"");
    if (eq != std::string::npos && body.back() == '"')
      all.back().properties[body.substr(0, eq)] = body.substr(eq + 4, body.size() - eq - 5);
  }

  const std::string pid = std::to_string(::getpid());
  std::map<std::string, ServerStream> ours;
  for (ServerStream& s : all) {
    if (s.properties["application.process.id"] == pid) ours[s.properties["media.name"]] = s;
  }
  return ours;
}

// Whose the stream is: the same for every one of ours.
void ExpectOurs(const ServerStream& s) {
  const auto property = [&s](const char* key) { return s.properties.count(key) ? s.properties.at(key) : "(none)"; };
  EXPECT_EQ(property("application.name"), "Kwelvox");
  EXPECT_EQ(property("application.id"), kApplicationId);
  EXPECT_EQ(property("application.icon_name"), kIconName);
  EXPECT_EQ(property("application.version"), kVersion);
  EXPECT_EQ(property("media.role"), "production");
}

std::string Names(const std::map<std::string, ServerStream>& streams) {
  std::string names;
  for (const auto& [name, stream] : streams) names += "'" + name + "' on " + stream.device + "; ";
  return names.empty() ? "none" : names;
}

class StreamNamesTest : public PrivateSoundServer {};

TEST_F(StreamNamesTest, EachStreamSaysWhatItIsAndWhoseItIs) {
  PulseBackend backend;
  ToneSource tone;
  engine::PlaybackRequest named{1, kRate, 2400};
  named.name = "Kwelvox Main";
  std::unique_ptr<engine::Port> main = backend.openPlayback(named, tone);
  std::unique_ptr<engine::Port> unnamed = backend.openPlayback({2, kRate, 2400}, tone);
  KeepingSink captured(kRate);
  std::unique_ptr<engine::Port> capture = backend.openLoopback({kRate, 480, 480}, captured);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(unnamed, nullptr);
  ASSERT_NE(capture, nullptr);

  std::map<std::string, ServerStream> playback, recording;
  ASSERT_TRUE(WaitFor(
      [&] {
        playback = OurStreams("sink-inputs");
        recording = OurStreams("source-outputs");
        return playback.size() == 2 && recording.size() == 1;
      },
      kPatience))
      << "playback: " << Names(playback) << " capture: " << Names(recording);

  ASSERT_EQ(playback.count("Kwelvox Main"), 1u) << Names(playback);
  EXPECT_EQ(playback["Kwelvox Main"].device, "kwelvox_main");
  ExpectOurs(playback["Kwelvox Main"]);
  ASSERT_EQ(playback.count(backends::kDefaultPlaybackName), 1u) << Names(playback);
  EXPECT_EQ(playback[backends::kDefaultPlaybackName].device, "kwelvox_tweeter");
  ASSERT_EQ(recording.count(backends::kCaptureStreamName), 1u) << Names(recording);
  EXPECT_EQ(recording[backends::kCaptureStreamName].device, "kwelvox_default.monitor");
  ExpectOurs(recording[backends::kCaptureStreamName]);
}

// The routing names each output's stream after its part, through the engine, down to the
// server; two outputs on one device share one stream, named after both.
TEST_F(StreamNamesTest, TheRoutingNamesTheMainAndTweeterStreams) {
  struct Case {
    int device, tweeter;
    std::map<std::string, std::string> expected;  // stream name -> sink
  };
  const Case cases[] = {
      {2, 3, {{"Kwelvox Main", "kwelvox_main"}, {"Kwelvox Tweeter", "kwelvox_tweeter"}}},
      {3, -1, {{"Kwelvox Main", "kwelvox_tweeter"}}},
      {2, 2, {{"Kwelvox Main + Tweeter", "kwelvox_main"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("device=" + std::to_string(c.device) + " tweeter=" + std::to_string(c.tweeter));
    engine::Engine::install(std::make_unique<engine::Engine>(std::make_unique<PulseBackend>()));
    resetRoutingState();
    Config = {};
    Config.device = c.device, Config.tweeter = c.tweeter, Config.pass1e = 1, Config.pass2e = 1;
    Config.freq = kRate, Config.buffer = 50;
    DeviceNames = {};
    HeadlessHost host;
    openOutputDevices(host);

    std::map<std::string, ServerStream> playback;
    const auto named = [&] {
      playback = OurStreams("sink-inputs");
      if (playback.size() != c.expected.size()) return false;
      for (const auto& [name, sink] : c.expected) {
        if (!playback.count(name) || playback[name].device != sink) return false;
      }
      return true;
    };
    EXPECT_TRUE(WaitFor(named, kPatience)) << Names(playback);
    for (const auto& [name, stream] : playback) ExpectOurs(stream);

    engine::Engine::install(nullptr);  // closes every stream before the next case
    resetRoutingState();
    ASSERT_TRUE(WaitFor([] { return OurStreams("sink-inputs").empty(); }, kPatience));
  }
}

}  // namespace
}  // namespace kwelvox::test
