#pragma once

namespace kwelvox {

// Adds the crossover, shelves, FX low-passes and pitch shifters to the streams, each with
// its record. Window's thread, after OpenOutputDevices and before StartCapture.
void SetEffectChains();

}  // namespace kwelvox
