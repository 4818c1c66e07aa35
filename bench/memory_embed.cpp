// Sentence embeddings: embed_texts on batches of 32 texts beside a bare ONNX Runtime Run of the
// same session on the same, already built input tensors (the part no embedding can skip). The
// model is MiniLM-sized (six layers of 384- and 1,536-wide MatMuls; sentence_model.h). Target: at
// least 0.9x bare.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <filesystem>

#include "memory/embedding.h"
#include "sentence_model.h"
#include "smoke.h"

namespace {

using namespace quorlen::memory;

// Both benchmarks dereference this pointer without a check, so main fills it before it runs them.
// One goes through embed_texts and the other feeds the session directly, and both report 32 items
// an iteration, so their items per second compare directly.
std::shared_ptr<EmbeddingModel> g_model;

// The index makes the 32 texts distinct while their wording stays the same. Both benchmarks call
// this, so they tokenise identical input.
std::vector<std::string> batch_texts() {
    std::vector<std::string> texts;
    for (int i = 0; i < 32; ++i)
        texts.push_back(fmt::format("The quarterly budget review {} moves to Thursday, and the data centre plan stays as it is.", i));
    return texts;
}

void BM_embed_texts(benchmark::State& state) {
    auto texts = batch_texts();
    for (auto _ : state) {
        auto v = embed_texts(*g_model, texts);
        if (!v) state.SkipWithError(v.error().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * 32);
}

void BM_bare_ort_run(benchmark::State& state) {
    auto texts = batch_texts();
    auto encodings = g_model->tokenizer->encode_batch(texts);
    const std::size_t n = texts.size(), len = kSequenceLength;
    std::vector<std::int64_t> ids(n * len), mask(n * len), types(n * len);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t p = 0; p < len; ++p) {
            // The tensors are row-major: position p of text r sits at r * len + p, so text 2
            // starts at 2 * len. Each encoding must hold at least kSequenceLength entries in all
            // three arrays.
            ids[r * len + p] = encodings[r].ids[p];
            mask[r * len + p] = encodings[r].attention_mask[p];
            types[r * len + p] = encodings[r].type_ids[p];
        }
    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(len)};
    auto info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> inputs;
    // CreateTensor wraps these buffers without copying them, so the vectors must outlive the loop
    // and must not be resized. The order here must match input_names, because Run pairs names and
    // values by position.
    for (auto* buf : {&ids, &mask, &types})
        inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(info, buf->data(), buf->size(), shape.data(), shape.size()));
    const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* output_name = "last_hidden_state";
    // Taken once before the loop, so the timed iterations do not include the locking.
    auto session = g_model->session->lock();
    for (auto _ : state) {
        auto out = (**session)->Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), &output_name, 1);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 32);
}

}  // namespace

int main(int argc, char** argv) {
    auto folder = quorlen::bench::minilm_model_folder();
    // A failed load ends the program with 1 before any benchmark is registered.
    auto loaded = load_embedding_model(folder);
    if (!loaded) {
        fmt::print(stderr, "no benchmark model in {}: {}\n", folder.string(), loaded.error());
        return 1;
    }
    g_model = *loaded;
    benchmark::RegisterBenchmark("memory/embed_texts_batch32", BM_embed_texts)->Unit(benchmark::kMillisecond)->MinTime(quorlen::bench::min_time(3.0));
    benchmark::RegisterBenchmark("reference/bare_ort_run_batch32", BM_bare_ort_run)->Unit(benchmark::kMillisecond)->MinTime(quorlen::bench::min_time(3.0));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
