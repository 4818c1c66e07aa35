// Previews of the newest memory chunks, and the user's batch over every untagged chunk.
#include <algorithm>

#include "memory/chunker.h"
#include "memory/commands/common.h"
#include "memory/tagger.h"

namespace quorlen::memory {

void register_sample_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;
    registry.async("mem_sample_chunks", [](Invocation& inv) -> Result<Json> {
        auto limit = inv.arg<std::uint32_t>("limit");
        const std::int64_t n = std::clamp<std::int64_t>(limit, 1, 100);
        auto conn = QTRY(lock_memory_db(inv));
        // An element whose flag is NULL counts as in the memory.
        auto stmt = QTRY(conn->prepare(
            std::string("SELECT c.id, SUBSTR(c.text_content, 1, 200), ") + kChunkElementTitle + ", " +
            "COALESCE(NULLIF(c.source_kind, ''), e.element_type, 'unknown') "
            "FROM mem_content_chunks c JOIN elements e ON e.id = c.element_id " + kChunkTitleJoins +
            "WHERE (e.exclude_from_memory IS NULL OR e.exclude_from_memory = 0) "
            "ORDER BY c.rowid DESC LIMIT ?1"));
        stmt.bind(1, n);
        Json out = Json::array();
        while (QTRY(stmt.step())) {
            for (int col = 0; col < 4; ++col)
                if (stmt.column_type(col) != SQLITE_TEXT) return fail(stmt.invalid_column_type(col));
            Json sample;
            sample["chunkId"] = stmt.get_text(0);
            sample["textPreview"] = stmt.get_text(1);
            sample["elementTitle"] = stmt.get_text(2);
            sample["elementKind"] = stmt.get_text(3);
            out.push_back(std::move(sample));
        }
        return out;
    });

    // Async commands run on the blocking pool, where waiting for the model is allowed.
    registry.async("tagger_run_batch", [](Invocation& inv) -> Result<Json> {
        auto result = QTRY(run_batch_tagging(inv.app()));
        return batch_tag_result_to_json(result);
    });
}

}  // namespace quorlen::memory
