/*
 * Starts child processes with posix_spawn, connected to this process by pipes at descriptors the
 * caller chooses, and later waits for them or kills them. ChildProcess::start builds the pipes,
 * lists the descriptor steps the child runs before its program, and keeps this process's ends
 * until takePipe hands them out as PipeEnd objects. Failures are reported through errno, so
 * cleanup code saves and restores it. The child leads its own process group, which is what
 * killGroup relies on.
 */
#include "platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// Descriptors below this one may be a child's targets; its pipe ends wait
// above it, so that placing one never overwrites another.
constexpr int FirstSpareDescriptor = 10;

// The result points into the given strings, which must stay alive and unchanged while it is used.
// The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> ret;
    for(std::string& s : strings) {
        ret.push_back(s.data());
    }
    ret.push_back(nullptr);
    return ret;
}

void closeAll(const std::vector<int>& descriptors) {
    for(int descriptor : descriptors) {
        if(descriptor >= 0) {
            close(descriptor);
        }
    }
}

// One pipe: the child's end moved above the targets, this process's end
// made non-blocking when it writes. False with errno on failure.
bool makePipe(bool childReads, int& childEnd, int& ownEnd) {
    int ends[2];
    if(pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    int child = childReads ? ends[0] : ends[1];
    ownEnd = childReads ? ends[1] : ends[0];
    // Duplicates the child's end to the lowest free number from FirstSpareDescriptor up. The own
    // end may keep a low number, even that of a target, because placing a target in the child
    // replaces only the child's copy.
    childEnd = fcntl(child, F_DUPFD_CLOEXEC, FirstSpareDescriptor);
    int error = errno;
    close(child);
    if(childEnd < 0 || (childReads && fcntl(ownEnd, F_SETFL, O_NONBLOCK) != 0)) {
        // Picks the errno of the call that failed: the saved one for the duplication, since close
        // may have changed errno, or the current one for the switch to non-blocking.
        error = childEnd < 0 ? error : errno;
        closeAll({childEnd, ownEnd});
        errno = error;
        return false;
    }
    return true;
}

// Closes in the child every descriptor but the standard ones and the pipes'
// targets, whoever opened it and whether or not it is close-on-exec: a
// library's socket or file must not live on in the child.
void closeTheRest(posix_spawn_file_actions_t& actions, const std::map<int, int>& childEnds) {
    // Relies on the map's ascending order to close the gaps between targets. For targets 0, 3 and
    // 5 it stays at 3 after target 0, moves to 4, closes 4, moves to 6 and closes everything from
    // 6 up, including the waiting pipe ends.
    int nextToClose = STDERR_FILENO + 1;
    for(const auto& [target, childEnd] : childEnds) {
        for(; nextToClose < target; ++nextToClose) {
            posix_spawn_file_actions_addclose(&actions, nextToClose);
        }
        nextToClose = std::max(nextToClose, target + 1);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, nextToClose);
}

void setOwnGroupAndSignals(posix_spawnattr_t& attributes) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    // An ignored signal stays ignored across exec, so without this the child would inherit the
    // effect of ignoreBrokenPipes.
    sigaddset(&defaultSignals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
}

}

void ignoreBrokenPipes() {
    // Writing to a pipe whose reader is gone then fails with EPIPE instead of ending this process,
    // and PipeEnd::write can return -1.
    signal(SIGPIPE, SIG_IGN);
}

