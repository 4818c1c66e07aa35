#include "memory/embedding.h"

#include <dlfcn.h>
#include <onnxruntime_cxx_api.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace quorlen::memory {

namespace {

// ONNX Runtime is opened on the first model load, not when the program starts: it is by far the
// largest library the program uses (tens of thousands of relocations, megabytes of pages made
// resident by them), and most starts embed nothing. Every translation unit sees the C++ API with
// ORT_API_MANUAL_INIT (set by the area's build), so nothing reaches the library before this.
Status load_onnx_runtime() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        // Kept open for the life of the process: sessions and the environment live in it.
        void* handle = ::dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL);
#ifdef QUORLEN_ONNXRUNTIME_PATH
        // The run path names the library's folder, but a dlopen made through an interposer (the
        // address sanitizer's) searches the interposer's run path instead: the full path then.
        if (!handle) handle = ::dlopen(QUORLEN_ONNXRUNTIME_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
        if (!handle) {
            const char* why = ::dlerror();
            failure = why ? why : "libonnxruntime.so.1 cannot be loaded";
            return;
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get_api_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
        const OrtApiBase* base = get_api_base ? get_api_base() : nullptr;
        const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
        if (!api) {
            failure = "libonnxruntime.so.1 does not offer API version " + std::to_string(ORT_API_VERSION);
            return;
        }
        Ort::InitApi(api);
    });
    if (failure.empty()) return {};
    return fail("load ONNX Runtime: " + failure);
}

// ONNX Runtime's process-wide environment, created on first use with the library's defaults.
Ort::Env& ort_env() {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quorlen-memory");
    return env;
}

// A session's worker threads, started through the loader's starter. ONNX Runtime starts them all
// with the session, so the starter is used only while the session is made.
OrtCustomThreadHandle start_worker_thread(void* starter, OrtThreadWorkerFn work, void* param) {
    try {
        std::thread thread = (*static_cast<const ThreadStarter*>(starter))([work, param] { work(param); });
        return reinterpret_cast<OrtCustomThreadHandle>(new std::thread(std::move(thread)));
    } catch (const std::exception&) {
        return nullptr;  // the session then fails to load
    }
}

void join_worker_thread(OrtCustomThreadHandle handle) {
    std::unique_ptr<std::thread> thread(reinterpret_cast<std::thread*>(const_cast<OrtCustomHandleType*>(handle)));
    if (thread->joinable()) thread->join();
}

// The CPUs this process may run on: its affinity, which a container or `taskset` narrows.
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// A desktop program embeds one question at a time while the user waits, and batches of chunks in
// the background beside the user's work. A question still gains from every CPU the process may
// use, so the session has a thread for each. Within a run they spin between the model's steps
// (woken from sleep for each step, a question took about 1.5 ms longer), and they stop spinning
// as soon as the run ends (the library's default spins them on after it, which took the cores
// from the database query right after each question, and from everything else).
// The extended graph optimisations keep the fusions a transformer gains from (attention, layer
// norm, GELU) and leave out the layout passes, which only cost load time for a model without
// convolutions.
void configure_session(Ort::SessionOptions& options) {
    options.SetIntraOpNumThreads(usable_cpus());
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.AddConfigEntry("session.intra_op.allow_spinning", "1");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    options.AddConfigEntry("session.force_spinning_stop", "1");
    options.SetGraphOptimizationLevel(ORT_ENABLE_EXTENDED);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return fail("cannot read " + path.string());
    return buf.str();
}

}  // namespace

EmbeddingModel::EmbeddingModel(std::unique_ptr<Ort::Session> s, std::shared_ptr<const Tokenizer> t)
    : session(std::make_shared<Guarded<std::unique_ptr<Ort::Session>>>(std::move(s))), tokenizer(std::move(t)) {}
EmbeddingModel::~EmbeddingModel() = default;

EmbeddingState::Outcome EmbeddingState::init(const ThreadStarter& start_worker) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return slot_ == Slot::Empty || slot_ == Slot::Filled; });
        if (slot_ == Slot::Filled) return filled();
        slot_ = Slot::Loading;
    }
    return load(start_worker);
}

EmbeddingState::Outcome EmbeddingState::run_taken_load(const ThreadStarter& start_worker) {
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        taken = slot_ == Slot::Taken;
        if (taken) slot_ = Slot::Loading;
    }
    return taken ? load(start_worker) : init(start_worker);
}

