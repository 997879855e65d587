#pragma once
// The times in the names of capture and recording files.

#include <chrono>
#include <string>

namespace palvren::recording::steps {

// "Mar_05_2025_14_03_09_026": UTC, milliseconds as three digits.
std::string utc_capture_time(std::chrono::system_clock::time_point now);
// "Mar_05_2025_09_03_09": the machine's local time, no milliseconds.
std::string local_recording_time(std::chrono::system_clock::time_point now);

}  // namespace palvren::recording::steps
