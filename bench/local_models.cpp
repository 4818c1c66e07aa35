// Local models: byte-pair token counts and a model download, each beside a reference measured in
// the same run.
//   - o200k_base counts of 1 MB of English prose (MB/s per thread); the reference is the bare
//     split pattern in Oniguruma over the same text, the part of the work no encoder can skip.
//   - building each vocabulary from its embedded data (ms).
//   - a 256 MiB model from a loopback server through llm_download_model's task (write, progress
//     events, row writes, SHA-256 of the finished file); the reference is the same GET read into
//     memory with the same HTTP client and hashed there. Progress events per second are counted.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <oniguruma.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "command_shell.h"
#include "core/fs.h"
#include "core/json.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/bpe.h"
#include "llm/cloud_registry.h"
#include "llm/downloader.h"
#include "llm/local_catalog.h"
#include "net/http_client.h"
#include "smoke.h"

namespace quorlen::llm::vocab {
// The raw vocabulary data, declared here so that the benchmarks can read it directly. The arrays
// have no bound in these declarations, so sizeof can't be used and the sizes come separately.
extern const char o200k_base[];
extern const std::size_t o200k_base_size;
extern const char cl100k_base[];
extern const std::size_t cl100k_base_size;
}  // namespace quorlen::llm::vocab

using namespace quorlen;
using Clock = std::chrono::steady_clock;

