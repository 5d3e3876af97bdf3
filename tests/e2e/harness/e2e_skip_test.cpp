// An end-to-end test program on a machine that cannot make namespaces (no
// unshare in PATH): skipped for CTest, failed under CI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/temp_dir.h"

namespace {

// status holds the raw waitpid status, decoded by the test with WIFEXITED and WEXITSTATUS; output
// is everything the child wrote to both streams.
struct Outcome {
    int status = -1;
    std::string output;
};

Outcome run_without_unshare(const char* ci)
{
    TempDir dir;
    const std::string out = dir.path("out");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // PATH names a folder that is never created, so no unshare can be found and
        // BoxProcess::available fails.
        setenv("PATH", dir.path("empty").c_str(), 1);
        if (ci)
            setenv("CI", ci, 1);
        else
            unsetenv("CI");
        execl(E2E_PROGRAM, E2E_PROGRAM, static_cast<char*>(nullptr));
        // Reached only when execl fails; exit code 126 then fails the exit-code check.
        _exit(126);
    }
    Outcome outcome;
    waitpid(pid, &outcome.status, 0);
    // Read only after waitpid, so the file holds the child's complete output.
    outcome.output = TempDir::read_file(out);
    return outcome;
}

TEST(E2eWithoutNamespaces, IsSkippedOutsideCiAndFailsUnderCi)
{
    struct Case {
        const char* ci;
        int exit_code;
        const char* says;
    } cases[] = {
        {nullptr, 77, "SKIPPED: unshare cannot make"},
        {"false", 77, "SKIPPED: unshare cannot make"},
        {"true", 1, "FAILED: unshare cannot make"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ci ? c.ci : "CI not set");
        Outcome outcome = run_without_unshare(c.ci);
        ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
        EXPECT_EQ(WEXITSTATUS(outcome.status), c.exit_code) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        // "[ RUN      ]" is gtest's line for a starting test; its absence shows main returned
        // before RUN_ALL_TESTS.
        EXPECT_EQ(outcome.output.find("[ RUN      ]"), std::string::npos) << "no test may run";
    }
}

} // namespace
