#pragma once
// k-means over tag vectors in 32-bit floats: k-means++ seeding from a 64-bit linear congruential
// generator (so a fixed seed gives a fixed grouping), at most 50 refinement passes, ties to the
// lower group index. Every vector must have the length of the first.
#include <cstdint>
#include <vector>

namespace quorlen::memory::profile {

struct KMeansResult {
    std::vector<std::size_t> labels;
    std::vector<std::vector<float>> centroids;
    int passes = 0;
};

// k >= 1 and items.size() >= 1.
KMeansResult kmeans(const std::vector<std::vector<float>>& items, std::size_t k, std::uint64_t seed,
                    int max_passes = 50);

std::vector<std::vector<float>> compute_centroids(const std::vector<std::vector<float>>& items,
                                                  const std::vector<std::size_t>& labels, std::size_t k);

float squared_distance(const std::vector<float>& a, const std::vector<float>& b);
// 0 when the lengths differ, a vector is empty or a norm is 0.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

// The seed from the clock: the sub-second part in whole 100 ns steps.
std::uint64_t clock_seed();

}  // namespace quorlen::memory::profile
