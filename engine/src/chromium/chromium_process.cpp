#include "chromium/chromium_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "chromium/engine_log.hpp"

extern char** environ;

namespace engine {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> ret;
    for(std::string& s : strings) {
        ret.push_back(s.data());
    }
    ret.push_back(nullptr);
    return ret;
}

std::vector<std::string> environmentWithHome(const std::filesystem::path& home) {
    std::vector<std::string> env;
    for(char** var = environ; *var != nullptr; ++var) {
        if(strncmp(*var, "HOME=", 5) != 0) {
            env.emplace_back(*var);
        }
    }
    env.push_back("HOME=" + home.string());
    return env;
}

// The child's ends of both pipes, moved above fd 10 so that no dup2 to 3 or 4
// overwrites the other one.
struct Pipes {
    int parentCommand = -1;
    int parentReply = -1;
    int childCommand = -1;
    int childReply = -1;
};

bool makePipes(Pipes& pipes) {
    int command[2];
    int reply[2];
    if(pipe2(command, O_CLOEXEC) != 0) {
        return false;
    }
    if(pipe2(reply, O_CLOEXEC) != 0) {
        close(command[0]);
        close(command[1]);
        return false;
    }
    pipes.parentCommand = command[1];
    pipes.parentReply = reply[0];
    pipes.childCommand = fcntl(command[0], F_DUPFD_CLOEXEC, 10);
    pipes.childReply = fcntl(reply[1], F_DUPFD_CLOEXEC, 10);
    close(command[0]);
    close(reply[1]);
    return pipes.childCommand >= 0 && pipes.childReply >= 0;
}

// Its own process group: a Ctrl+C in the terminal reaches only the host.
// Signals unblocked, and SIGPIPE at its default.
void setOwnGroupAndSignals(posix_spawnattr_t& attributes) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    sigaddset(&defaultSignals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
}

// Waits on its standard input. "done" means that the host has ended
// Chromium; the end of the input without it, that the host has died: it then
// kills Chromium's process group ($1), waits a little for it to go, and
// removes the folder $3. Either way it removes the folder of the socket that
// Chromium links from its profile $2, which Chromium removes only when it
// exits by itself.
const char* const WatchdogScript =
    "trap '' INT TERM HUP\n"
    "ended=\n"
    "while read -r line; do [ \"$line\" = done ] && ended=1 && break; done\n"
    "if [ -z \"$ended\" ]; then\n"
    "  kill -9 \"-$1\" 2>/dev/null\n"
    "  n=0\n"
    "  while [ $n -lt 50 ] && kill -0 \"-$1\" 2>/dev/null; do sleep 0.1; n=$((n + 1)); done\n"
    "fi\n"
    "socket=$(readlink \"$2/SingletonSocket\") && case \"${socket%/*}\" in */org.chromium.*) rm -rf \"${socket%/*}\";; esac\n"
    "[ -n \"$ended\" ] || [ -z \"$3\" ] || rm -rf \"$3\"\n";

void closeAll(const Pipes& pipes) {
    for(int fd : {pipes.parentCommand, pipes.parentReply, pipes.childCommand, pipes.childReply}) {
        if(fd >= 0) {
            close(fd);
        }
    }
}

}

std::unique_ptr<ChromiumProcess> ChromiumProcess::start(const std::string& binary, const std::vector<std::string>& args,
                                                         const std::filesystem::path& home, const std::filesystem::path& logFile,
                                                         const std::filesystem::path& profile,
                                                         const std::vector<std::string>& environment,
                                                         const std::filesystem::path& leftovers) {
    Pipes pipes;
    if(!makePipes(pipes)) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating the pipes to Chromium failed: " << strerror(errno));
        closeAll(pipes);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, pipes.childCommand, 3);
    posix_spawn_file_actions_adddup2(&actions, pipes.childReply, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    setOwnGroupAndSignals(attributes);

    std::vector<std::string> argStrings = {binary};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> env = environmentWithHome(home);
    for(const std::string& variable : environment) {
        std::string name = variable.substr(0, variable.find('=') + 1);
        std::erase_if(env, [&name](const std::string& entry) { return entry.rfind(name, 0) == 0; });
        env.push_back(variable);
    }
    std::vector<char*> argv = pointers(argStrings);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    int error = posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipes.childCommand);
    close(pipes.childReply);
    if(error != 0) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Starting Chromium (" << binary << ") failed: " << strerror(error));
        close(pipes.parentCommand);
        close(pipes.parentReply);
        return nullptr;
    }
    std::unique_ptr<ChromiumProcess> process(new ChromiumProcess(pid, pipes.parentCommand, pipes.parentReply));
    process->startWatchdog_(profile, leftovers);
    return process;
}

void ChromiumProcess::startWatchdog_(const std::filesystem::path& profile, const std::filesystem::path& leftovers) {
    int fds[2];
    if(pipe2(fds, O_CLOEXEC) != 0) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Creating the pipe to Chromium's watchdog failed: " << strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    setOwnGroupAndSignals(attributes);
    std::vector<std::string> argStrings = {"/bin/sh", "-c", WatchdogScript, "wandelcroft-watchdog", std::to_string(pid_), profile.string(),
                                           leftovers.string()};
    std::vector<char*> argv = pointers(argStrings);
    int error = posix_spawn(&watchdogPid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[0]);
    if(error != 0) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Starting Chromium's watchdog failed: " << strerror(error));
        watchdogPid_ = -1;
        close(fds[1]);
        return;
    }
    watchdogFd_ = fds[1];
}

void ChromiumProcess::dismissWatchdog_() {
    if(watchdogPid_ < 0) {
        return;
    }
    const char done[] = "done\n";
    ssize_t ignored = write(watchdogFd_, done, sizeof(done) - 1);
    (void)ignored;
    close(watchdogFd_);
    for(int attempt = 0; attempt < 500 && waitpid(watchdogPid_, nullptr, WNOHANG) == 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ChromiumProcess::~ChromiumProcess() {
    // Also ends what is left of the group (renderers) after a clean exit.
    kill();
    waitForExit(std::chrono::seconds(10));
    dismissWatchdog_();
    closeCommandPipe();
    close(replyFd_);
}

void ChromiumProcess::closeCommandPipe() {
    if(commandFd_ >= 0) {
        close(commandFd_);
        commandFd_ = -1;
    }
}

bool ChromiumProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while(!reaped_) {
        int status = 0;
        pid_t result = waitpid(pid_, &status, WNOHANG);
        if(result == pid_ || (result < 0 && errno == ECHILD)) {
            reaped_ = true;
        } else if(std::chrono::steady_clock::now() >= deadline) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

void ChromiumProcess::kill() {
    ::kill(-pid_, SIGKILL);
}

bool runningAsRoot() {
    return geteuid() == 0;
}

}

namespace engine {

void ignoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}

}