EmbeddingState::Outcome EmbeddingState::load(const ThreadStarter& start_worker) {
    auto loaded = load_embedding_model(folder_, start_worker);
    {
        std::lock_guard lock(mutex_);
        if (loaded)
            model_ = std::move(*loaded);
        else
            failure_ = loaded.error();
        slot_ = Slot::Filled;
    }
    changed_.notify_all();
    // Outside the lock, so the hook may use the model itself.
    if (model_ && on_loaded_) on_loaded_();
    return filled();  // a filled slot never changes again
}

std::optional<EmbeddingState::Outcome> EmbeddingState::loaded() const {
    std::lock_guard lock(mutex_);
    if (slot_ != Slot::Filled) return std::nullopt;
    return filled();
}

bool EmbeddingState::take_load() {
    std::lock_guard lock(mutex_);
    if (slot_ != Slot::Empty) return false;
    slot_ = Slot::Taken;
    return true;
}

void EmbeddingState::give_back_load() {
    {
        std::lock_guard lock(mutex_);
        if (slot_ != Slot::Taken) return;
        slot_ = Slot::Empty;
    }
    changed_.notify_all();
}

bool EmbeddingState::load_in_background(std::string_view why) {
    {
        std::lock_guard lock(mutex_);
        if (slot_ != Slot::Empty) return true;
    }
    // Without model files the first use only keeps the failure: nothing worth a thread.
    if (!background_loader_ || !embedding_model_present(folder_)) return false;
    background_loader_(why);
    std::lock_guard lock(mutex_);
    return slot_ != Slot::Empty;
}

Status open_onnx_runtime() {
    QCHECK(load_onnx_runtime());
    try {
        (void)ort_env();
    } catch (const std::exception&) {
        return fail("create ONNX session builder");
    }
    return {};
}

Result<std::shared_ptr<EmbeddingModel>> load_embedding_model(const std::filesystem::path& folder,
                                                             const ThreadStarter& start_worker) {
    auto model_path = folder / "model.onnx";
    auto tokenizer_path = folder / "tokenizer.json";
    // Without a model there is nothing to run: a question asked before one is installed does
    // not wait for the runtime, a large library, to load.
    std::error_code missing;
    if (!std::filesystem::is_regular_file(model_path, missing)) return fail("load ONNX model from " + model_path.string());
    QCHECK(load_onnx_runtime());
    std::optional<Ort::SessionOptions> options;
    try {
        (void)ort_env();
        options.emplace();
        try {
            options->SetEpSelectionPolicy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
        } catch (const Ort::Exception&) {
            // An unsupported policy only leaves the library's default device choice.
        }
        configure_session(*options);
        if (start_worker) {
            options->SetCustomCreateThreadFn(start_worker_thread);
            options->SetCustomThreadCreationOptions(const_cast<ThreadStarter*>(&start_worker));
            options->SetCustomJoinThreadFn(join_worker_thread);
        }
    } catch (const std::exception&) {
        return fail("create ONNX session builder");
    }
    std::unique_ptr<Ort::Session> session;
    try {
        session = std::make_unique<Ort::Session>(ort_env(), model_path.c_str(), *options);
    } catch (const std::exception&) {
        return fail("load ONNX model from " + model_path.string());
    }
    auto text = read_file(tokenizer_path);
    if (!text) return fail("load tokenizer: " + text.error());
    auto tokenizer = Tokenizer::from_json(*text);
    if (!tokenizer) return fail("load tokenizer: " + tokenizer.error());
    return std::make_shared<EmbeddingModel>(std::move(session), std::move(*tokenizer));
}

