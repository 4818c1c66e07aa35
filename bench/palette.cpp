// Palette from a picture on a 4000 x 3000 PNG: the whole extraction beside the bare decode of the
// same file by stb_image (the reference), measured in the same run. The share of the whole that
// is ours (fit, filter and median cut, timed on its own) is reported as "ours_pct" and should
// stay under 5 %; "x_reference_decode" is the whole extraction over the bare decode.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "appearance/appearance.h"
#include "core/fs.h"
#include "smoke.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

// A photo-like picture: smooth gradients with grain, so the PNG neither compresses to nothing
// nor holds pure noise.
const fs::path& picture() {
    static const fs::path path = [] {
        const int w = quorlen::bench::sized(4000, 400), h = quorlen::bench::sized(3000, 300);
        std::vector<std::uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        std::mt19937 rng(7);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                auto* p = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
                const int grain = static_cast<int>(rng() % 16);
                p[0] = static_cast<std::uint8_t>((x * 255 / w + grain) & 0xFF);
                p[1] = static_cast<std::uint8_t>((y * 255 / h + grain) & 0xFF);
                p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (w + h) + 64 + grain) & 0xFF);
            }
        fs::path out = fs::temp_directory_path() /
                       ("quorlen_bench_palette_" + std::to_string(w) + "x" + std::to_string(h) + ".png");
        stbi_write_png(out.c_str(), w, h, 3, rgb.data(), w * 3);
        return out;
    }();
    return path;
}

double g_decode_ms = 0;
double g_extract_ms = 0;

void BM_ReferenceDecode(benchmark::State& state) {
    const std::string bytes = read_file(picture()).value();
    double total = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        int w = 0, h = 0, n = 0;
        stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h, &n, 0);
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    }
    g_decode_ms = total / static_cast<double>(state.iterations());
    state.counters["ms"] = g_decode_ms;
}
BENCHMARK(BM_ReferenceDecode)->Unit(benchmark::kMillisecond)->Iterations(quorlen::bench::iterations(5));

void BM_ExtractPalette(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        auto colours = appearance::extract_palette(picture());
        if (!colours || colours->size() != 8) {
            state.SkipWithError("the extraction failed");
            return;
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    }
    const double whole = total / static_cast<double>(state.iterations());
    g_extract_ms = whole;
    state.counters["ms"] = whole;
    if (g_decode_ms > 0) state.counters["x_reference_decode"] = whole / g_decode_ms;
}
BENCHMARK(BM_ExtractPalette)->Unit(benchmark::kMillisecond)->Iterations(quorlen::bench::iterations(5));

// The project's decode step alone (file read, format check, decoder).
void BM_ProjectDecode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(appearance::decode_image(picture()));
}
BENCHMARK(BM_ProjectDecode)->Unit(benchmark::kMillisecond)->Iterations(quorlen::bench::iterations(5));

// Our part alone, on an already decoded picture.
void BM_FitSampleCut(benchmark::State& state) {
    auto image = appearance::decode_image(picture()).value();
    double total = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        auto sample = appearance::palette_sample(appearance::fit_for_palette(image));
        benchmark::DoNotOptimize(appearance::median_cut_palette(sample, 3));
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    }
    const double ours = total / static_cast<double>(state.iterations());
    state.counters["ms"] = ours;
    // Measured apart from the whole: on a shared machine the difference of two ~1 s runs is noise.
    if (g_extract_ms > 0) state.counters["ours_pct"] = 100.0 * ours / g_extract_ms;
}
BENCHMARK(BM_FitSampleCut)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
