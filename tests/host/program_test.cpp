/*
 * Runs the built program as a separate process and judges it by its exit status and by what it
 * wrote to its two output streams. Each test calls runProgram, which sends standard output and
 * standard error to files in a temporary directory, forks, executes the program, waits for its end
 * and returns both texts. The cases cover a start that fails or is not needed, the help text, the
 * log of a missing plug-in, and an interrupt that is already pending when the program begins.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

struct ProgramRun {
    // The exit code, or -1 if the program did not exit by itself, for example because a signal
    // ended it.
    int status;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the program to its end. With interruptAtStart it has SIGINT pending,
// blocked, before it runs any code of its own: the signal waits until the
// program starts listening for it. (Sent after the program had started, it
// could come once the program listens already.)
ProgramRun runProgram(const std::vector<std::string>& args, bool interruptAtStart) {
    TempDir dir;
    std::filesystem::path outPath = dir.path() / "out";
    std::filesystem::path errPath = dir.path() / "err";
    // Close-on-exec keeps the extra descriptors out of the program. The copies that dup2 makes on
    // 1 and 2 do not carry that flag and stay open.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(out >= 0 && err >= 0);
    std::vector<std::string> argStrings = {WANDELCROFT_PROGRAM_PATH};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argStrings, which must stay unchanged until execve.
    // The array is built before the fork because allocating memory in the child would not be safe.
    for(std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    // Without an interrupt the set stays empty, so the program starts with no signal blocked,
    // whatever the test process itself has blocked.
    if(interruptAtStart) {
        sigaddset(&mask, SIGINT);
    }
    pid_t pid = fork();
    if(pid == 0) {
        // Only calls safe after a fork until the program runs; a pending
        // signal and the mask stay across exec.
        dup2(out, 1);
        dup2(err, 2);
        // The mask has to be in place before the kill. An unblocked SIGINT would act on the child
        // before it reaches the program.
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if(interruptAtStart) {
            kill(getpid(), SIGINT);
        }
        execve(argv[0], argv.data(), environ);
        // Reached only if execve fails. _exit leaves out the exit handlers and buffered output
        // inherited from the test process.
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    close(out);
    close(err);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    ProgramRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return run;
}

struct ExitCase {
    std::string name;
    std::vector<std::string> args;
    // The text that standard error must end with; an empty one matches whatever was written.
    std::string errEnd;
};

}

TEST(Program, EndsWithStatus1_WhenItCannotOrNeedNotRun) {
    const std::vector<ExitCase> cases = {
        {"bad option", {"--window-limit=0"}, "ERROR: Invalid value '0' given for option --window-limit\nSee '" WANDELCROFT_PROGRAM_PATH " --help' for more information\n"},
        {"help", {"--help"}, ""},
        {"missing plug-in", {"--ovra-plugin=libmissing.so"}, "\nERROR: Loading ovra plugin libmissing.so failed\n"},
        {"plug-in refusing its options", {"--ovra-opt-no-such-option=1"},
         "\nERROR: Ovra plugin libambertallow.so initialization failed: Unrecognized option 'no-such-option'\n"},
    };
    for(const ExitCase& c : cases) {
        ProgramRun run = runProgram(c.args, false);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_THAT(run.err, EndsWith(c.errEnd)) << c.name;
        EXPECT_THAT(run.err, Not(HasSubstr("Starting plugin"))) << c.name;
    }
}

TEST(Program, Help_PrintsTheOptionsOnStandardOutput) {
    ProgramRun run = runProgram({"--help"}, false);
    EXPECT_THAT(run.out, HasSubstr("--window-limit"));
    EXPECT_THAT(run.out, HasSubstr("--ovra-opt-http-listen-addr"));
}

TEST(Program, MissingPlugin_LogsTheAttemptFirst) {
    ProgramRun run = runProgram({"--ovra-plugin=libmissing.so"}, false);
    // MatchesRegex has to match the whole text, so the attempt must be the very first line, and
    // the last group admits whatever follows.
    EXPECT_THAT(run.err, MatchesRegex("INFO @ [^ ]+ -- Loading ovra plugin libmissing.so\n(.|\n)*"));
}

TEST(Program, SignalBeforeTheEngineIsUp_EndsWithStatus0WithoutStartingAnything) {
    // Port 0 lets the system choose a free port, so this run cannot collide with another listener.
    ProgramRun run = runProgram({"--ovra-opt-http-listen-addr=127.0.0.1:0"}, true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    // The pattern covers the whole of standard error, so a further line, such as one about a
    // plug-in being started, would fail the test. Signal 2 is SIGINT.
    EXPECT_THAT(run.err, MatchesRegex(
        "INFO @ [^ ]+ -- Got control signal 2, initiating shutdown\n"
        "INFO @ [^ ]+ -- Loading ovra plugin libambertallow.so\n"
        "INFO @ [^ ]+ -- Initializing ovra plugin libambertallow.so\n"
        "INFO @ libambertallow.so [^ ]+ -- Creating ambertallow plugin context\n"
        "INFO @ libambertallow.so [^ ]+ -- Destroying ambertallow plugin context\n"));
}
