// The WASAPI backend on real endpoints: wine's view of a private PulseAudio with the null sinks
// kw_in (the default), kw_main and kw_bass (described as "Bässe–Sub♪").
// Windows' headers depend on this order.
// clang-format off
#include <windows.h>
#include <mmreg.h>
#include <ksmedia.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/backends/wasapi/ComThread.h"
#include "audio/backends/wasapi/WasapiBackend.h"
#include "audio/backends/wasapi/WasapiLoopbackPort.h"
#include "audio/backends/wasapi/WasapiPlaybackPort.h"
#include "base/Utf16.h"

namespace kwelvox::backends {
namespace {

const std::string kBassName = "B\xC3\xA4sse\xE2\x80\x93Sub\xE2\x99\xAA";  // Bässe–Sub♪ in UTF-8

// Polls `done` until it holds or the deadline passed; what it says last.
template <class Done>
bool waitUntil(Done done, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done() && std::chrono::steady_clock::now() < end) Sleep(10);
  return done();
}

class WasapiBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KWELVOX_WINE_AUDIO")) GTEST_SKIP() << "needs the sound server of scripts/windows-test.sh";
  }
};

int indexOf(const std::vector<engine::OutputInfo>& outputs, const std::string& name) {
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].name == name) return static_cast<int>(i);
  return -1;
}

// The tests endpoint-removed.sh drives: a word on stdout tells the script what to do next, and
// the file it names says when it has unloaded the sink.
void tellScript(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}
bool scriptUnloadedTheSink() {
  const char* unloaded = std::getenv("KWELVOX_ENDPOINT_UNLOADED");
  return unloaded &&
         waitUntil([&] { return GetFileAttributesA(unloaded) != INVALID_FILE_ATTRIBUTES; }, std::chrono::seconds(20));
}

class Sine final : public engine::RenderSource {
 public:
  Sine(double hz, float amplitude, int rate) : step_(2.0 * 3.14159265358979 * hz / rate), amplitude_(amplitude) {}
  void render(float* out, int frames) noexcept override {
    for (int i = 0; i < frames; ++i) {
      const float v = amplitude_ * static_cast<float>(std::sin(phase_));
      phase_ += step_;
      if (phase_ > 2.0 * 3.14159265358979) phase_ -= 2.0 * 3.14159265358979;
      out[2 * i] = v;
      out[2 * i + 1] = v;
    }
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};

 private:
  double step_;
  double phase_ = 0;
  float amplitude_;
};

// What a capture endpoint (a sink's monitor) hears: the left channel of its float mix format.
float peakOf(const std::vector<float>& block) {
  float peak = 0;
  for (float v : block) peak = std::max(peak, std::fabs(v));
  return peak;
}

struct Heard {
  int rate = 0;
  std::vector<std::vector<float>> blocks;  // ~10 ms each, silent ones left out
  float peak = 0;
  // Keeps the block if it is audible; true when it was.
  bool add(std::vector<float> block) {
    const float p = peakOf(block);
    if (p <= 0.05f) return false;
    peak = std::max(peak, p);
    blocks.push_back(std::move(block));
    return true;
  }
};

