// The tagger's candidate ranking over 100,000 in-memory 384-float vectors: cosine similarity to
// every vector, the stable order and the candidate pick, beside a bare loop of dot products and an
// index sort over the same floats. Target: under 30 ms.
//   memory/rank_100k_tags                 random vectors: hardly any tag clears the threshold
//   memory/rank_100k_tags_all_candidates  every tag clears it: the pick orders the most it can
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "memory/tagger.h"
#include "smoke.h"

namespace {

using namespace quorlen::memory;

const std::size_t kCount = quorlen::bench::sized<std::size_t>(100'000, 2'000);

struct Corpus {
    std::vector<MemTag> tags;
    VectorBlock vectors;
    Vector query;
};

// Unit vectors; with `pull` > 0 each tag leans towards the query (cosine about `pull`).
Corpus make_corpus(float pull) {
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
    c.vectors.floats.reserve(kCount * kEmbeddingDim);
    for (std::size_t i = 0; i < kCount; ++i) {
        c.tags[i].id = "tag-" + std::to_string(i);
        auto v = make();
        if (pull > 0) {
            float norm = 0;
            for (std::size_t d = 0; d < kEmbeddingDim; ++d) v[d] = pull * c.query[d] + (1 - pull) * v[d], norm += v[d] * v[d];
            for (auto& x : v) x /= std::sqrt(norm);
        }
        c.vectors.append(static_cast<std::uint32_t>(i), v);
    }
    return c;
}

const Corpus& random_corpus() {
    static Corpus c = make_corpus(0);
    return c;
}

const Corpus& leaning_corpus() {
    static Corpus c = make_corpus(0.6f);
    return c;
}

void rank_and_pick(benchmark::State& state, const Corpus& c) {
    for (auto _ : state) {
        auto found = find_tag_candidates(c.query, c.tags, c.vectors, kMaxCandidates, nullptr);
        benchmark::DoNotOptimize(found);
    }
}

void BM_rank_and_pick(benchmark::State& state) { rank_and_pick(state, random_corpus()); }
void BM_rank_and_pick_all_candidates(benchmark::State& state) { rank_and_pick(state, leaning_corpus()); }

void BM_bare_dot_and_sort(benchmark::State& state) {
    const auto& c = random_corpus();
    std::vector<float> scores(kCount);
    std::vector<std::uint32_t> order(kCount);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kCount; ++i) {
            const float* v = c.vectors.floats.data() + i * kEmbeddingDim;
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
BENCHMARK(BM_rank_and_pick_all_candidates)->Name("memory/rank_100k_tags_all_candidates")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_dot_and_sort)->Name("reference/bare_dot_sort_100k")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
