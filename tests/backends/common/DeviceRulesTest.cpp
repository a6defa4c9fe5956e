// The rules for devices that come and go, against a platform that is a table: each case is a
// run of looks, each look what the platform lists then, and the lines the rules must say then.
#include "audio/backends/common/DeviceRules.h"

#include <gtest/gtest.h>

#include "base/StatusLine.h"

#include <climits>
#include <set>
#include <string>
#include <vector>

namespace kwelvox::backends {
namespace {

using std::chrono::milliseconds;

// Every device of these tests is named after its id: "main" is "Main".
ListedDevice Listed(const std::string& id) {
  // The ids are lower case, so the capital shows whether a message printed the id or the name: tw
  // "Tw".
  std::string name = id;
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return {id, name};
}

// Stands in for the sound system. The rules change playing and captureOn through these calls, the
// test changes them behind the rules' back, and each Snapshot reports the outcome to the next
// look.
class TablePlatform final : public DeviceActions {
 public:
  std::set<std::string> refusing;           // devices that refuse any stream now
  // Must hold an output before the rules open it, since at() throws for an unknown key.
  std::map<PortKey, std::string> deviceOf;  // output -> its device
  std::set<PortKey> playing;
  std::string captureOn;
  // Counts outputs and capture together, refused attempts included, so a retry made too early
  // shows even when no line is said.
  int openAttempts = 0;

  bool openOutput(PortKey output) override {
    ++openAttempts;
    if (refusing.count(deviceOf.at(output))) return false;
    playing.insert(output);
    return true;
  }
  void closeOutput(PortKey output) override { playing.erase(output); }
  bool openCapture(const ListedDevice& device) override {
    ++openAttempts;
    if (refusing.count(device.id)) return false;
    captureOn = device.id;
    return true;
  }
  void closeCapture() override { captureOn.clear(); }
  // The source of "in blocks of 480 frames" in the expected lines.
  int capturePeriodFrames() override { return 480; }
};

// Leaves the wake time of a look unchecked.
constexpr int kAnyWake = -1;
// The rules must ask for no further call, which look() expresses as time_point::max().
constexpr int kNoWake = INT_MAX;

// The cases fill this by position, so the order of the fields matters. Those with defaults may be
// left off at the end, which turns their checks off or leaves the server up with nothing refused
// or lost.
struct Look {
  int atMs = 0;
  std::vector<std::string> devices;  // ids
  std::string defaultId;
  std::vector<std::string> lines;  // said at this look, in order
  std::set<std::string> refusing = {};
  // Separate from `devices`: a stream can die on a device that is still listed, and a device that
  // vanishes needs both, missing from `devices` and named here.
  std::set<std::string> lose = {};  // devices whose streams die just before this look
  bool serverUp = true;
  int wakeAtMs = kAnyWake;  // when look() asks to be called again
  int attempts = -1;        // opening attempts made so far, all looks counted; -1: not checked
};

// In `capture`, the list holds the when_default names, by id or readable name, and the string an
// input of its own, captured whatever the default is. With both empty, capture follows the default
// output.
struct RulesCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> outputs;  // label, device
  std::vector<Look> looks;
  Wording wording = {};
  CaptureTarget capture = {};
};

class DeviceRulesTest : public testing::TestWithParam<RulesCase> {};

// One DeviceRules and one platform live through all looks of a case, so each look starts from what
// the earlier ones opened, refused or said.
TEST_P(DeviceRulesTest, SaysAndDoesWhatTheRulesAsk) {
  const RulesCase& c = GetParam();
  // Declared before the rules, whose callback holds a reference to it.
  std::vector<std::string> said;
  DeviceRules rules([&said](const std::string& line) { said.push_back(line); }, c.wording);
  TablePlatform platform;
  // Only the addresses count, as the outputs' identities. The vector gets its full size here and
  // never grows, so they stay valid for the whole case.
  std::vector<int> keys(c.outputs.size());
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    // Set before the output is added, so that the platform can resolve any opening the rules ask
    // for.
    platform.deviceOf[&keys[i]] = c.outputs[i].second;
    rules.addOutput(&keys[i], c.outputs[i].first, c.outputs[i].second, "");
  }
  rules.addCapture(c.capture);