namespace {

// Makes the same text on every run by walking the word list with a stride, so token counts can be
// compared between runs.
std::string english_prose(std::size_t bytes) {
    static const char* words[] = {"the", "meeting", "covered", "quarterly", "budget", "and", "we", "agreed", "to",
                                  "ship", "the", "release", "on", "Friday,", "after", "reviewing", "customer",
                                  "feedback.", "Anna's", "team", "will", "draft", "notes", "for", "everyone;",
                                  "questions", "remain", "about", "hiring", "in", "2027", "(about", "12", "roles)."};
    std::string out;
    std::size_t i = 0;
    while (out.size() < bytes) {
        // With 34 words, i = 0, 1, 2 pick entries 0, 7 and 14: "the", "agreed", "after". The
        // stride alone would repeat every 34 words; the i / 13 term shifts it by one entry after
        // each 13 words. At i = 13 the index is 92 % 34 = 24, "everyone;".
        out += words[(i * 7 + i / 13) % (sizeof words / sizeof *words)];
        // The counter moves on here, and every 17th word closes a sentence and a line.
        out += (++i % 17 == 0) ? ".\n" : " ";
    }
    // The loop overshoots by up to a word, so the text is cut to the exact size. All words are
    // ASCII, so the cut can't split a character.
    out.resize(bytes);
    return out;
}

// A function-local static is built once even when several threads ask at the same moment, which
// the four-thread run of BM_O200kCount relies on. The reference reads the same text.
const std::string& prose() {
    static const std::string text = english_prose(quorlen::bench::sized(1 << 20, 1 << 14));
    return text;
}

void BM_O200kCount(benchmark::State& state) {
    // Fetched before the loop, so that building the vocabulary stays out of the measured time.
    const auto& vocab = llm::o200k_base();
    std::uint64_t tokens = 0;
    for (auto _ : state) benchmark::DoNotOptimize(tokens = vocab.count(prose()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * prose().size()));
    // The library adds plain counters up over threads, so the four-thread run shows four times the
    // count of one text.
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_O200kCount)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReferenceBarePattern(benchmark::State& state) {
    // The pattern comes from the vocabulary's own data, so the reference splits by the rule stored
    // with that vocabulary and needs no copy of it here.
    auto root = *parse_json(std::string_view(llm::vocab::o200k_base, llm::vocab::o200k_base_size));
    std::string pattern = root["pat_str"].get<std::string>();
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    regex_t* regex = nullptr;
    OnigErrorInfo info;
    auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    if (onig_new(&regex, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info) != ONIG_NORMAL) {
        state.SkipWithError("pattern");
        return;
    }
    const auto& text = prose();
    auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    auto* end = start + text.size();
    OnigRegion* region = onig_region_new();
    for (auto _ : state) {
        std::size_t pieces = 0;
        // Each search begins at `at` but is still given the true start of the text, so the pattern
        // can look behind at what came before.
        for (const OnigUChar* at = start; at < end;) {
            // A negative result is either no further match or an error; both end the pass.
            if (onig_search(regex, start, end, at, end, region, ONIG_OPTION_NONE) < 0) break;
            // Offsets in the region count from the start of the text. The max forces progress on
            // an empty match: one at offset 5 has begin and end 5, and the next search starts at 6
            // where it would otherwise stay at 5 forever.
            at = start + std::max(region->end[0], region->beg[0] + 1);
            ++pieces;
        }
        benchmark::DoNotOptimize(pieces);
    }
    // The 1 frees the region structure itself along with its arrays.
    onig_region_free(region, 1);
    onig_free(regex);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReferenceBarePattern)->Unit(benchmark::kMillisecond);

void BM_BuildVocabulary(benchmark::State& state) {
    // Argument 0 picks o200k_base and 1 picks cl100k_base; the label below shows the name in the
    // results.
    std::string_view data = state.range(0) == 0 ? std::string_view(llm::vocab::o200k_base, llm::vocab::o200k_base_size)
                                                : std::string_view(llm::vocab::cl100k_base, llm::vocab::cl100k_base_size);
    state.SetLabel(state.range(0) == 0 ? "o200k_base" : "cl100k_base");
    for (auto _ : state) {
        // Builds from the raw data on every turn, and the result is destroyed at the end of the
        // turn, so its release is timed as well.
        auto built = llm::BpeVocabulary::build(data);
        if (!built) state.SkipWithError("build failed");
        benchmark::DoNotOptimize(built);
    }
}
BENCHMARK(BM_BuildVocabulary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(quorlen::bench::iterations(3));

// A loopback file server with one generated file.
struct FileServer {
    // Static, so that the catalogue entry and the rate counters can use the size without a server
    // object.
    static inline const std::size_t kSize = quorlen::bench::sized<std::size_t>(256u << 20, 1u << 20);
    std::string body;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    FileServer() : body(kSize, '\0') {
        // Within a 4,096-byte block the pattern repeats every 256 bytes, and the shifted term
        // moves it on by one from block to block: byte 0 is 0 and byte 4,096 is 1.
        for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
        server.Get("/model.gguf", [this](const httplib::Request&, httplib::Response& res) {
            // The provider hands out slices of the one body, so a request doesn't first copy the
            // whole file into the response. The library calls it again with a higher offset until
            // everything is sent.
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         // At most 1 MiB per call; near the end `length` is the
                                         // smaller value and keeps the read inside the body.
                                         sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                         return true;
                                     });
        });
        // Binding comes first so that the port is known here. Listening blocks, so it gets a
        // thread, and the constructor returns only once the server is running.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop makes the listening call return; without it the join would wait forever.
    ~FileServer() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/model.gguf"; }
};

// One server for both download benchmarks, so they fetch the same bytes and the file is generated
// once.
FileServer& file_server() {
    static FileServer server;
    return server;
}

// Two lowercase digits per byte, 64 in all. The zero padding matters: byte 10 has to become "0a",
// not "a".
std::string sha256_hex(const unsigned char* data, std::size_t size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data, size, digest);
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

// Everything a download needs, in a temporary home of its own.
struct DownloadSetup : bench::AppShell {
    std::filesystem::path root;
    std::shared_ptr<llm::DownloadManager> manager = std::make_shared<llm::DownloadManager>();
    // Atomic because the listener may be called on another thread than the one that resets and
    // reads the counts.
    std::atomic<int> progress_events{0};
    std::atomic<int> downloading_events{0};

