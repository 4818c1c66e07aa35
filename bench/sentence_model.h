#pragma once
// The sentence models the benchmarks run, made by tests/fixtures/memory/make_models.py with the
// Debian interpreter.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace quorlen::bench {

// Runs the memory fixtures' model script with `args`; false when it fails.
inline bool run_model_script(std::vector<std::string> args) {
    // The source tree is found from this file's path as the compiler was given it: relative paths
    // are relative to the build folder, the parent of the benchmark's folder.
    std::filesystem::path source = __FILE__;
    if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / source;
    std::vector<std::string> command{
        "/usr/bin/python3",
        (source.parent_path().parent_path() / "tests/fixtures/memory/make_models.py").lexically_normal().string()};
    command.insert(command.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder of the MiniLM-sized model (a 30,522 x 384 table, six layers, about 90 MB, and a
// tokenizer of 30,522 pieces) of make_models.py --bench, made once into the temporary folder and
// kept there for later runs, or the folder that QUORLEN_BENCH_MEMORY_MODEL names. The model may be missing when it could not
// be made: the load says so.
inline std::filesystem::path minilm_model_folder() {
    if (const char* dir = std::getenv("QUORLEN_BENCH_MEMORY_MODEL")) return dir;
    auto dir = std::filesystem::temp_directory_path() / "quorlen-bench-minilm-30k-pieces";
    if (!std::filesystem::exists(dir / "model.onnx")) (void)run_model_script({"--bench", dir.string()});
    return dir;
}

}  // namespace quorlen::bench