bool closeOnExec(int descriptor) {
    int flags = fcntl(descriptor, F_GETFD);
    return flags >= 0 && fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool runningAsRoot() {
    return geteuid() == 0;
}

std::vector<std::string> environmentEntries() {
    std::vector<std::string> entries;
    for(char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

PipeEnd::~PipeEnd() {
    close(descriptor_);
}

long PipeEnd::read(char* buffer, size_t size) {
    while(true) {
        // Blocks until there is data; 0 means that all write ends are closed, and -1 is an error.
        // Only an interruption by a signal is retried.
        ssize_t n = ::read(descriptor_, buffer, size);
        if(n >= 0 || errno != EINTR) {
            return (long)n;
        }
    }
}

bool PipeEnd::readable(std::chrono::milliseconds wait) {
    pollfd data = {descriptor_, POLLIN, 0};
    // Also true when the other side has hung up, so that the next read reports the end. An
    // interrupted wait counts as not readable.
    return poll(&data, 1, (int)wait.count()) > 0;
}

long PipeEnd::write(const char* data, size_t size, std::chrono::milliseconds wait) {
    pollfd room = {descriptor_, POLLOUT, 0};
    int ready = poll(&room, 1, (int)wait.count());
    // 0 means that nothing was written and the caller may try again, while -1 is a lasting
    // failure. A positive result can be less than size, as the descriptor does not block, so the
    // caller must send the remainder itself.
    if(ready == 0 || (ready < 0 && errno == EINTR)) {
        return 0;
    }
    if(ready < 0) {
        return -1;
    }
    ssize_t n = ::write(descriptor_, data, size);
    if(n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return 0;
    }
    return (long)n;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const ChildLaunch& launch) {
    std::map<int, int> childEnds;
    std::map<int, int> ownEnds;
    auto closePipes = [&]() {
        for(const auto& ends : {childEnds, ownEnds}) {
            for(const auto& [target, descriptor] : ends) {
                close(descriptor);
            }
        }
    };
    for(const auto& [target, childReads] : launch.pipes) {
        int childEnd = -1;
        int ownEnd = -1;
        if(!makePipe(childReads, childEnd, ownEnd)) {
            int error = errno;
            closePipes();
            errno = error;
            return nullptr;
        }
        childEnds[target] = childEnd;
        ownEnds[target] = ownEnd;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The standard descriptors get the null device first, so that a pipe with target 0, 1 or 2
    // replaces it and the others stay harmlessly open.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for(const auto& [target, childEnd] : childEnds) {
        // The copy made by dup2 is not close-on-exec, so it survives into the program while the
        // original does not. closeTheRest must follow, since it closes the originals.
        posix_spawn_file_actions_adddup2(&actions, childEnd, target);
    }
    closeTheRest(actions, childEnds);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    setOwnGroupAndSignals(attributes);
    std::vector<std::string> arguments = launch.arguments;
    std::vector<std::string> environment = launch.environment;
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, and it does not search PATH, so the
    // first argument must be a usable path to the program.
    int error = arguments.empty() ? EINVAL : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // This process must drop its copies of the child's ends, or a read would never see the end of
    // the output after the child exits. Clearing the map keeps closePipes from closing the same
    // numbers twice.
    for(const auto& [target, childEnd] : childEnds) {
        close(childEnd);
    }
    childEnds.clear();
    if(error != 0) {
        closePipes();
        errno = error;
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess(pid));
    for(const auto& [target, ownEnd] : ownEnds) {
        child->pipes_[target] = std::make_unique<PipeEnd>(ownEnd);
    }
    return child;
}

std::unique_ptr<PipeEnd> ChildProcess::takePipe(int childDescriptor) {
    auto entry = pipes_.find(childDescriptor);
    if(entry == pipes_.end()) {
        return nullptr;
    }
    // Ownership passes to the caller, so a second call for the same descriptor returns null.
    // Destroying the PipeEnd closes it, which for a pipe the child reads signals the end of input.
    std::unique_ptr<PipeEnd> pipe = std::move(entry->second);
    pipes_.erase(entry);
    return pipe;
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while(!reaped_) {
        // Checked before the deadline, so a timeout of zero still tests once. ECHILD counts as
        // ended, because there is no child left to wait for, and reaped_ keeps later calls from
        // waiting on an id the system may have reused. The exit status is not kept.
        pid_t result = waitpid(id_, nullptr, WNOHANG);
        if(result == id_ || (result < 0 && errno == ECHILD)) {
            reaped_ = true;
        } else if(std::chrono::steady_clock::now() >= deadline) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

void ChildProcess::killGroup() {
    // A negative id addresses the whole group, so descendants that stayed in the child's group are
    // killed too. The child still has to be collected with waitForEnd.
    kill(-id_, SIGKILL);
}

}
