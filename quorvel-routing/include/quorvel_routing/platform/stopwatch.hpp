#pragma once
// A monotonic timer for measured durations, reported in milliseconds.

#include <chrono>

namespace quorvel_routing::platform {

class Stopwatch {
public:
    Stopwatch() : started_(Clock::now()) {}

    void restart() { started_ = Clock::now(); }
    // Milliseconds since construction or the last restart, with the sub-millisecond part.
    [[nodiscard]] double elapsed_ms() const {
        return std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point started_;
};

}  // namespace quorvel_routing::platform
