// Graph view read: `graph_get_data` over 250 tags and 1,000 or 100,000 chunks with 3 tags each, side
// by side (target: the larger memory within 2x of the smaller, and under 300 ms), each beside the
// bare co-occurrence self-join that counted the links at every open before, from the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "db/connection.h"
#include "db/db_state.h"
#include "graph/graph.h"
#include "command_store.h"
#include "smoke.h"
#include "lib/command.h"

using namespace quorlen;

namespace {

using bench::check;

constexpr int kTags = 250;
constexpr int kClusters = 12;

struct Store : bench::CommandStore {
    explicit Store(int chunks)
        : CommandStore("graph-" + std::to_string(chunks), [chunks](db::Connection& c) { generate(c, chunks); },
                       graph::register_commands) {}

    // Chunks stand alone (the view never reads them), so foreign keys are off while seeding.
    static void generate(db::Connection& c, int chunks) {
        check(c.exec("PRAGMA foreign_keys = OFF; BEGIN"));
        check(c.exec("INSERT INTO mem_interests (id, name, display_name, source) VALUES ('i', 'i', 'I', 'user_declared')"));
        auto tag = *c.prepare("INSERT INTO mem_tags (id, interest_id, name, display_name, weight, use_count, source) "
                              "VALUES (?1, 'i', ?1, ?2, ?3, ?4, 'ai_proposed')");
        for (int i = 0; i < kTags; ++i) {
            tag.reset();
            tag.bind_all("tag" + std::to_string(i), "Tag " + std::to_string(i), 0.1 + (i % 9) / 10.0,
                         static_cast<std::int64_t>(i % 40));
            check(tag.run());
        }
        auto cluster = *c.prepare("INSERT INTO mem_clusters (id, name, display_name, description, source) VALUES (?1, ?1, ?1, '', 'ai_generated')");
        auto member = *c.prepare("INSERT INTO mem_tag_clusters (tag_id, cluster_id, source) VALUES (?1, ?2, 'ai_auto')");
        for (int k = 0; k < kClusters; ++k) {
            cluster.reset();
            cluster.bind_all("k" + std::to_string(k));
            check(cluster.run());
        }
        for (int i = 0; i < kTags; i += 2) {
            member.reset();
            member.bind_all("tag" + std::to_string(i), "k" + std::to_string(i % kClusters));
            check(member.run());
        }
        auto chunk_tag = *c.prepare("INSERT OR IGNORE INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES (?1, ?2, 0.7, 'ai_auto')");
        for (int ch = 0; ch < chunks; ++ch)
            for (int j : {ch % kTags, (ch * 7 + 3) % kTags, (ch * 13 + 11) % kTags}) {
                chunk_tag.reset();
                chunk_tag.bind_all("c" + std::to_string(ch), "tag" + std::to_string(j));
                check(chunk_tag.run());
            }
        check(c.exec("COMMIT; PRAGMA foreign_keys = ON"));
    }
};

Store& store(int chunks) {
    static Store small(1'000);
    static Store large(quorlen::bench::sized(100'000, 3'000));
    return chunks <= 1'000 ? small : large;
}

// The reference: the co-occurrence self-join alone, its rows stepped through.
void raw_links(Store& s) {
    auto conn = s.conn();
    auto stmt = *conn->prepare("SELECT t1.tag_id, t2.tag_id, COUNT(DISTINCT t1.chunk_id) FROM mem_chunk_tags t1 JOIN "
                               "mem_chunk_tags t2 ON t1.chunk_id = t2.chunk_id AND t1.tag_id < t2.tag_id GROUP BY "
                               "t1.tag_id, t2.tag_id");
    std::int64_t n = 0;
    while (*stmt.step()) n += stmt.get_int(2);
    benchmark::DoNotOptimize(n);
}

void BM_GraphGetData(benchmark::State& st) {
    auto& s = store(static_cast<int>(st.range(0)));
    bench::time_against_reference(
        st, [&] { return s.call("graph_get_data", Json::object()); }, [&] { raw_links(s); }, 300);
}
BENCHMARK(BM_GraphGetData)->ArgName("chunks")->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