  // An arbitrary origin; the looks pass simulated time, so no case has to sleep.
  const RulesClock::time_point start{};
  for (const Look& look : c.looks) {
    SCOPED_TRACE("look at " + std::to_string(look.atMs) + " ms");
    // Replaced and not added to: a device that goes on refusing must be named again in each look.
    platform.refusing = look.refusing;
    for (const std::string& device : look.lose) {
      // The rules get no call about this. They have to notice the loss by comparing the snapshot
      // with what they had opened.
      std::erase_if(platform.playing, [&](PortKey k) { return platform.deviceOf.at(k) == device; });
      if (platform.captureOn == device) platform.captureOn.clear();
    }
    Snapshot now;
    now.now = start + milliseconds(look.atMs);
    now.serverUp = look.serverUp;
    for (const std::string& id : look.devices) now.devices.push_back(Listed(id));
    now.defaultId = look.defaultId;
    // The reference matters: a copy of the element would give the address of the loop variable
    // instead of the output's key. Silent outputs get an entry too, with false.
    for (const int& key : keys) now.outputsPlaying[&key] = platform.playing.count(&key) != 0;
    now.captureOn = platform.captureOn;

    // Keeps only what this look says, so an empty `lines` demands silence, for instance while a
    // known outage goes on.
    said.clear();
    const RulesClock::time_point wake = rules.look(now, platform);
    EXPECT_EQ(said, look.lines);
    if (look.wakeAtMs == kNoWake) {
      EXPECT_EQ(wake, RulesClock::time_point::max());
    } else if (look.wakeAtMs != kAnyWake) {
      EXPECT_EQ(wake, start + milliseconds(look.wakeAtMs));
    }
    // The count runs over the whole case. In RefusedOutputBacksOff the first look makes 3 attempts
    // (main, tw, capture), the look at 100 ms none, and the one at 250 ms the fourth.
    if (look.attempts >= 0) {
      EXPECT_EQ(platform.openAttempts, look.attempts);
    }
  }
}

// These lists are defined ahead of kCases because it copies them while it is initialized, and
// objects within one source file are initialized in order of definition.
const std::vector<std::string> kAll = {"main", "tw", "def", "other"};
const std::vector<std::string> kNoTweeter = {"main", "def", "other"};
const std::vector<std::pair<std::string, std::string>> kTwoOutputs = {{"output 1", "main"}, {"output 2", "tw"}};
// The order is part of the expectation: outputs in the order they were added, then capture.
const std::vector<std::string> kStarted = {"output 1 main \"Main\" opened", "output 2 tw \"Tw\" opened",
                                           "capturing what def \"Def\" plays, in blocks of 480 frames"};

