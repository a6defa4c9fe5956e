#include "audio/routing/LiveSettings.h"

#include "audio/AudioApi.h"
#include "audio/routing/EffectChains.h"
#include "audio/routing/SettingsNotes.h"
#include "audio/routing/StartRouting.h"

namespace kwelvox {

namespace {

// The settings that only set effects' records, which the capture thread never reads.
constexpr int32_t TConfig::*kEffectFields[] = {&TConfig::xover,  &TConfig::lshelfgain, &TConfig::lshelf,
                                               &TConfig::pass1, &TConfig::pass1gain,  &TConfig::pass2};

}  // namespace

SettingsChange changeBetween(const TSettings& running, const TSettings& next) {
  if (running == next) return SettingsChange::None;
  TSettings effectsOnly = running;
  for (auto field : kEffectFields) effectsOnly.config.*field = next.config.*field;
  return effectsOnly == next ? SettingsChange::Effects : SettingsChange::Reopen;
}

SettingsChange applySettings(RoutingHost& host, const TSettings& next, bool started) {
  const SettingsChange change = changeBetween(CurrentSettings(), next);
  if (change == SettingsChange::None) return change;
  if (change == SettingsChange::Effects && started) {
    // Field by field: the capture thread reads the other settings while this runs.
    for (auto field : kEffectFields) Config.*field = next.config.*field;
    noticeSettings(host);
    updateEffectChains();
    return change;
  }
  if (started) {
    // The capture first: it pushes into the streams that the second call frees.
    BASS_WASAPI_Free();
    BASS_Free();
    resetRoutingState();
  }
  UseSettings(next);
  noticeSettings(host);
  return change;
}

}  // namespace kwelvox
