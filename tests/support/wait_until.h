// Waits on conditions with generous deadlines, scaled on slow machines by
// QW_TEST_TIME_SCALE (a factor, default 1).
#ifndef QW_TEST_WAIT_UNTIL_H
#define QW_TEST_WAIT_UNTIL_H

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qwtest {

inline double timeScale() {
    const char* psz = std::getenv("QW_TEST_TIME_SCALE");
    double d = psz != nullptr ? std::atof(psz) : 1.0;
    return d > 0 ? d : 1.0;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds ms) {
    return std::chrono::milliseconds((long long)(ms.count() * timeScale()));
}

// Polls the predicate until it holds or the (scaled) deadline passes.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000),
               std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    auto end = std::chrono::steady_clock::now() + scaled(deadline);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace qwtest

#endif
