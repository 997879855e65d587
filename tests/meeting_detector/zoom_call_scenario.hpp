#pragma once
// A Zoom call as a scenario file: Zoom takes the microphone at 2 s and
// releases it at 40 s.

#include <string_view>

namespace palvren::meeting_detector::testing {

inline constexpr std::string_view kZoomCallScenario = R"({
  "os_version": "14.5",
  "devices": [{"name": "Built-in Microphone", "default": true}],
  "processes": [{"pid": 4242, "parent": 1, "bundle_id": "us.zoom.xos", "name": "zoom.us",
                 "window_titles": ["Zoom Meeting"]}],
  "timeline": [{"at_ms": 2000, "input_starts": 4242}, {"at_ms": 40000, "input_stops": 4242}]
})";

}  // namespace palvren::meeting_detector::testing