// The wake times spell out the retry delays. A refused stream is tried again after 250, 500, 1000
// and 2000 ms, then every 3000 ms: 0 + 250 = 250, 250 + 500 = 750, 750 + 1000 = 1750, 1750 + 2000
// = 3750, then 6750 and 9750. A look in between, as at 100 ms, neither retries nor moves the wake
// time. A missing server starts with the same 250 and 500 ms. A device that is merely absent sets
// no wake time, since its return brings a new look.
const RulesCase kCases[] = {
    {"EverythingThereAtStart", kTwoOutputs, {{0, kAll, "def", kStarted, {}, {}, true, kNoWake}}},
    {"ServerRestart",
     kTwoOutputs,
     {{0, kAll, "def", kStarted},
      {1000, {}, "", {"lost the sound server: every output is silent until it is back; trying to reconnect"},
       {}, {"main", "tw", "def"}, false, 1250},
      {1250, {}, "", {}, {}, {}, false, 1750},
      {1750, kAll, "def",
       {"the sound server is back", "output 1 main \"Main\" is back: playing on it again",
        "output 2 tw \"Tw\" is back: playing on it again", "capturing what def \"Def\" plays, in blocks of 480 frames"}}}},
    {"ServerThatAppearsLater",
     kTwoOutputs,
     {{0, {}, "", {"waiting for the sound server"}, {}, {}, false, 250},
      {250, {}, "", {}, {}, {}, false, 750},
      {750, kAll, "def", kStarted, {}, {}, true, kNoWake}}},
    {"Replug",
     kTwoOutputs,
     {{0, kAll, "def", kStarted},
      {500, kNoTweeter, "def", {"output 2 tw \"Tw\" is gone: silent until it is back"}, {}, {"tw"}, true, kNoWake},
      {900, kNoTweeter, "def", {}},
      {1500, kAll, "def", {"output 2 tw \"Tw\" is back: playing on it again"}}}},
    {"StreamLostOnADeviceStillThere",
     kTwoOutputs,
     {{0, kAll, "def", kStarted},
      {500, kAll, "def",
       {"output 1 main \"Main\" lost its stream: silent until it is back",
        "output 1 main \"Main\" is back: playing on it again"},
       {}, {"main"}}}},
    {"DefaultChanges",
     kTwoOutputs,
     {{0, kAll, "def", kStarted},
      {500, kAll, "other",
       {"the default output is now other \"Other\"", "capturing what other \"Other\" plays, in blocks of 480 frames"}}}},
    {"DefaultOntoAnOutputWePlayOn",
     kTwoOutputs,
     {{0, kAll, "def", kStarted},
      {500, kAll, "tw",
       {"the default output is now tw \"Tw\"",
        "not capturing tw \"Tw\": Kwelvox plays on it (feedback); capture waits for another default output"}},
      {900, kAll, "tw", {}},
      {1500, kAll, "def",
       {"the default output is now def \"Def\"", "capturing what def \"Def\" plays, in blocks of 480 frames"}}}},
    {"DefaultOntoAnOutputThatIsAway",  // the output would come back onto what is captured
     kTwoOutputs,
     {{0, kNoTweeter, "def",
       {"output 1 main \"Main\" opened", "output 2 tw is not there: it plays once it appears",
        "capturing what def \"Def\" plays, in blocks of 480 frames"}},
      {500, kAll, "tw",
       {"the default output is now tw \"Tw\"",
        "not capturing tw \"Tw\": Kwelvox plays on it (feedback); capture waits for another default output",
        "output 2 tw \"Tw\" opened"}}}},
    {"RefusedOutputBacksOff",
     kTwoOutputs,
     {{0, kAll, "def",
       {"output 1 main \"Main\" opened", "output 2 tw \"Tw\": the server refused the stream; trying again",
        "capturing what def \"Def\" plays, in blocks of 480 frames"},
       {"tw"}, {}, true, 250, 3},
      {100, kAll, "def", {}, {"tw"}, {}, true, 250, 3},
      {250, kAll, "def", {}, {"tw"}, {}, true, 750, 4},
      {750, kAll, "def", {}, {"tw"}, {}, true, 1750, 5},
      {1750, kAll, "def", {}, {"tw"}, {}, true, 3750, 6},
      {3750, kAll, "def", {}, {"tw"}, {}, true, 6750, 7},
      {6750, kAll, "def", {}, {"tw"}, {}, true, 9750, 8},
      {9750, kAll, "def", {"output 2 tw \"Tw\" opened"}, {}, {}, true, kNoWake, 9}}},
    {"RefusedCaptureBacksOff",
     kTwoOutputs,
     {{0, kAll, "def",
       {"output 1 main \"Main\" opened", "output 2 tw \"Tw\" opened",
        "cannot capture def \"Def\": the server refused the stream; trying again"},
       {"def"}, {}, true, 250},
      {250, kAll, "def", {}, {"def"}, {}, true, 750},
      {750, kAll, "def", {"capturing what def \"Def\" plays, in blocks of 480 frames"}, {}, {}, true, kNoWake}}},
    {"NameThatAppearsLater",
     {{"output 1", "main"}, {"output 2", "usb"}},
     {{0, kAll, "def",
       {"output 1 main \"Main\" opened", "output 2 usb is not there: it plays once it appears",
        "capturing what def \"Def\" plays, in blocks of 480 frames"},
       {}, {}, true, kNoWake},
      {3000, {"main", "tw", "def", "usb"}, "def", {"output 2 usb \"Usb\" opened"}}}},
    {"NoDefaultAtStart",
     kTwoOutputs,
     {{0, kAll, "",
       {"nothing to capture: the server has no default output; capture waits for one", "output 1 main \"Main\" opened",
        "output 2 tw \"Tw\" opened"}},
      {500, kAll, "def",
       {"the default output is now def \"Def\"", "capturing what def \"Def\" plays, in blocks of 480 frames"}},
      {900, kAll, "", {"the server has no default output now"}}}},
    {"WindowsWording",
     kTwoOutputs,
     {{0, kAll, "def",
       {"output 1 \"Main\" opened", "output 2 \"Tw\": the endpoint refused the stream; trying again",
        "capturing what \"Def\" plays, in blocks of 480 frames"},
       {"tw"}},
      {500, kAll, "", {"Windows has no default output now"}, {"tw"}}},
     Wording{"Windows", "the endpoint", false}},
    {"WhenDefaultPausesOnOtherDefaults",  // named by id
     kTwoOutputs,
     {{0, kAll, "def", kStarted},
      {500, kAll, "other",
       {"the default output is now other \"Other\"",
        "paused: the default output is other \"Other\", which when_default does not name; the outputs play silence "
        "until it does"}},
      {900, kAll, "other", {}, {}, {}, true, kNoWake},
      {1500, kAll, "def",
       {"the default output is now def \"Def\"", "capturing what def \"Def\" plays, in blocks of 480 frames"}}},
     {},
     {{"def"}, ""}},
    {"WhenDefaultPausedFromTheStart",  // named by what a person reads
     kTwoOutputs,
     {{0, kAll, "def",
       {"paused: the default output is def \"Def\", which when_default does not name; the outputs play silence until "
        "it does",
        "output 1 main \"Main\" opened", "output 2 tw \"Tw\" opened"}},
      {500, kAll, "other",
       {"the default output is now other \"Other\"", "capturing what other \"Other\" plays, in blocks of 480 frames"}}},
     {},
     {{"Headphones", "Other"}, ""}},
    {"OwnInputStaysWhateverTheDefault",
     kTwoOutputs,
     {{0, {"main", "tw", "def", "own"}, "def",
       {"output 1 main \"Main\" opened", "output 2 tw \"Tw\" opened",
        "capturing what own \"Own\" plays, in blocks of 480 frames"}},
      {500, {"main", "tw", "def", "own"}, "own", {"the default output is now own \"Own\""}},
      {900, {"main", "tw", "def", "own", "other"}, "other", {"the default output is now other \"Other\""}, {}, {}, true, kNoWake}},
     {},
     {{}, "own"}},
};

