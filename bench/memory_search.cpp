// The tagger's candidate ranking over 100,000 in-memory 384-float vectors: cosine similarity to
// every vector, the stable sort and the candidate pick, beside a bare loop of dot products and an
// index sort over the same floats. Target: under 30 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "memory/tagger.h"

namespace {

using namespace quorlen::memory;

constexpr std::size_t kCount = 100'000;

struct Corpus {
    std::vector<MemTag> tags;
    std::unordered_map<std::string, Vector> vectors;
    std::vector<float> flat;
    Vector query;
};

const Corpus& corpus() {
    static Corpus c = [] {
        Corpus c;
        std::mt19937 rng(7);
        std::normal_distribution<float> dist;
        auto make = [&] {
            Vector v(kEmbeddingDim);
            float norm = 0;
            for (auto& x : v) x = dist(rng), norm += x * x;
            for (auto& x : v) x /= std::sqrt(norm);
            return v;
        };
        c.query = make();
        c.tags.resize(kCount);
        c.flat.reserve(kCount * kEmbeddingDim);
        for (std::size_t i = 0; i < kCount; ++i) {
            c.tags[i].id = "tag-" + std::to_string(i);
            auto v = make();
            c.flat.insert(c.flat.end(), v.begin(), v.end());
            c.vectors.emplace(c.tags[i].id, std::move(v));
        }
        return c;
    }();
    return c;
}

void BM_rank_and_pick(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
        auto ranking = rank_tags(c.query, c.tags, c.vectors);
        auto picked = select_candidate_tag_ids(ranking, kMaxCandidates, nullptr);
        benchmark::DoNotOptimize(picked);
    }
}

void BM_bare_dot_and_sort(benchmark::State& state) {
    const auto& c = corpus();
    std::vector<float> scores(kCount);
    std::vector<std::uint32_t> order(kCount);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kCount; ++i) {
            const float* v = c.flat.data() + i * kEmbeddingDim;
            float dot = 0;
            for (std::size_t d = 0; d < kEmbeddingDim; ++d) dot += v[d] * c.query[d];
            scores[i] = dot;
        }
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return scores[a] > scores[b]; });
        benchmark::DoNotOptimize(order);
    }
}

BENCHMARK(BM_rank_and_pick)->Name("memory/rank_100k_tags")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_dot_and_sort)->Name("reference/bare_dot_sort_100k")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
