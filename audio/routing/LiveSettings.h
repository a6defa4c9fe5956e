#pragma once
// Settings read again while Kwelvox runs: what a new set asks of the routing, and putting it in
// place. Filters, crossover, shelves and gains change on the streams that play, without a gap;
// anything that decides devices, streams or the capture starts the routing again on them.

#include "audio/routing/RoutingHost.h"
#include "config/Config.h"

namespace kwelvox {

enum class SettingsChange {
  None,     // the same settings
  Effects,  // only xover, lshelf, lshelfgain, pass1, pass1gain, pass2
  Reopen,   // devices, streams, rates, lengths or what is captured
};

SettingsChange changeBetween(const TSettings& running, const TSettings& next);

// Puts `next` in place of the settings in use and says what that did. With Effects the chains
// take the new values while playing. With Reopen, a routing that runs (`started`) is taken down
// (capture first) and the caller starts it again, as at start-up, and sets the switches as they
// stand. The notes on the new settings go to the host. Window's thread.
SettingsChange applySettings(RoutingHost& host, const TSettings& next, bool started);

}  // namespace kwelvox
