#pragma once
// The sentence-embedding service: one ONNX Runtime session and its tokenizer, loaded once from the
// model folder, by the first user or in the background ahead of it; the outcome (the model or the
// load failure's text) is kept for the life of the process. Vectors have 384 components of unit length (or are all zeros).
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "memory/tokenizer.h"

namespace Ort {
struct Session;
}

namespace quorlen::memory {

inline constexpr std::size_t kEmbeddingDim = 384;
inline constexpr std::size_t kSequenceLength = 256;
inline constexpr const char* kEmbeddingModelName = "all-MiniLM-L6-v2";

using Vector = std::vector<float>;

// Starts a thread that runs `work`: how a loader has ONNX Runtime's worker threads started.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

struct EmbeddingModel {
    EmbeddingModel(std::unique_ptr<Ort::Session> session, std::shared_ptr<const Tokenizer> tokenizer);
    ~EmbeddingModel();
    // One model run at a time in the whole process.
    std::shared_ptr<Guarded<std::unique_ptr<Ort::Session>>> session;
    std::shared_ptr<const Tokenizer> tokenizer;
};

class EmbeddingState {
public:
    using Outcome = Result<std::shared_ptr<EmbeddingModel>>;

    explicit EmbeddingState(std::filesystem::path model_folder) : folder_(std::move(model_folder)) {}
    const std::filesystem::path& folder() const { return folder_; }

    // The loaded model, or the text of the one load failure; the first caller loads unless a
    // background load has the slot, concurrent callers wait for the load under way, later callers
    // read the kept outcome. A loader of low priority passes `start_worker`, a starter of normal
    // priority for the session's worker threads: a thread inherits the priority of the one that
    // starts it, and the workers run every later embedding.
    Outcome init(const ThreadStarter& start_worker = {});

    // The kept outcome without waiting; none while nothing is loaded yet or a load is under way.
    std::optional<Outcome> loaded() const;

    // Has the model loaded where nobody waits for it, by the loader set_background_loader gave;
    // `why` names the asker in the loader's log. True when a load is under way or done
    // afterwards; false when there is no loader or no model files (a first init() then only keeps
    // the failure, without opening ONNX Runtime).
    bool load_in_background(std::string_view why);

    // The background loader: it takes the slot with take_load() on the calling thread (so that
    // no second load can start) and runs it with run_taken_load() on a thread of its own, or gives
    // it back. Set before the state is shared.
    void set_background_loader(std::function<void(std::string_view why)> loader) { background_loader_ = std::move(loader); }

    // Takes the empty slot for a load that some thread runs later: callers of init() meanwhile
    // wait for that load instead of running their own. False when the slot is not empty.
    bool take_load();
    // Runs the taken load (as init() when the slot was not taken).
    Outcome run_taken_load(const ThreadStarter& start_worker);
    // A taken load that will not run: the slot is empty again, and a waiting caller loads.
    void give_back_load();

    // Runs once, right after a successful load, on the thread whose init() loaded the model (so
    // longer work belongs on a thread of its own). Set before the state is shared.
    void set_on_loaded(std::function<void()> hook) { on_loaded_ = std::move(hook); }

private:
    Outcome load(const ThreadStarter& start_worker);
    Outcome filled() const { return model_ ? Outcome(model_) : Outcome(fail(failure_)); }

    enum class Slot { Empty, Taken, Loading, Filled };
    std::function<void()> on_loaded_;
    std::function<void(std::string_view)> background_loader_;
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Slot slot_ = Slot::Empty;
    std::shared_ptr<EmbeddingModel> model_;
    std::string failure_;
};

inline Result<std::shared_ptr<EmbeddingModel>> init_embedding_model(EmbeddingState& state) { return state.init(); }

// Errors: "load ONNX Runtime: {why}", "create ONNX session builder", "load ONNX model from {path}",
// "load tokenizer: {why}".
Result<std::shared_ptr<EmbeddingModel>> load_embedding_model(const std::filesystem::path& folder,
                                                             const ThreadStarter& start_worker = {});

// Opens ONNX Runtime and its process-wide environment, which the first load does too. The
// library starts a thread of its own for the environment, with the caller's priority. Errors as
// load_embedding_model's.
Status open_onnx_runtime();

// One vector per text, in input order. An empty list answers at once without the model.
Result<std::vector<Vector>> embed_texts(const EmbeddingModel& model, const std::vector<std::string>& texts);

// Both model files are present in the folder (an error while looking counts as absent).
bool embedding_model_present(const std::filesystem::path& folder);

// The model folder below the user's tool tree, or the relative path when there is no home.
std::filesystem::path default_embedding_model_folder();

}  // namespace quorlen::memory
