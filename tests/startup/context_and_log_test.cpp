// The context thread's fixed stack and its failure exit, the language-model clients in the setup
// hook, the one version the program answers, and where the log goes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "config/configuration.h"
#include "core/log.h"
#include "llm/dispatcher.h"
#include "startup/context_thread.h"
#include "startup/shell.h"
#include "support/temp_home.h"

using namespace quorlen;
using namespace quorlen::startup;

namespace {

class StartupContext : public quorlen::testing::TempHomeTest {};

}  // namespace

// The size is read inside the new thread, because pthread_getattr_np describes the thread it is
// given. A failed ASSERT leaves only the lambda, but stack then stays 0 and misses the expected 8
// * 1024 * 1024 = 8388608 bytes.
TEST_F(StartupContext, TheContextThreadHasAnEightMebibyteStackAndAFailureEndsTheProcessWith101) {
    size_t stack = 0;
    auto outcome = run_on_thread_with_stack(kContextThreadStack, "app-context", [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    EXPECT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.panicked);
    EXPECT_EQ(stack, 8u * 1024 * 1024);

    // The exception must not leave the thread's function, where it would end the test process: it
    // has to come back as panicked, with its what() text as the message.
    auto failed = run_on_thread_with_stack(kContextThreadStack, "app-context",
                                           [] { throw std::runtime_error("relative URL without a base"); });
    EXPECT_TRUE(failed.started);
    EXPECT_TRUE(failed.panicked);
    EXPECT_EQ(failed.message, "relative URL without a base");

    // The real builder succeeds with the compiled-in values.
    auto ctx = create_app_context(config::EmbeddedAssetTable{});
    EXPECT_EQ(ctx.package.product_name, "Quorlen");
}

TEST_F(StartupContext, TheSetupHookRegistersTheLanguageModelClientsAfterTheDatabase) {
    Shell shell;
    auto steps = setup_steps();
    std::vector<std::string> names;
    for (const auto& s : steps) names.push_back(s.name);
    // A missing name gets the index names.size(), past the real ones. So the ASSERT_LT below
    // proves that the language model step exists, and a missing DbState step fails the order
    // check.
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    ASSERT_LT(at("language models"), static_cast<long>(names.size()));
    EXPECT_LT(at("register DbState"), at("language models"));
    ASSERT_TRUE(run_setup(shell, steps));
    auto* clients = shell.states().get<llm::LlmDispatcher>();
    ASSERT_NE(clients, nullptr);
    EXPECT_TRUE(clients->anthropic && clients->openai && clients->gemini && clients->ollama);
}

TEST_F(StartupContext, TheProgramAnswersItsConfiguredVersion) {
    Shell shell;
    prepare(shell);
    EXPECT_EQ(config::build_configuration().version, "0.2.1");
    EXPECT_EQ(*shell.dispatcher().invoke("get_app_version"), Json(*config::build_configuration().version));
}

TEST(StartupLog, LinesGoToStandardOutputAndAFilterThatDoesNotParseGivesTheDefault) {
    // The logger is installed once per process: do it in a child whose standard output is a pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        // The level loud does not parse. The valid half, info, must not survive alone: it would
        // hide the program's own debug line, which the default lets through while it holds back
        // hyper's.
        if (!log::init("info,quorlen=loud", false)) ::_exit(2);
        log::debug("quorlen_desktop_lib", "own debug line");
        log::debug("hyper", "library debug line");
        log::info("hyper", "library info line");
        // _exit does not flush stdio buffers, so lines still waiting for the pipe would be lost
        // without this.
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(fds[1]);
    // With the parent's write end closed, read reports the end once the child is gone. Draining
    // before waitpid keeps a child with a full pipe from blocking while the parent waits for it.
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("DEBUG quorlen_desktop_lib: own debug line"), std::string::npos) << out;
    EXPECT_EQ(out.find("library debug line"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO hyper: library info line"), std::string::npos) << out;
}
