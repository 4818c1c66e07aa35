// The k-means step of re-clustering: 1,000 tag vectors of 384 floats, k = 30, up to 50 passes
// (the target is under 1.5 s). Beside it, a plain reference Lloyd loop in the same run that makes
// as many passes over the same vectors from the first k items, so the ratio shows the cost of
// the seeding and of the project's own bookkeeping.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "memory/profile/kmeans.h"
#include "smoke.h"

using namespace quorlen::memory::profile;

namespace {

// The input is built once and shared. Each iteration times kmeans on it, then hands the pass count
// it reports to the plain loop, so both sides do the same number of passes.
constexpr std::size_t kItems = 1000;
constexpr std::size_t kDim = 384;
constexpr std::size_t kGroups = 30;

// Unit vectors around 40 directions, as sentence embeddings of related tags fall.
const std::vector<std::vector<float>>& vectors() {
    // Built on the first call, which BM_ReclusterKMeans makes before its loop, so generation is
    // not timed. The fixed seed repeats the same data in every run with the same library.
    static const auto items = [] {
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<std::vector<float>> centres(40, std::vector<float>(kDim));
        for (auto& c : centres)
            for (auto& v : c) v = noise(rng);
        std::vector<std::vector<float>> out;
        for (std::size_t i = 0; i < kItems; ++i) {
            // Items 0, 40, 80 and so on share a direction, 25 items to each. With 30 groups for 40
            // directions, some group has to take in items of more than one.
            std::vector<float> v = centres[i % centres.size()];
            float norm = 0.0f;
            for (auto& x : v) {
                x += 0.6f * noise(rng);
                // Summed after the noise is added, so the division below gives unit length to the
                // final vector.
                norm += x * x;
            }
            for (auto& x : v) x /= std::sqrt(norm);
            out.push_back(std::move(v));
        }
        return out;
    }();
    return items;
}

void reference_lloyd(const std::vector<std::vector<float>>& items, std::size_t k, int passes) {
    // Copies the first k items, so k must not exceed the item count. Here they come from 30
    // different directions.
    std::vector<std::vector<float>> centroids(items.begin(), items.begin() + static_cast<long>(k));
    std::vector<std::size_t> labels(items.size());
    // There is no convergence test: the caller's pass count alone decides the work.
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            float best = INFINITY;
            for (std::size_t g = 0; g < k; ++g) {
                float d = 0.0f;
                for (std::size_t c = 0; c < kDim; ++c) {
                    const float diff = items[i][c] - centroids[g][c];
                    d += diff * diff;
                }
                // Squared distances order the groups as true distances would, so no root is
                // needed. The strict comparison gives a tie to the lower group index.
                if (d < best) {
                    best = d;
                    labels[i] = g;
                }
            }
        }
        std::vector<std::vector<float>> sums(k, std::vector<float>(kDim, 0.0f));
        std::vector<float> counts(k, 0.0f);
        for (std::size_t i = 0; i < items.size(); ++i) {
            for (std::size_t c = 0; c < kDim; ++c) sums[labels[i]][c] += items[i][c];
            counts[labels[i]] += 1.0f;
        }
        // A group with no items keeps its previous centroid, which avoids dividing by zero.
        for (std::size_t g = 0; g < k; ++g)
            if (counts[g] > 0)
                for (std::size_t c = 0; c < kDim; ++c) centroids[g][c] = sums[g][c] / counts[g];
    }
    benchmark::DoNotOptimize(labels.data());
}

void BM_ReclusterKMeans(benchmark::State& st) {
    const auto& items = vectors();
    double project = 0, reference = 0;
    int passes = 0;
    // Each iteration takes the next seed (12345, 12346, ...), so the averages cover several
    // seedings rather than one.
    std::uint64_t seed = 12345;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        auto result = kmeans(items, kGroups, seed++);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(result.labels.data());
        reference_lloyd(items, kGroups, result.passes);
        const auto t2 = std::chrono::steady_clock::now();
        project += std::chrono::duration<double, std::milli>(t1 - t0).count();
        reference += std::chrono::duration<double, std::milli>(t2 - t1).count();
        passes += result.passes;
    }
    const double n = static_cast<double>(st.iterations());
    // The benchmark's own time covers both halves of an iteration, so these counters give them
    // apart, as means.
    st.counters["project_ms"] = project / n;
    st.counters["reference_ms"] = reference / n;
    // A ratio of totals: 300 ms against 240 ms gives 1.25, meaning the project's version took a
    // quarter longer.
    st.counters["ratio"] = reference > 0 ? project / reference : 0;
    st.counters["passes"] = passes / n;
}
BENCHMARK(BM_ReclusterKMeans)->Unit(benchmark::kMillisecond)->Iterations(quorlen::bench::iterations(5));

}  // namespace

BENCHMARK_MAIN();
