#pragma once
// The detector of this machine: the microphone listener over the audio
// hardware, attribution over the audio process objects, the process table
// and the accessibility elements.

#include "meeting_detector/detector.hpp"
#include "meeting_detector/meeting_detector_manager.hpp"

namespace palvren::shell {
class App;
}

namespace palvren::meeting_detector {

// The machine's platform: the simulated machine of PALVREN_SIMULATED_SCENARIO
// when set (its timeline starts on the app's clock now), else the default
// audio hardware and process table, and the app's accessibility trust with
// no readable elements. Its sleeps are told to the registered WaitMonitor,
// when there is one.
DetectorPlatform platform_for(const shell::App& app);

// Detectors over `platform`.
DetectorFactory detector_factory(DetectorPlatform platform);
// detector_factory(platform_for(app)), the platform resolved when the first
// detector is made.
DetectorFactory platform_detector_factory(const shell::App& app);

}  // namespace palvren::meeting_detector
