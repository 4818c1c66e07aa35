#pragma once
// The benchmarks' smoke mode. With QUORLEN_BENCH_SMOKE=1 in the environment (the test build
// registers every benchmark as a test that sets it and passes --benchmark_min_time=0) each
// benchmark runs once on small inputs: the run shows that it still builds and works, not how
// fast anything is. Without it, nothing here changes a measuring run.
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace quorlen::bench {

inline bool smoke() {
    static const bool on = [] {
        const char* value = std::getenv("QUORLEN_BENCH_SMOKE");
        return value && *value && std::string_view(value) != "0";
    }();
    return on;
}

// An input size: `full` when measuring, `small` in the smoke mode.
template <class T>
T sized(T full, T small) {
    return smoke() ? small : full;
}

// For ->Iterations(...): one iteration in the smoke mode.
inline std::int64_t iterations(std::int64_t full) { return smoke() ? 1 : full; }

// For ->MinTime(...): in the smoke mode so short that the first iteration ends the run.
inline double min_time(double seconds) { return smoke() ? 1e-9 : seconds; }

}  // namespace quorlen::bench
