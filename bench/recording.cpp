// The recording path's two hot spots: one 32 KiB slice through the dispatcher into the recording
// file (target under 3 ms), beside a bare write of the same bytes; and the topic links of a
// 20,000-word transcript (target under 50 ms), beside raw SQLite reading that transcript.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "command_shell.h"
#include "core/json.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "lib/command.h"
#include "recording/recording.h"
#include "transcription/transcription.h"

using quorlen::Json;
using namespace quorlen;

namespace {

namespace fs = std::filesystem;

fs::path bench_home() {
    static fs::path home = [] {
        char pattern[] = "/tmp/quorlen-bench-recording-XXXXXX";
        fs::path dir = ::mkdtemp(pattern);
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        return dir;
    }();
    return home;
}

struct App : bench::CommandShell {
    App() {
        bench_home();
        recording::register_commands(registry);
        recording::manage_states(states);
    }
};

std::string slice_body() {
    Json chunk = Json::array();
    for (int i = 0; i < 32 * 1024; ++i) chunk.push_back((i * 31) & 255);
    return dump_json(Json{{"chunk", chunk}});
}

// As the bridge delivers it: the argument text read the way the command declares it (the slice
// straight into bytes), then the command run.
void BM_WriteChunk32KiB_FromArgumentText(benchmark::State& st) {
    App a;
    (void)a.dispatcher.invoke("audio_start", Json{{"meetingId", "bench-meeting"}});
    (void)a.dispatcher.invoke("audio_set_vad_state", Json{{"active", false}});
    auto body = slice_body();
    for (auto _ : st) {
        auto args = a.registry.read_args("audio_write_chunk", body);
        auto r = a.dispatcher.invoke("audio_write_chunk", std::move(*args));
        if (!r) st.SkipWithError(r.error().c_str());
    }
    (void)a.dispatcher.invoke("audio_stop");
    st.SetBytesProcessed(st.iterations() * 32 * 1024);
}
BENCHMARK(BM_WriteChunk32KiB_FromArgumentText)->Unit(benchmark::kMillisecond);

// The two halves apart: reading the argument text, and the command through the dispatcher on
// arguments already read. Beside the first, the same text read as plain JSON (one Json value per
// byte), as it was read before the command declared its slice a byte argument.
void BM_WriteChunk32KiB_ParseOnly(benchmark::State& st) {
    App a;
    auto body = slice_body();
    for (auto _ : st) benchmark::DoNotOptimize(a.registry.read_args("audio_write_chunk", body));
}
BENCHMARK(BM_WriteChunk32KiB_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_WriteChunk32KiB_ParseAsJsonValues(benchmark::State& st) {
    auto body = slice_body();
    for (auto _ : st) benchmark::DoNotOptimize(parse_json(body));
}
BENCHMARK(BM_WriteChunk32KiB_ParseAsJsonValues)->Unit(benchmark::kMillisecond);

void BM_WriteChunk32KiB(benchmark::State& st) {
    App a;
    (void)a.dispatcher.invoke("audio_start", Json{{"meetingId", "bench-meeting"}});
    (void)a.dispatcher.invoke("audio_set_vad_state", Json{{"active", false}});
    auto args = *a.registry.read_args("audio_write_chunk", slice_body());
    for (auto _ : st) {
        st.PauseTiming();
        Json copy = args;
        st.ResumeTiming();
        auto r = a.dispatcher.invoke("audio_write_chunk", std::move(copy));
        if (!r) st.SkipWithError(r.error().c_str());
    }
    (void)a.dispatcher.invoke("audio_stop");
}
BENCHMARK(BM_WriteChunk32KiB)->Unit(benchmark::kMillisecond);

void BM_Reference_BareWrite32KiB(benchmark::State& st) {
    auto path = bench_home() / "bare.webm";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string bytes(32 * 1024, 'x');
    for (auto _ : st) benchmark::DoNotOptimize(std::fwrite(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    st.SetBytesProcessed(st.iterations() * 32 * 1024);
}
BENCHMARK(BM_Reference_BareWrite32KiB)->Unit(benchmark::kMillisecond);

struct TopicDb {
    TopicDb() {
        auto dir = bench_home() / "db";
        fs::create_directories(dir);
        auto opened = db::open_and_migrate(dir);
        if (!opened) std::abort();
        conn = std::move(opened->conn);
        const char* vocabulary[] = {"budget", "launch", "schedule", "review", "customer", "pricing", "roadmap",
                                    "hiring", "security", "release", "design", "metrics", "the", "and", "with"};
        (void)conn.exec("BEGIN");
        // 20,000 words in 400 lines of 50.
        for (int line = 0; line < 400; ++line) {
            std::string text;
            for (int w = 0; w < 50; ++w) {
                if (w) text += ' ';
                int n = (line * 50 + w) * 7919 % 97;
                text += vocabulary[n % 15];
                if (n % 5 == 0) text += std::to_string(n);
            }
            (void)conn.execute("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES (?1, 'src', ?2, ?3)",
                               "l" + std::to_string(line), text, line * 1000);
        }
        for (int m = 0; m < 200; ++m)
            for (const char* t : {"budget", "launch", "schedule", "other", "words"})
                (void)conn.execute("INSERT INTO legacy_meeting_topics (id, meeting_id, topic) VALUES (?1, ?2, ?3)",
                                   std::to_string(m) + t, "m" + std::to_string(m), t);
        (void)conn.exec("COMMIT");
    }
    db::Connection conn;
};

void BM_TopicLinks20kWords(benchmark::State& st) {
    App a;
    TopicDb d;
    for (auto _ : st) {
        transcription::auto_link_meetings_by_topic(d.conn, "src", a.app);
        st.PauseTiming();
        (void)d.conn.exec("DELETE FROM legacy_meeting_links");
        st.ResumeTiming();
    }
}
BENCHMARK(BM_TopicLinks20kWords)->Unit(benchmark::kMillisecond);

void BM_Reference_ReadTranscript20kWords(benchmark::State& st) {
    TopicDb d;
    for (auto _ : st) benchmark::DoNotOptimize(transcription::read_meeting_transcript_text(d.conn, "src"));
}
BENCHMARK(BM_Reference_ReadTranscript20kWords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