// Captures `endpointName` until `toneSeconds` of sound arrived or `deadline` passed; sound
// starts late and comes with gaps under wine, so only audible blocks count.
Heard listen(const std::wstring& endpointName, double toneSeconds, std::chrono::seconds deadline) {
  Heard heard;
  ComPtr<IMMDeviceEnumerator> devices;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              devices.putVoid())))
    return heard;
  ComPtr<IMMDeviceCollection> all;
  if (FAILED(devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, all.put()))) return heard;
  UINT count = 0;
  all->GetCount(&count);
  ComPtr<IMMDevice> device;
  for (UINT i = 0; i < count && !device; ++i) {
    ComPtr<IMMDevice> candidate;
    ComPtr<IPropertyStore> store;
    if (FAILED(all->Item(i, candidate.put())) || FAILED(candidate->OpenPropertyStore(STGM_READ, store.put()))) continue;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
        endpointName == value.pwszVal)
      candidate->QueryInterface(__uuidof(IMMDevice), device.putVoid());
    PropVariantClear(&value);
  }
  if (!device) return heard;
  ComPtr<IAudioClient> client;
  WAVEFORMATEX* mix = nullptr;
  if (FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid())) ||
      FAILED(client->GetMixFormat(&mix)))
    return heard;
  const bool isFloat = mix->wBitsPerSample == 32 &&
                       (mix->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                        (mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
                         reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix)->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  const int channels = mix->nChannels;
  const int rate = static_cast<int>(mix->nSamplesPerSec);
  ComPtr<IAudioCaptureClient> capture;
  const bool ok = isFloat && SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2'000'000, 0, mix, nullptr)) &&
                  SUCCEEDED(client->GetService(__uuidof(IAudioCaptureClient), capture.putVoid())) &&
                  SUCCEEDED(client->Start());
  CoTaskMemFree(mix);
  if (!ok) return heard;
  heard.rate = rate;
  const std::size_t blockFrames = static_cast<std::size_t>(rate / 100);
  std::vector<float> block;
  std::size_t audible = 0;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end && audible < static_cast<std::size_t>(toneSeconds * rate)) {
    UINT32 frames = 0;
    BYTE* data = nullptr;
    DWORD flags = 0;
    if (capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) {
      Sleep(5);
      continue;
    }
    const float* samples = reinterpret_cast<const float*>(data);
    for (UINT32 i = 0; i < frames; ++i) {
      block.push_back((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? 0.0f : samples[i * channels]);
      if (block.size() == blockFrames) {
        if (heard.add(block)) audible += blockFrames;
        block.clear();
      }
    }
    capture->ReleaseBuffer(frames);
  }
  client->Stop();
  return heard;
}

// Level as the median of the audible blocks' peaks: a gap in wine's stream makes its
// resampler ring at the edges, which lifts the peaks of the blocks it touches only.
float levelOf(const Heard& heard) {
  std::vector<float> peaks;
  for (const auto& block : heard.blocks) peaks.push_back(peakOf(block));
  if (peaks.empty()) return 0;
  std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2), peaks.end());
  return peaks[peaks.size() / 2];
}

// Pitch as the median of each block's own estimate, from its rising zero crossings
// interpolated between samples: a gap between or inside blocks (wine drops audio now and
// then) spoils only the blocks it touches.
double pitchHz(const Heard& heard) {
  std::vector<double> estimates;
  for (const auto& block : heard.blocks) {
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < block.size(); ++i) {
      if (block[i - 1] < 0 && block[i] >= 0) {
        const double at = static_cast<double>(i - 1) + block[i - 1] / (block[i - 1] - block[i]);
        if (first < 0) first = at;
        last = at;
        ++crossings;
      }
    }
    if (crossings >= 3 && last > first) estimates.push_back((crossings - 1) * heard.rate / (last - first));
  }
  if (estimates.empty()) return 0;
  std::nth_element(estimates.begin(), estimates.begin() + estimates.size() / 2, estimates.end());
  return estimates[estimates.size() / 2];
}

TEST_F(WasapiBackendTest, ListsTheActiveRenderEndpointsWithFriendlyNames) {
  WasapiBackend backend;
  const auto outputs = backend.outputs();
  EXPECT_GE(indexOf(outputs, "kw_in"), 0);
  EXPECT_GE(indexOf(outputs, "kw_main"), 0);
  EXPECT_GE(indexOf(outputs, kBassName), 0) << "a non-ASCII description must arrive intact in UTF-8";
  // Capture endpoints are not outputs.
  for (const auto& output : outputs) EXPECT_EQ(output.name.rfind("Monitor of", 0), std::string::npos) << output.name;
  std::set<std::string> ids;
  int defaults = 0;
  for (const auto& output : outputs) {
    EXPECT_FALSE(output.id.empty()) << output.name;
    ids.insert(output.id);
    defaults += output.isDefault ? 1 : 0;
  }
  EXPECT_EQ(ids.size(), outputs.size()) << "endpoint IDs are unique";
  EXPECT_EQ(defaults, 1);
}

