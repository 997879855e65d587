#pragma once
// The audio hardware on PulseAudio (or PipeWire's pulse server): one context
// on a threaded main loop, subscribed to sources, source outputs and server
// changes. Input devices are the sources that are no sink's monitor; a device
// runs somewhere while its source is RUNNING; the default input is the
// server's default source. Process objects are the uncorked source outputs
// on such sources; the pid comes from "application.process.id" (dropped
// unless /proc knows it) and the bundle identifier from the process table.
// Listeners are called on a notification thread of the backend.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/audio_devices/hardware.hpp"
#include "platform/process_table/process_table.hpp"

namespace palvren::platform::audio_devices {

tl::expected<std::shared_ptr<AudioHardware>, std::string> connect_pulse_hardware(
    const std::string& application_name, std::shared_ptr<process_table::ProcessTable> processes);

}  // namespace palvren::platform::audio_devices
