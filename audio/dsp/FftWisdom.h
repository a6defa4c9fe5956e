#pragma once
// FFTW's measured plans ("wisdom") kept between runs, so that only the first run on a machine
// pays for measuring (about 0.4 s for the two 2048-point plans). Stored under the user's
// cache directory. Call with the planner lock held; control thread only.

namespace kwelvox::dsp {

// Loads the stored wisdom once per process; a missing or unreadable file just means none.
void loadFftWisdomOnce() noexcept;
// Stores what the planner knows now, replacing the file in one step.
void saveFftWisdom() noexcept;

}  // namespace kwelvox::dsp
