#pragma once
// What a setting will do where a person would not guess it from the file: an output rate no
// device opens at, a capture length that cannot start, a second device number that names none,
// a crossover that leaves the second device the whole band or nothing. Each note is one line,
// saying what will happen and what range works; the settings keep the effect they have.

#include <string>
#include <vector>

#include "audio/routing/RoutingHost.h"

namespace kwelvox {

// The notes for Config and DeviceNames as read, without the program's name in front.
std::vector<std::string> settingsNotes();

// Tells the host each note, as "kwelvox: <note>". Window's thread, after ReadConfig.
void noticeSettings(RoutingHost& host);

// The crossover is at or above half the rate the streams run at: no sound lies above it, so
// the second device is kept silent rather than given the whole band.
bool crossoverAboveEverything();

}  // namespace kwelvox