Result<std::vector<Vector>> embed_texts(const EmbeddingModel& model, const std::vector<std::string>& texts) {
    if (texts.empty()) return std::vector<Vector>{};
    const std::size_t n = texts.size();
    const std::size_t len = kSequenceLength;
    std::vector<Encoding> encodings;
    try {
        encodings = model.tokenizer->encode_batch(texts);
    } catch (const std::exception& e) {
        return fail(std::string("tokenize batch: ") + e.what());
    }
    std::vector<std::int64_t> ids(n * len, 0), mask(n * len, 0), types(n * len, 0);
    for (std::size_t r = 0; r < n; ++r) {
        const auto& e = encodings[r];
        std::size_t m = std::min(e.ids.size(), len);
        std::copy_n(e.ids.begin(), m, ids.begin() + static_cast<std::ptrdiff_t>(r * len));
        std::copy_n(e.attention_mask.begin(), std::min(e.attention_mask.size(), len),
                    mask.begin() + static_cast<std::ptrdiff_t>(r * len));
        std::copy_n(e.type_ids.begin(), std::min(e.type_ids.size(), len), types.begin() + static_cast<std::ptrdiff_t>(r * len));
    }

    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(len)};
    auto memory_info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The model only reads its inputs, so the tensors view the buffers without copying them.
    std::vector<Ort::Value> inputs;
    const char* tensor_names[] = {"create input_ids tensor", "create attention_mask tensor", "create token_type_ids tensor"};
    std::vector<std::int64_t>* buffers[] = {&ids, &mask, &types};
    for (int i = 0; i < 3; ++i) {
        try {
            inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory_info, buffers[i]->data(), buffers[i]->size(),
                                                                   shape.data(), shape.size()));
        } catch (const std::exception&) {
            return fail(tensor_names[i]);
        }
    }
    const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};

    // The output is read in place once the session is free again: the value owns its buffer, so
    // another run cannot touch it, and a batch's states (12 MB for 32 texts) are not copied.
    std::vector<Ort::Value> outputs;
    const float* hidden = nullptr;
    {
        auto session = model.session->lock();
        if (!session) return fail(session.error());
        Ort::Session& s = ***session;
        std::vector<std::string> output_names;
        try {
            output_names = s.GetOutputNames();
        } catch (const std::exception&) {
            return fail("ONNX session run");
        }
        auto found = std::find(output_names.begin(), output_names.end(), "last_hidden_state");
        if (found == output_names.end()) return fail("model output 'last_hidden_state' not found");
        const char* output_name = "last_hidden_state";
        try {
            outputs = s.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), &output_name, 1);
        } catch (const std::exception&) {
            return fail("ONNX session run");
        }
        if (outputs.size() != 1 || !outputs[0].IsTensor()) return fail("model output 'last_hidden_state' not found");
        auto info = outputs[0].GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail("downcast to Tensor<f32>");
        // A model of another shape would be read past its end or mixed up: refuse it.
        auto out_shape = info.GetShape();
        if (out_shape.size() != 3 || out_shape[0] != static_cast<std::int64_t>(n) ||
            out_shape[1] != static_cast<std::int64_t>(len) || out_shape[2] != static_cast<std::int64_t>(kEmbeddingDim)) {
            std::string dims;
            for (auto d : out_shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
            return fail("model output 'last_hidden_state' has shape [" + dims + "], expected [" + std::to_string(n) +
                        ", 256, 384]");
        }
        hidden = outputs[0].GetTensorData<float>();
    }

    std::vector<Vector> vectors;
    vectors.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
        Vector v(kEmbeddingDim, 0.0f);
        float count = 0.0f;
        for (std::size_t p = 0; p < len; ++p) {
            auto m = static_cast<float>(mask[r * len + p]);
            if (m == 0.0f) continue;
            const float* row = hidden + (r * len + p) * kEmbeddingDim;
            for (std::size_t d = 0; d < kEmbeddingDim; ++d) v[d] += m * row[d];
            count += m;
        }
        if (count > 0.0f)
            for (auto& x : v) x /= count;
        float sum = 0.0f;
        for (float x : v) sum += x * x;
        float norm = std::sqrt(sum);
        if (norm > 1e-12f)
            for (auto& x : v) x /= norm;
        vectors.push_back(std::move(v));
    }
    return vectors;
}

bool embedding_model_present(const std::filesystem::path& folder) {
    std::error_code ec;
    bool model = std::filesystem::is_regular_file(folder / "model.onnx", ec) && !ec;
    bool tokenizer = std::filesystem::is_regular_file(folder / "tokenizer.json", ec) && !ec;
    return model && tokenizer;
}

std::filesystem::path default_embedding_model_folder() {
    auto tree = platform::home_tool_tree();
    if (!tree) return std::filesystem::path("Hesmara/native/onnx/all-MiniLM-L6-v2");
    return *tree / "onnx" / "all-MiniLM-L6-v2";
}

}  // namespace quorlen::memory
