#include "audio/routing/EffectChains.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/BiquadRecord.h"
#include "audio/routing/Capture.h"
#include "audio/routing/RouteSettings.h"
#include "audio/routing/RoutingState.h"
#include "audio/routing/SettingsNotes.h"
#include "audio/dsp/BiquadDesign.h"
#include "audio/dsp/PitchShifter.h"

namespace kwelvox {

namespace {

// Each effect's handle and the record it was last given, kept for the life of the routing.
BASS_BFX_BQF MainShelf{}, MainLowpass{}, TweeterHighpass{}, Fx1Lowpass{}, Fx1Shelf{}, Fx2Lowpass{}, Fx2Shelf{};
BASS_BFX_PITCHSHIFT Fx1Pitch{}, Fx2Pitch{};
HFX MainShelfFx = 0, MainLowpassFx = 0, TweeterHighpassFx = 0, Fx1LowpassFx = 0, Fx1ShelfFx = 0, Fx2LowpassFx = 0,
    Fx2ShelfFx = 0, Fx1PitchFx = 0, Fx2PitchFx = 0;
// With align=1: the delays that hold the channels back to the slowest FX channel.
BASS_BFX_ECHO4 MainDelay{}, Fx1Delay{}, Fx2Delay{}, TweeterDelay{};
HFX MainDelayFx = 0, Fx1DelayFx = 0, Fx2DelayFx = 0, TweeterDelayFx = 0;

// Higher priority runs first, so each FX channel is shelved, then low-passed, then shifted.
constexpr int kPitchPriority = 0;
constexpr int kShelfPriorityMain = 0;
constexpr int kFilterPriority = 1;
constexpr int kShelfPriorityFx = 2;
constexpr float kLowpassGainDb = -24.0f;  // unused by the filter type, kept in the record as set
constexpr std::int32_t kFftSize = 2048;
constexpr std::int32_t kOversampling = 8;

BASS_BFX_BQF pass(std::int32_t type, std::int32_t hz) {
  return {type, static_cast<float>(hz), kLowpassGainDb, 1.0f, 0.0f, 0.0f, BASS_BFX_CHANALL};
}

BASS_BFX_BQF shelf(std::int32_t hz, std::int32_t gainDb) {
  return {BASS_BFX_BQF_LOWSHELF, static_cast<float>(hz), static_cast<float>(gainDb), 0.0f, 0.0f, 1.0f,
          BASS_BFX_CHANALL};
}

constexpr float kFx1Factor = 2.0f;
constexpr float kFx2Factor = 3.0f;
// After every other effect of its stream; any place would do for a delay.
constexpr int kDelayPriority = -1;

BASS_BFX_PITCHSHIFT pitch(float factor) { return {factor, 0.0f, kFftSize, kOversampling, BASS_BFX_CHANALL}; }

int shifterLatency(float factor) {
  dsp::PitchShiftParams p;
  p.pitch = factor;
  p.fftSize = kFftSize;
  p.oversampling = kOversampling;
  p.grain = dsp::PitchShifter::lowLatencyGrain(kFftSize, kOversampling);  // as the engine's effect plays
  return dsp::PitchShifter::latencyFor(p);
}

// No dry signal, no feedback: the stream as it was, `frames` later.
BASS_BFX_ECHO4 delay(int frames) {
  return {0.0f, 1.0f, 0.0f, static_cast<float>(double(frames) / kCaptureRate), 0, BASS_BFX_CHANALL};
}

// Add the effect, fill its record, pass the record: in that order.
template <typename Record>
void addEffect(HSTREAM stream, DWORD type, int priority, HFX& handle, Record& record, const Record& value) {
  handle = BASS_ChannelSetFX(stream, type, priority);
  record = value;
  BASS_FXSetParameters(handle, &record);
}

// At start an effect is added only when the settings ask for it. On streams that play, one
// already there takes its new record, or `neutral` when no longer asked for; one asked for now
// is added.
struct Placing {
  bool live;
  template <typename Record>
  void operator()(bool wanted, HSTREAM stream, DWORD type, int priority, HFX& handle, Record& record,
                  const Record& value, const Record& neutral) const {
    if (live && handle) {
      const Record& next = wanted ? value : neutral;
      // Unchanged records are not passed again: a shifter given one would start over.
      if (std::memcmp(&record, &next, sizeof record) == 0) return;
      record = next;
      BASS_FXSetParameters(handle, &record);
    } else if (wanted) {
      addEffect(stream, type, priority, handle, record, value);
    }
  }
  template <typename Record>
  void operator()(HSTREAM stream, DWORD type, int priority, HFX& handle, Record& record, const Record& value) const {
    (*this)(true, stream, type, priority, handle, record, value, value);
  }
};

// How long a filter holds back a bass note, frames; 0 for one the engine would refuse.
double bassDelay(const BASS_BFX_BQF& r) {
  const auto p = biquadParamsOf(r, kCaptureRate);
  const auto c = p ? dsp::designBiquad(*p) : std::nullopt;
  return c ? dsp::biquadDelayAtDc(*c) : 0.0;
}

// Each chain's own hold on a bass note, frames: its shifter's latency and its filters' delay
// (a kick drum's onset comes through a low-pass a millisecond or two late).
ChannelLatencies ownLatencies() {
  const auto& c = Config;
  const auto frames = [](double delay) { return std::max(0, static_cast<int>(std::lround(delay))); };
  ChannelLatencies l;
  double main = 0.0;
  if (c.lshelfgain != 0) main += bassDelay(shelf(c.lshelf, c.lshelfgain));
  if (c.device_is_sub == 1) main += bassDelay(pass(BASS_BFX_BQF_LOWPASS, c.xover));
  l.main = frames(main);
  const auto fx = [&](std::int32_t cutoff, float factor) {
    double delay = bassDelay(pass(BASS_BFX_BQF_LOWPASS, cutoff));
    if (c.pass1gain != 0) delay += bassDelay(shelf(cutoff, c.pass1gain));
    return shifterLatency(factor) + frames(delay);
  };
  l.fx1 = fx(c.pass1, kFx1Factor);
  l.fx2 = hasFx2Stream() ? fx(c.pass2, kFx2Factor) : 0;
  return l;
}

}  // namespace

ChannelLatencies plannedLatencies() {
  ChannelLatencies l = ownLatencies();
  if (RouteOptions.align == 1) {
    l.main = l.fx1 = l.fx2 = std::max({l.main, l.fx1, l.fx2});
    if (!hasFx2Stream()) l.fx2 = 0;
    l.tweeter = hasSecondDevice() ? l.main : 0;
  }
  return l;
}

void forgetEffectChains() {
  MainShelf = MainLowpass = TweeterHighpass = Fx1Lowpass = Fx1Shelf = Fx2Lowpass = Fx2Shelf = {};
  Fx1Pitch = Fx2Pitch = {};
  MainShelfFx = MainLowpassFx = TweeterHighpassFx = Fx1LowpassFx = Fx1ShelfFx = Fx2LowpassFx = Fx2ShelfFx = 0;
  Fx1PitchFx = Fx2PitchFx = 0;
  MainDelay = Fx1Delay = Fx2Delay = TweeterDelay = {};
  MainDelayFx = Fx1DelayFx = Fx2DelayFx = TweeterDelayFx = 0;
}

static void placeEffects(Placing place) {
  const auto& c = Config;
  place(Fx1Stream, BASS_FX_BFX_PITCHSHIFT, kPitchPriority, Fx1PitchFx, Fx1Pitch, pitch(kFx1Factor));
  place(c.lshelfgain != 0, MainStream, BASS_FX_BFX_BQF, kShelfPriorityMain, MainShelfFx, MainShelf,
        shelf(c.lshelf, c.lshelfgain), shelf(c.lshelf, 0));
  place(Fx1Stream, BASS_FX_BFX_BQF, kFilterPriority, Fx1LowpassFx, Fx1Lowpass, pass(BASS_BFX_BQF_LOWPASS, c.pass1));
  place(c.pass1gain != 0, Fx1Stream, BASS_FX_BFX_BQF, kShelfPriorityFx, Fx1ShelfFx, Fx1Shelf,
        shelf(c.pass1, c.pass1gain), shelf(c.pass1, 0));
  if (hasFx2Stream()) {
    place(Fx2Stream, BASS_FX_BFX_PITCHSHIFT, kPitchPriority, Fx2PitchFx, Fx2Pitch, pitch(kFx2Factor));
    place(Fx2Stream, BASS_FX_BFX_BQF, kFilterPriority, Fx2LowpassFx, Fx2Lowpass, pass(BASS_BFX_BQF_LOWPASS, c.pass2));
    // Channel 2 has no shelf gain of its own: it shares pass1gain.
    place(c.pass1gain != 0, Fx2Stream, BASS_FX_BFX_BQF, kShelfPriorityFx, Fx2ShelfFx, Fx2Shelf,
          shelf(c.pass2, c.pass1gain), shelf(c.pass2, 0));
  }
  if (hasSecondDevice()) {
    place(TweeterStream, BASS_FX_BFX_BQF, kFilterPriority, TweeterHighpassFx, TweeterHighpass,
          pass(BASS_BFX_BQF_HIGHPASS, c.xover));
    // The high-pass refuses such a cutoff and would pass the whole band, bass into the tweeter.
    if (crossoverAboveEverything())
      BASS_ChannelSetAttribute(TweeterStream, BASS_ATTRIB_VOL, 0.0f);
    else if (place.live)
      BASS_ChannelSetAttribute(TweeterStream, BASS_ATTRIB_VOL, 1.0f);
  }
  if (c.device_is_sub == 1)
    place(MainStream, BASS_FX_BFX_BQF, kFilterPriority, MainLowpassFx, MainLowpass, pass(BASS_BFX_BQF_LOWPASS, c.xover));

  if (RouteOptions.align == 1) {
    // Each channel waits for what the slowest FX channel takes: its own chain's delay plus the
    // delay added here make the same total.
    const ChannelLatencies total = plannedLatencies(), own = ownLatencies();
    const auto hold = [&place](HSTREAM stream, int frames, HFX& handle, BASS_BFX_ECHO4& record) {
      place(frames > 0, stream, BASS_FX_BFX_ECHO4, kDelayPriority, handle, record, delay(frames), delay(0));
    };
    hold(MainStream, total.main - own.main, MainDelayFx, MainDelay);
    hold(Fx1Stream, total.fx1 - own.fx1, Fx1DelayFx, Fx1Delay);
    if (hasFx2Stream()) hold(Fx2Stream, total.fx2 - own.fx2, Fx2DelayFx, Fx2Delay);
    if (hasSecondDevice()) hold(TweeterStream, total.tweeter, TweeterDelayFx, TweeterDelay);
  }
}

void setEffectChains() { placeEffects(Placing{false}); }

void updateEffectChains() { placeEffects(Placing{true}); }

}  // namespace kwelvox