    DownloadSetup(const std::string& url, const std::string& digest) {
        // A writable array, since mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/quorlen-bench-models-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
        std::filesystem::create_directories(root / "resources");
        // A complete catalogue entry whose address, digest and size are filled in below from the
        // running server; the other values are fixed fillers.
        Json entry = *parse_json(R"({"id":"bench","tier":"standard","family":"gemma-4","displayName":"B","plainLabel":"B",
            "plainTagline":"","fileUrl":"","fileSha256":"","fileSizeBytes":0,"contextWindow":1,
            "hardware":{"minRamGb":1,"recommendedRamGb":1,"requiresGpu":false},"performance":{"estimatedTokPerSecCpu":1},
            "capabilities":{"tagging":true,"summarization":true,"qna":true,"memoryRetrieval":true,"noteExpansion":true},
            "hiddenFromNewUsers":false,"releaseDate":"","licenseUrl":""})");
        entry["fileUrl"] = url;
        entry["fileSha256"] = digest;
        entry["fileSizeBytes"] = static_cast<std::int64_t>(FileServer::kSize);
        Json catalogue = {{"schemaVersion", 1}, {"generatedAt", "bench"}, {"models", Json::array({entry})}};
        (void)write_file_atomic(root / "resources" / "local_models.json", dump_json(catalogue));
        // The file is already written at this point. The root is switched first and the catalogue
        // forgotten second, so that the next load reads the single-entry one.
        llm::set_resource_root(root);
        llm::forget_local_catalog();
        // The same folder that XDG_DATA_HOME, set above, leads to. BM_Download256MiB builds this
        // path again to clear the models, so the two must stay alike.
        auto app_data = root / "home" / ".local" / "share" / "com.quorlen.app";
        std::filesystem::create_directories(app_data);
        auto opened = db::open_and_migrate(app_data);
        if (opened) states.manage(std::make_shared<db::DbState>(std::move(opened->conn)));
        events.add_listener([this](const std::string& name, const Json& payload) {
            if (name != "llm:download:progress") return;
            ++progress_events;
            // These events are counted in both totals, so the second count is a part of the first.
            if (payload["status"] == "downloading") ++downloading_events;
        });
    }
    // The resource root is process-wide and must not keep pointing at a folder about to be
    // deleted. The error code keeps a failed removal from throwing out of the destructor.
    ~DownloadSetup() {
        llm::set_resource_root(std::nullopt);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// The ids of this process's threads now.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(entry.path().filename().string());
    return ids;
}

void BM_Download256MiB(benchmark::State& state) {
    auto& server = file_server();
    const auto& body = server.body;
    // Hashed before the loop, so the cost of the expected digest is in no measured time.
    const std::string digest = sha256_hex(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    DownloadSetup setup(server.url(), digest);
    double seconds = 0;
    int events = 0, downloading = 0;
    // Threads that came and went during the downloads, as seen by looking every millisecond (a
    // thread that lived for less may be missed).
    std::set<std::string> before = thread_ids(), seen;
    for (auto _ : state) {
        std::error_code ec;
        // Removes the model of the previous turn so that each turn downloads the whole file. This
        // runs before the clock below starts, so `seconds` leaves it out, though the library's own
        // time includes it.
        std::filesystem::remove_all(setup.root / "home" / ".local" / "share" / "com.quorlen.app" / "models", ec);
        setup.progress_events = 0;
        setup.downloading_events = 0;
        auto begin = Clock::now();
        if (!llm::download_model(setup.app, setup.manager, "bench")) {
            state.SkipWithError("download refused");
            break;
        }
        // The download runs in the background, and an empty list of active ids marks its end.
        // Looking every millisecond makes the measured end late by about that much at most, little
        // beside a transfer of this size.
        while (!setup.manager->active_ids().empty()) {
            for (auto& id : thread_ids())
                if (!before.contains(id)) seen.insert(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
        events += setup.progress_events.load();
        downloading += setup.downloading_events.load();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileServer::kSize));
    // For example, three downloads of 256 MiB in 2 seconds in total give 768 / 2 = 384.
    state.counters["MiB_per_s"] = static_cast<double>(state.iterations() * FileServer::kSize) / (1 << 20) / seconds;
    // Every event, and the throttled "downloading" ones alone (starting, verifying and completed
    // come once per download whatever its length).
    state.counters["events_per_s"] = events / seconds;
    state.counters["downloading_events_per_s"] = downloading / seconds;
    // Distinct new ids divided by downloads: six ids over three downloads give 2, while a single
    // thread that lived through all three gives a third.
    state.counters["threads_seen_per_download"] = static_cast<double>(seen.size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->Iterations(quorlen::bench::iterations(3))->UseRealTime();

void BM_ReferenceGetAndHashInMemory(benchmark::State& state) {
    auto& server = file_server();
    auto client = *net::HttpClient::create({});
    double seconds = 0;
    for (auto _ : state) {
        // The clock covers connecting, receiving and hashing, so the figure stands beside the
        // download's, which also includes its digest.
        auto begin = Clock::now();
        net::Request request;
        request.url = server.url();
        auto response = client->send(std::move(request));
        if (!response) {
            state.SkipWithError("GET failed");
            break;
        }
        // The digest is fed as pieces arrive, so hashing needs no second pass over the body.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        std::string piece;
        while (true) {
            auto more = response->next_piece(piece);
            if (!more || !*more) break;
            EVP_DigestUpdate(ctx, piece.data(), piece.size());
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(digest);
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileServer::kSize));
    state.counters["MiB_per_s"] = static_cast<double>(state.iterations() * FileServer::kSize) / (1 << 20) / seconds;
}
BENCHMARK(BM_ReferenceGetAndHashInMemory)->Unit(benchmark::kMillisecond)->Iterations(quorlen::bench::iterations(3))->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
