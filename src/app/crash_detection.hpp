#pragma once
// Crash detection lives with the telemetry code now.
#include "telemetry/crash_detection.hpp"
