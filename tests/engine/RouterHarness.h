#pragma once
// The router set up on an engine with a memory backend: every stream and every effect of a
// full configuration, capture running. For tests that stress the engine through the real calls.

#include "EngineFixture.h"
#include "audio/routing/Capture.h"
#include "audio/routing/EffectChains.h"
#include "audio/routing/OutputDevices.h"
#include "audio/routing/RoutingState.h"
#include "audio/routing/StartRouting.h"
#include "config/Config.h"

namespace kwelvox::engine::testing {

// Every effect of the chain: sub low-pass and shelf on main, shelves on both FX channels, a
// second device with its high-pass.
inline void StartFullRouter(int freq = 48000) {
  resetRoutingState();
  Config = {};
  Config.device = 1, Config.tweeter = 2, Config.device_is_sub = 1, Config.xover = 120;
  Config.lshelfgain = 4, Config.lshelf = 60, Config.pass1 = 150, Config.pass1gain = 3, Config.pass2 = 120;
  Config.pass1e = 1, Config.pass2e = 1, Config.freq = freq, Config.buffer = 50;
  HeadlessHost host;
  startRouting(host);
}

}  // namespace kwelvox::engine::testing