TEST_F(WasapiBackendTest, PlaysAToneOnTheChosenEndpointOnly) {
  ComThread com;
  WasapiBackend backend;
  const auto outputs = backend.outputs();
  const int main = indexOf(outputs, "kw_main");
  ASSERT_GE(main, 0);
  // 48000 Hz while wine mixes at 44100: the stream's conversion is under test too.
  Sine tone(440.0, 0.5f, 48000);
  engine::PlaybackRequest request;
  request.outputIndex = main;
  request.rate = 48000;
  request.bufferFrames = 4800;
  auto port = backend.openPlayback(request, tone);
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->present());
  EXPECT_TRUE(port->ownClock());
  ASSERT_TRUE(port->start());

  const Heard heard = listen(L"Monitor of kw_main", 0.6, std::chrono::seconds(10));
  ASSERT_GT(heard.rate, 0) << "the monitor of kw_main could not be captured";
  ASSERT_GE(heard.blocks.size(), 50u) << "too little of the tone arrived";
  EXPECT_NEAR(levelOf(heard), 0.5f, 0.03f);
  EXPECT_NEAR(pitchHz(heard), 440.0, 10.0);
  EXPECT_TRUE(port->present());

  // Another sink hears nothing of it.
  const Heard elsewhere = listen(L"Monitor of kw_in", 0.2, std::chrono::seconds(1));
  EXPECT_TRUE(elsewhere.blocks.empty()) << "peak " << elsewhere.peak;
}

TEST_F(WasapiBackendTest, DefaultOutputOpensAndStopsWhenDestroyed) {
  WasapiBackend backend;
  Sine tone(440.0, 0.5f, 48000);
  engine::PlaybackRequest request;  // outputIndex -1: the default endpoint
  auto port = backend.openPlayback(request, tone);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->start());
  EXPECT_TRUE(waitUntil([&] { return tone.calls.load() >= 3; }, std::chrono::seconds(10)))
      << "the stream never asked for audio";
  port.reset();
  // Once destroyed, the port's thread never calls the source again.
  const int after = tone.calls.load();
  Sleep(200);
  EXPECT_EQ(tone.calls.load(), after);
}

// Driven by endpoint-removed.sh, which loads the sink kw_gone, unloads it once the test says
// "playing" and loads it again once it says "gone": the port must fall silent, never move to
// another endpoint, and play on the same one again when it is back.
TEST_F(WasapiBackendTest, PlaybackFallsSilentWhenItsEndpointGoesAndComesBackWithIt) {
  if (!std::getenv("KWELVOX_WINE_ENDPOINT_REMOVAL")) GTEST_SKIP() << "run by endpoint-removed.sh";
  WasapiBackend backend;
  const int gone = indexOf(backend.outputs(), "kw_gone");
  ASSERT_GE(gone, 0);
  Sine tone(440.0, 0.5f, 48000);
  engine::PlaybackRequest request;
  request.outputIndex = gone;
  auto port = backend.openPlayback(request, tone);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->start());
  tellScript("playing");
  ASSERT_TRUE(waitUntil([&] { return !port->present(); }, std::chrono::seconds(20))) << "the endpoint was removed";
  const int after = tone.calls.load();
  Sleep(300);
  EXPECT_EQ(tone.calls.load(), after) << "a lost port asks for no more audio";
  tellScript("gone");

  ASSERT_TRUE(waitUntil([&] { return port->present(); }, std::chrono::seconds(20))) << "the endpoint is back";
  const Heard heard = listen(L"Monitor of kw_gone", 0.3, std::chrono::seconds(10));
  ASSERT_GE(heard.blocks.size(), 20u) << "the tone plays there again";
  EXPECT_NEAR(pitchHz(heard), 440.0, 10.0);
}

