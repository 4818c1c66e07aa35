/*
 * Builds a sandbox in which the local-model path runs against a fake executable: the constructor
 * copies that program into a temporary bin directory, puts it first on PATH, writes a model file
 * and registers the language-model state. Test and program talk through environment variables that
 * name files under the temporary home, one receiving the prompt and one holding the text to print.
 * The destructor shuts the runtime down before it changes the environment, which is not safe while
 * other threads read it.
 */
#pragma once
// The memory fixture with a local model: the llama.cpp stand-in (tests/fixtures/llama) on PATH,
// a built-in model file under ~/Hesmara, the language-model state and a record of the events.
#include <chrono>
#include <cstdlib>

#include "core/fs.h"
#include "llm/llm_log.h"
#include "memory_test_util.h"
#include "support/event_log.h"

namespace quorlen::memory::testing {

class LocalModelMemoryTest : public MemoryTest {
protected:
    LocalModelMemoryTest() {
        // Copied into a string at once, because the pointer from getenv may not survive the setenv
        // below.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        auto bin = temp_home_.root() / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(quorlen::testing::fixtures_dir() / "llama" / "llama-completion", bin / "llama-completion");
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        prompt_log_ = temp_home_.root() / "prompt.txt";
        script_ = temp_home_.root() / "script.txt";
        ::setenv("LLAMA_STANDIN_PROMPT", prompt_log_.c_str(), 1);
        ::unsetenv("LLAMA_STANDIN_SCRIPT");
        ::unsetenv("LLAMA_STANDIN_ARGV");
        models_ = temp_home_.home() / "Hesmara" / "native" / "models";
        std::filesystem::create_directories(models_);
        model_ = models_ / "phi3-mini.gguf";
        EXPECT_TRUE(write_file_atomic(model_, "GGUF stand-in"));
        states.emplace<llm::LlmState>();
    }
    ~LocalModelMemoryTest() override {
        runtime.shutdown();
        ::setenv("PATH", old_path_.c_str(), 1);
        for (auto v : {"LLAMA_STANDIN_PROMPT", "LLAMA_STANDIN_SCRIPT"}) ::unsetenv(v);
    }

    // The stand-in prints these pieces one after another.
    void model_prints(const std::vector<std::string>& pieces) {
        std::string text;
        for (const auto& p : pieces) text += p + "\n";
        ASSERT_TRUE(write_file_atomic(script_, text));
        ::setenv("LLAMA_STANDIN_SCRIPT", script_.c_str(), 1);
    }
    void remove_model() { std::filesystem::remove(model_); }
    // An unreadable prompt file and an empty prompt both come back as the empty string.
    std::string last_prompt() { return read_file(prompt_log_).value_or(""); }

    std::vector<Json> events_named(const std::string& name) { return event_log_.named(name); }

    static bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return quorlen::testing::wait_until(ready, limit, std::chrono::milliseconds(20));
    }

    std::string old_path_;
    std::filesystem::path prompt_log_, script_, models_, model_;
    quorlen::testing::EventLog event_log_{events};
};

}  // namespace quorlen::memory::testing
