/*
 * Groups vectors by k-means and offers the distance and similarity measures that go with it.
 * kmeans picks spread-out starting centroids with a seeded generator, then alternates between
 * labelling items and averaging groups through compute_centroids. The same items, k, seed and pass
 * limit repeat the same draws; clock_seed supplies a seed that varies.
 */
#include "memory/profile/kmeans.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace quorlen::memory::profile {
namespace {

struct Lcg {
    std::uint64_t state;
    std::uint64_t next() {
        // The unsigned product wraps modulo 2^64, which is well defined and part of the generator.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state;
    }
};

}  // namespace

float squared_distance(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of unequal length are compared over the shorter one. No root is taken, as it would
    // not change which distance is smaller.
    const std::size_t n = std::min(a.size(), b.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    // Mismatched, empty and all-zero vectors count as unrelated and give 0, which also avoids
    // dividing by zero.
    if (a.size() != b.size() || a.empty()) return 0.0f;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na == 0.0f || nb == 0.0f) return 0.0f;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<std::vector<float>> compute_centroids(const std::vector<std::vector<float>>& items,
                                                  const std::vector<std::size_t>& labels, std::size_t k) {
    const std::size_t d = items.empty() ? 0 : items.front().size();
    std::vector<std::vector<float>> sums(k, std::vector<float>(d, 0.0f));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Each label must be below k, and there must be a label for each item.
        auto& sum = sums[labels[i]];
        const std::size_t n = std::min(d, items[i].size());
        for (std::size_t c = 0; c < n; ++c) sum[c] += items[i][c];
        ++counts[labels[i]];
    }
    for (std::size_t g = 0; g < k; ++g) {
        // A group without items keeps an all-zero centroid.
        if (counts[g] == 0) continue;
        const float count = static_cast<float>(counts[g]);
        for (auto& v : sums[g]) v /= count;
    }
    return sums;
}

// Needs at least one item and a k of at least 1.
KMeansResult kmeans(const std::vector<std::vector<float>>& items, std::size_t k, std::uint64_t seed, int max_passes) {
    const std::size_t n = items.size();
    Lcg rng{seed};
    std::vector<std::vector<float>> centroids;
    centroids.reserve(k);
    centroids.push_back(items[rng.next() % n]);
    std::vector<float> weights(n, std::numeric_limits<float>::infinity());
    while (centroids.size() < k) {
        const auto& latest = centroids.back();
        float total = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float d = squared_distance(items[i], latest);
            if (d < weights[i]) weights[i] = d;
            total += weights[i];
        }
        const std::uint64_t draw = rng.next();
        std::size_t chosen = n - 1;
        // Each item coincides with a chosen centroid, so there are no weights to go by and the
        // draw is uniform.
        if (total == 0.0f) {
            chosen = draw % n;
        } else {
            // Scales the draw to the total, so far-off items are likelier. With weights 0, 1 and
            // 3, a draw at half gives 2; the running sums 0, 1 and 4 first reach it at index 2.
            const float threshold = static_cast<float>(draw) * 0x1p-64f * total;
            float running = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                running += weights[i];
                if (!(running < threshold)) {
                    chosen = i;
                    break;
                }
            }
        }
        centroids.push_back(items[chosen]);
    }

    KMeansResult result;
    result.labels.assign(n, 0);
    for (int pass = 0; pass < max_passes; ++pass) {
        result.passes = pass + 1;
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t best = 0;
            float best_distance = squared_distance(items[i], centroids[0]);
            for (std::size_t g = 1; g < k; ++g) {
                const float d = squared_distance(items[i], centroids[g]);
                // The strict comparison gives ties to the lowest group, so labels do not flip
                // between equal centroids.
                if (d < best_distance) {
                    best_distance = d;
                    best = g;
                }
            }
            if (best != result.labels[i]) {
                result.labels[i] = best;
                changed = true;
            }
        }
        if (!changed) break;
        centroids = compute_centroids(items, result.labels, k);
    }
    // Averaged once more so the centroids match the final labels even when the pass limit ended
    // the loop.
    result.centroids = compute_centroids(items, result.labels, k);
    return result;
}

std::uint64_t clock_seed() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return 12345;
    // Keeps the part below one second in steps of 100: 123456789 becomes 123456700.
    return static_cast<std::uint64_t>(ns % 1000000000LL) / 100 * 100;
}

}  // namespace quorlen::memory::profile