// Driven by endpoint-removed.sh as well: the test learns kw_gone's endpoint ID and says "known",
// the script unloads the sink; an output opened by that ID then waits (a USB speaker switched on
// after login) and says "waiting", the script loads the sink again, and the output plays there.
// Wine may go on listing an endpoint whose sink is gone: the output's stream is then refused,
// and tried again until the sink is back.
TEST_F(WasapiBackendTest, AnOutputWhoseEndpointIsNotThereYetPlaysOnceItAppears) {
  if (!std::getenv("KWELVOX_WINE_ENDPOINT_REMOVAL")) GTEST_SKIP() << "run by endpoint-removed.sh";
  std::vector<std::string> said;
  std::mutex saidMutex;
  WasapiBackend backend([&](const std::string& line) {
    std::lock_guard lock(saidMutex);
    said.push_back(line);
  });
  const auto outputs = backend.outputs();
  const int late = indexOf(outputs, "kw_gone");
  ASSERT_GE(late, 0);
  engine::PlaybackRequest request;
  request.outputIndex = -2;
  request.outputId = outputs[static_cast<std::size_t>(late)].id;
  tellScript("known");
  ASSERT_TRUE(scriptUnloadedTheSink());

  Sine tone(440.0, 0.5f, 48000);
  auto port = backend.openPlayback(request, tone);
  ASSERT_NE(port, nullptr) << "an output named by ID waits for its endpoint";
  ASSERT_TRUE(port->start());
  EXPECT_FALSE(port->present());
  tellScript("waiting");

  ASSERT_TRUE(waitUntil([&] { return port->present(); }, std::chrono::seconds(20))) << "the endpoint appeared";
  const Heard heard = listen(L"Monitor of kw_gone", 0.3, std::chrono::seconds(10));
  ASSERT_GE(heard.blocks.size(), 20u) << "the tone plays there";
  EXPECT_NEAR(pitchHz(heard), 440.0, 10.0);
  std::lock_guard lock(saidMutex);
  const auto saidLine = [&said](const std::string& line) {
    return std::find(said.begin(), said.end(), line) != said.end();
  };
  EXPECT_TRUE(saidLine("output \"" + request.outputId + "\" is not there: it plays once it appears") ||
              saidLine("output \"kw_gone\": the endpoint refused the stream; trying again"));
  EXPECT_TRUE(saidLine("output \"kw_gone\" opened"));
}

TEST_F(WasapiBackendTest, AnOutputBeyondTheListOpensNothing) {
  WasapiBackend backend;
  Sine tone(440.0, 0.5f, 48000);
  engine::PlaybackRequest request;
  request.outputIndex = static_cast<int>(backend.outputs().size());
  EXPECT_EQ(backend.openPlayback(request, tone), nullptr);
}

// Keeps what the capture delivers in storage made beforehand (the capture thread must not
// allocate), left channel only.
class Recorder final : public engine::CaptureSink {
 public:
  explicit Recorder(std::size_t capacity) : left_(capacity) {}
  bool captured(const float* data, int frames) noexcept override {
    std::size_t at = count_.load();
    for (int i = 0; i < frames && at < left_.size(); ++i) left_[at++] = data[2 * i];
    count_.store(at);
    calls.fetch_add(1);
    if (frames != engine::CaptureRequest{}.periodFrames) oddBlocks.fetch_add(1);
    return keepGoing.load();
  }
  std::size_t count() const { return count_.load(); }
  // Frames [from, to) as ~10 ms blocks of `rate`, audible ones only.
  Heard heard(std::size_t from, std::size_t to, int rate) const {
    Heard h;
    h.rate = rate;
    const std::size_t block = static_cast<std::size_t>(rate / 100);
    for (std::size_t at = from; at + block <= to; at += block) {
      h.add(std::vector<float>(left_.begin() + static_cast<std::ptrdiff_t>(at),
                               left_.begin() + static_cast<std::ptrdiff_t>(at + block)));
    }
    return h;
  }
  float peak(std::size_t from, std::size_t to) const {
    float p = 0;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, std::fabs(left_[i]));
    return p;
  }
  std::atomic<bool> keepGoing{true};
  std::atomic<int> calls{0};
  std::atomic<int> oddBlocks{0};  // blocks not of the default request's period

 private:
  std::vector<float> left_;
  std::atomic<std::size_t> count_{0};
};

