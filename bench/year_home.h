#pragma once
// A home as a year of use leaves it, written straight into the program's own quorlen.db after a
// first start migrated it: stored meetings, tasks (nearly all of them done), notes in a hundred
// workspaces and memory chunks, in the tables the views read. Filled by a child process, so that the benchmark stays
// as small for every start it forks. A home can also get the sentence model a user installs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "memory/embedding.h"
#include "smoke.h"

extern char** environ;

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

namespace detail {

// Runs the Debian interpreter on the memory fixtures' model script; false when it fails.
inline bool make_models(std::vector<std::string> args) {
    // The source tree is found from this file's path as the compiler was given it: relative paths
    // are relative to the build folder, the parent of the benchmark's folder.
    std::filesystem::path source = __FILE__;
    if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / source;
    args.insert(args.begin(), (source.parent_path().parent_path() / "tests/fixtures/memory/make_models.py").lexically_normal().string());
    args.insert(args.begin(), "/usr/bin/python3");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace detail

// A sentence model installed in `home` where the program looks for it (the user's tool tree, as
// memory::default_embedding_model_folder() names it): the MiniLM-sized model of make_models.py
// --bench, made once into the temporary folder and kept there for later runs, or in the smoke
// mode the script's tiny one; beside the fixtures' tokenizer. False when it could not be made.
inline bool install_sentence_model(const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    const fs::path target = home / "Hesmara" / "native" / "onnx" / memory::kEmbeddingModelName;
    std::error_code ec;
    fs::create_directories(target, ec);
    const fs::path tiny = fs::temp_directory_path() / ("quorlen-bench-tiny-models-" + std::to_string(::getpid()));
    const fs::path made = smoke() ? tiny / "good" : fs::temp_directory_path() / "quorlen-bench-minilm";
    bool ok = smoke() ? detail::make_models({tiny.string()})
                      : fs::exists(made / "model.onnx") || detail::make_models({"--bench", made.string()});
    for (const char* file : {"model.onnx", "tokenizer.json"})
        ok = ok && fs::copy_file(made / file, target / file, fs::copy_options::overwrite_existing, ec);
    fs::remove_all(tiny, ec);
    return ok && memory::embedding_model_present(target);
}

}  // namespace quorlen::bench
