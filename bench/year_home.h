#pragma once
// A home as a year of use leaves it, written straight into the program's own quorlen.db after a
// first start migrated it: stored meetings, tasks (nearly all of them done), notes in a hundred
// workspaces and memory chunks, in the tables the views read. Filled by a child process, so that the benchmark stays
// as small for every start it forks. A home can also get the sentence model a user installs.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/sqlite.h"
#include "memory/embedding.h"
#include "sentence_model.h"
#include "smoke.h"

namespace quorlen::bench {

struct YearOfUse {
    int meetings = 0;
    int tasks = 0;
    int notes = 0;
    int chunks = 0;
};

// The library's notes are spread over this many workspaces, the tasks are one open in 500.
inline constexpr int kWorkspaces = 100;

// False when the child could not fill the file.
inline bool fill_year_of_use(const std::filesystem::path& db_file, const YearOfUse& size) {
    pid_t pid = ::fork();
    if (pid == 0) {
        bool filled = false;
        {
            auto conn = db::Connection::open(db_file);
            // Each table through a recursive count; the text lengths are those of real rows.
            filled =
                conn && conn->exec("BEGIN") &&
                conn->execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO legacy_meetings (id, title, created_at, duration, status, participants, description, tags) "
                    "SELECT printf('meeting-%06d', i), printf('Weekly meeting %d', i), 1700000000000 + i * 60000, 3600, "
                    "'completed', '[\"Ann\",\"Bob\"]', printf('%.300c', 'd'), '[]' FROM n",
                    size.meetings) &&
                conn->execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO actions (id, title, description, assignee, status, sort_order, created_at, updated_at) "
                    "SELECT printf('task-%06d', i), printf('Follow up on item %d', i), printf('%.200c', 't'), "
                    "printf('Person %d', i % 9), CASE WHEN i % 500 = 0 THEN 'pending' ELSE 'done' END, i, "
                    "datetime(1700000000 + i * 300, 'unixepoch'), datetime(1700000000 + i * 300, 'unixepoch') FROM n",
                    size.tasks) &&
                conn->execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO workspaces (id, name) SELECT printf('workspace-%03d', i), printf('Project %d', i) FROM n",
                    kWorkspaces) &&
                conn->execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO notes (id, workspace_id, title, sort_order, created_at, updated_at) "
                    "SELECT printf('note-%06d', i), printf('workspace-%03d', 1 + i % ?2), "
                    "printf('Note %d', i), i, datetime(1700000000 + i * 600, 'unixepoch'), "
                    "datetime(1700000000 + i * 600, 'unixepoch') FROM n",
                    size.notes, kWorkspaces) &&
                conn->execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO elements (id, owner_note_id, element_type, source_id) "
                    "SELECT printf('element-%06d', i), printf('note-%06d', 1 + i % max(?2, 1)), 'note_card', "
                    "printf('card-%06d', i) FROM n",
                    size.chunks / 10, size.notes) &&
                conn->execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, "
                    "token_count, content_hash, source_kind) "
                    "SELECT printf('chunk-%07d', i), printf('element-%06d', 1 + (i - 1) / 10), (i - 1) % 10, printf('%.400c', 'c'), "
                    "0, 400, 80, printf('%016x', i), 'note_para' FROM n",
                    size.chunks) &&
                conn->exec("COMMIT");
        }
        ::_exit(filled ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A sentence model installed in `home` where the program looks for it (the user's tool tree, as
// memory::default_embedding_model_folder() names it): the MiniLM-sized model, or in the smoke
// mode the script's tiny one; beside the fixtures' tokenizer. False when it could not be made.
inline bool install_sentence_model(const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    const fs::path target = home / "Hesmara" / "native" / "onnx" / memory::kEmbeddingModelName;
    std::error_code ec;
    fs::create_directories(target, ec);
    const fs::path tiny = fs::temp_directory_path() / ("quorlen-bench-tiny-models-" + std::to_string(::getpid()));
    const fs::path made = smoke() ? tiny / "good" : minilm_model_folder();
    bool ok = !smoke() || run_model_script({tiny.string()});
    for (const char* file : {"model.onnx", "tokenizer.json"})
        ok = ok && fs::copy_file(made / file, target / file, fs::copy_options::overwrite_existing, ec);
    fs::remove_all(tiny, ec);
    return ok && memory::embedding_model_present(target);
}

}  // namespace quorlen::bench