// Where wine takes its default output from: its own setting, the one winecfg writes.
void setWineDefaultOutput(const std::string& endpointId) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers\\winepulse.drv", 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  const std::wstring id = Widen(endpointId);
  RegSetValueExW(key, L"DefaultOutput", 0, REG_SZ, reinterpret_cast<const BYTE*>(id.c_str()),
                 static_cast<DWORD>((id.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// An output on the endpoint with this friendly name; null when there is none.
std::unique_ptr<engine::Port> playOn(WasapiBackend& backend, const std::string& name, engine::RenderSource& source) {
  engine::PlaybackRequest request;
  request.outputIndex = indexOf(backend.outputs(), name);
  return request.outputIndex < 0 ? nullptr : backend.openPlayback(request, source);
}

// The capture reads the default endpoint's monitor (wine 8 has no loopback), through the same
// code; the default is kw_in unless a test moves it.
class WasapiCaptureTest : public WasapiBackendTest {
 protected:
  void SetUp() override {
    WasapiBackendTest::SetUp();
    if (IsSkipped()) return;
    _putenv_s(WasapiLoopbackPort::kCaptureFromVariable, WasapiLoopbackPort::kFromMonitor);
    for (const auto& output : WasapiBackend().outputs()) ids_[output.name] = output.id;
    ASSERT_TRUE(ids_.count("kw_in") && ids_.count("kw_main"));
    setWineDefaultOutput(ids_["kw_in"]);
  }
  void TearDown() override {
    if (ids_.count("kw_in")) setWineDefaultOutput(ids_["kw_in"]);
    _putenv_s(WasapiLoopbackPort::kCaptureFromVariable, "");
  }

  // Waits until `frames` more frames arrived or the deadline passed.
  static bool waitFor(const Recorder& recorder, std::size_t frames, std::chrono::seconds deadline) {
    return waitUntil([&] { return recorder.count() >= frames; }, deadline);
  }
  std::map<std::string, std::string> ids_;  // endpoint IDs by friendly name
};

TEST_F(WasapiCaptureTest, DeliversWhatPlaysAsFloatStereoAtTheRequestedRate) {
  WasapiBackend player;  // another program, playing on the default output
  Sine tone(440.0, 0.5f, 48000);
  const auto output = playOn(player, "kw_in", tone);
  ASSERT_TRUE(output && output->start());

  WasapiBackend kwelvox;
  Recorder recorder(48000 * 20);
  engine::CaptureRequest request;  // 48000 Hz while wine mixes at 44100
  auto capture = kwelvox.openLoopback(request, recorder);
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(capture->start());
  // Sound reaches the monitor late and with gaps under wine: wait for enough audible audio.
  Heard heard;
  waitUntil([&] { return (heard = recorder.heard(0, recorder.count(), 48000)).blocks.size() >= 60; },
            std::chrono::seconds(10));
  ASSERT_GE(heard.blocks.size(), 60u) << "too little of the tone arrived; frames " << recorder.count();
  EXPECT_NEAR(levelOf(heard), 0.5f, 0.03f);
  EXPECT_NEAR(pitchHz(heard), 440.0, 10.0) << "a wrong rate shows as a wrong pitch";
  EXPECT_EQ(recorder.oddBlocks.load(), 0) << "every block is one period, whatever the packets were";
  EXPECT_TRUE(capture->present());
}

TEST_F(WasapiCaptureTest, QuietOutputGivesSilenceThatKeepsComing) {
  WasapiBackend backend;
  Recorder recorder(48000 * 20);
  engine::CaptureRequest request;
  auto capture = backend.openLoopback(request, recorder);
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(waitFor(recorder, 48000, std::chrono::seconds(10))) << "silence must keep arriving";
  EXPECT_EQ(recorder.peak(0, recorder.count()), 0.0f);
}

TEST_F(WasapiCaptureTest, ASinkThatSaysStopGetsNoMore) {
  WasapiBackend backend;
  Recorder recorder(48000 * 20);
  recorder.keepGoing = false;
  engine::CaptureRequest request;
  auto capture = backend.openLoopback(request, recorder);
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(capture->start());
  waitUntil([&] { return recorder.calls.load() > 0; }, std::chrono::seconds(10));
  ASSERT_EQ(recorder.calls.load(), 1);
  Sleep(300);
  EXPECT_EQ(recorder.calls.load(), 1);
}

TEST_F(WasapiCaptureTest, CaptureMovesToTheNewDefaultOutput) {
  WasapiBackend player;  // another program, playing on kw_main
  Sine tone(440.0, 0.5f, 48000);
  const auto output = playOn(player, "kw_main", tone);
  ASSERT_TRUE(output && output->start());

  WasapiBackend kwelvox;
  Recorder recorder(48000 * 40);
  auto capture = kwelvox.openLoopback(engine::CaptureRequest{}, recorder);
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(waitFor(recorder, 48000, std::chrono::seconds(10)));
  const std::size_t moved = recorder.count();
  EXPECT_TRUE(recorder.heard(0, moved, 48000).blocks.empty()) << "kw_in plays nothing";

  setWineDefaultOutput(ids_["kw_main"]);
  Heard heard;
  waitUntil([&] { return (heard = recorder.heard(moved, recorder.count(), 48000)).blocks.size() >= 60; },
            std::chrono::seconds(15));
  ASSERT_GE(heard.blocks.size(), 60u) << "the tone on the new default never arrived";
  EXPECT_NEAR(pitchHz(heard), 440.0, 10.0);
  EXPECT_TRUE(capture->present());
}

TEST_F(WasapiCaptureTest, CaptureWaitsWhileTheDefaultIsOneOfItsOwnOutputs) {
  WasapiBackend kwelvox;
  Sine tone(440.0, 0.5f, 48000);
  const auto output = playOn(kwelvox, "kw_main", tone);
  ASSERT_TRUE(output && output->start());
  Recorder recorder(48000 * 40);
  auto capture = kwelvox.openLoopback(engine::CaptureRequest{}, recorder);
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(capture->start());

  setWineDefaultOutput(ids_["kw_main"]);
  ASSERT_TRUE(waitUntil([&] { return !capture->present(); }, std::chrono::seconds(10)))
      << "capture must leave a default that Kwelvox plays on";
  Sleep(1000);
  EXPECT_TRUE(recorder.heard(0, recorder.count(), 48000).blocks.empty()) << "its own output was captured";
  EXPECT_TRUE(output->present()) << "the output plays on";

  setWineDefaultOutput(ids_["kw_in"]);
  EXPECT_TRUE(waitUntil([&] { return capture->present(); }, std::chrono::seconds(10)))
      << "capture comes back with a safe default";
}

// Driven by endpoint-removed.sh: wine's default output is set to kw_gone while that sink is
// unloaded, so there is nothing to capture at the start (Kwelvox started before the device);
// once the sink is loaded again, what plays there is captured.
TEST_F(WasapiCaptureTest, ADefaultOutputThatAppearsAfterTheStartIsCaptured) {
  if (!std::getenv("KWELVOX_WINE_ENDPOINT_REMOVAL")) GTEST_SKIP() << "run by endpoint-removed.sh";
  ASSERT_TRUE(ids_.count("kw_gone"));
  const std::string gone = ids_["kw_gone"];
  tellScript("known");
  ASSERT_TRUE(scriptUnloadedTheSink());
  setWineDefaultOutput(gone);

  WasapiBackend kwelvox;
  Recorder recorder(48000 * 60);
  auto capture = kwelvox.openLoopback(engine::CaptureRequest{}, recorder);
  ASSERT_NE(capture, nullptr) << "capture waits for a default it can capture";
  ASSERT_TRUE(capture->start());
  tellScript("waiting");

  WasapiBackend player;  // another program, playing on kw_gone once it is there
  Sine tone(440.0, 0.5f, 48000);
  engine::PlaybackRequest request;
  request.outputIndex = -2;
  request.outputId = gone;
  const auto output = player.openPlayback(request, tone);
  ASSERT_TRUE(output && output->start());
  ASSERT_TRUE(waitUntil([&] { return output->present(); }, std::chrono::seconds(20))) << "kw_gone came back";
  const std::size_t from = recorder.count();
  Heard heard;
  waitUntil([&] { return (heard = recorder.heard(from, recorder.count(), 48000)).blocks.size() >= 60; },
            std::chrono::seconds(20));
  ASSERT_GE(heard.blocks.size(), 60u) << "what plays on the new default never arrived";
  EXPECT_NEAR(pitchHz(heard), 440.0, 10.0);
  EXPECT_TRUE(capture->present());
}

}  // namespace
}  // namespace kwelvox::backends