// GoogleTest builds the test names from these, so each name must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceRulesTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RulesCase>& info) { return std::string(info.param.name); });

// What the rules say is the window's status too, the longest lines in fewer words.
TEST(DeviceRules, TheStatusSaysHowTheRoutingStands) {
  // The lines themselves are dropped; this test reads only the status.
  DeviceRules rules([](const std::string&) {}, Wording{});
  TablePlatform platform;
  // With only def named, a change of default to other must pause the capture. No outputs are
  // added, so the status concerns capture alone.
  rules.addCapture({{"def"}, ""});
  // The status is shared by the whole process and taking it empties it, so this discards what
  // earlier tests left.
  takeStatus();
  const auto look = [&](bool serverUp, const std::string& defaultId) {
    Snapshot now;
    now.serverUp = serverUp;
    for (const std::string& id : kAll) now.devices.push_back(Listed(id));
    now.defaultId = defaultId;
    // Feeds back what the rules opened in the previous look; otherwise a running capture would
    // look like a lost stream.
    now.captureOn = platform.captureOn;
    rules.look(now, platform);
    // "(none)" means that no status was set since the last take.
    return takeStatus().value_or("(none)");
  };
  EXPECT_EQ(look(false, ""), "waiting for the sound server");
  EXPECT_EQ(look(true, "def"), "routing from \"Def\"");
  EXPECT_EQ(look(true, "other"), "paused: the default output is \"Other\"");
  // The same situation again sets no new status.
  EXPECT_EQ(look(true, "other"), "(none)");
}

// playsOn() is the feedback guard's question: whether a device belongs to one of our outputs. An
// output that is removed must release its device, or capture would be kept off it for good.
TEST(DeviceRules, ARemovedOutputNoLongerGuardsCapture) {
  DeviceRules rules([](const std::string&) {}, Wording{});
  int port = 0;
  rules.addOutput(&port, "output 2", "tw", "Tw");
  EXPECT_TRUE(rules.playsOn("tw"));
  rules.removeOutput(&port);
  EXPECT_FALSE(rules.playsOn("tw"));
  // A server without a default output reports an empty id, which must not count as a device we
  // play on.
  EXPECT_FALSE(rules.playsOn(""));
}

}  // namespace
}  // namespace kwelvox::backends
