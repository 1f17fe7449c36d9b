// Durations written the way the log's trace lines show them: 1m30.5s, 4s, 850ms, 1.5µs, 0s.
#pragma once

#include <chrono>
#include <string>

namespace libs {

// Hours, minutes and seconds with a decimal fraction of up to nine digits, leading zero units
// left out; under one second in ms, µs or ns with a fraction; zero as 0s.
std::string DurationText(std::chrono::nanoseconds duration);

}  // namespace libs
