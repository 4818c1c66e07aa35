// Layout document round trips: the fifteen built-in layout documents read with the strict
// reader and written back in canonical form, in bytes of layout text per second (goal: at least
// 50 MB/s). Beside it, in the same run, the bare JSON library parsing the same texts into its
// own value and printing them again, with no record checks: the ratio is the price of strictness.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "layouts/presets.h"
#include "layouts/layout_format.h"

using namespace quorlen;

namespace {

struct Corpus {
    Corpus() {
        for (const auto& row : layouts::build_layout_presets()) {
            // The canonical text, as an imported layout is stored.
            auto spec = layouts::read_layout_spec(row.spec_json);
            if (!spec) throw std::runtime_error(spec.error());
            texts.push_back(layouts::write_layout_spec(*spec));
            bytes += texts.back().size();
        }
    }
    std::vector<std::string> texts;
    std::size_t bytes = 0;
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

void BM_LayoutSpecRoundTrip(benchmark::State& state) {
    const auto& c = corpus();
    std::size_t written = 0;
    for (auto _ : state) {
        for (const auto& text : c.texts) {
            auto spec = layouts::read_layout_spec(text);
            if (!spec) state.SkipWithError(spec.error().c_str());
            auto out = layouts::write_layout_spec(*spec);
            written += out.size();
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    benchmark::DoNotOptimize(written);
}
BENCHMARK(BM_LayoutSpecRoundTrip);

// Reference: the JSON library alone, parse and compact dump, nothing checked.
void BM_BareJsonRoundTrip(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
        for (const auto& text : c.texts) {
            auto value = nlohmann::json::parse(text);
            auto out = value.dump();
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_BareJsonRoundTrip);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("corpus: %zu built-in layout documents, %zu bytes of canonical text\n", corpus().texts.size(),
                corpus().bytes);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
