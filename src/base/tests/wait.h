// Waiting in tests: every wait has its own deadline, well below ctest's,
// so that a test that gives up can say what it waited for. Free of the test
// framework, so that the benchmarks that borrow the harness can use it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testutil {

// Asks done() every 20 ms until it holds or about seconds have passed;
// whether it held.
inline bool waitUntil(const std::function<bool()> &done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace testutil
