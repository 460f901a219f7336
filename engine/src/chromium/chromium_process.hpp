#pragma once

// One Chromium browser process in its own process group, reached through its
// DevTools pipe: commands go to the child's fd 3, replies come from its fd 4.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace engine {

class ChromiumProcess {
public:
    // Starts binary with args and its profile (user data) folder; HOME is
    // set to home, the NAME=VALUE entries of environment replace their
    // variables, and standard error goes to logFile. A watchdog process
    // removes the temporary folder that Chromium's profile links to once
    // Chromium has ended, and if this process dies first, also kills the
    // process group and removes the folder leftovers (when given). Null when
    // Chromium cannot be started.
    static std::unique_ptr<ChromiumProcess> start(const std::string& binary, const std::vector<std::string>& args,
                                                  const std::filesystem::path& home, const std::filesystem::path& logFile,
                                                  const std::filesystem::path& profile, const std::vector<std::string>& environment = {},
                                                  const std::filesystem::path& leftovers = {});

    // Kills the process group if it still runs, reaps the process and
    // dismisses the watchdog.
    ~ChromiumProcess();

    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    int pid() const { return pid_; }
    int commandFd() const { return commandFd_; }
    int replyFd() const { return replyFd_; }

    // Closing the command pipe makes Chromium exit.
    void closeCommandPipe();
    // True when the process has ended within the time.
    bool waitForExit(std::chrono::milliseconds timeout);
    // Ends the whole process group at once.
    void kill();

private:
    ChromiumProcess(int pid, int commandFd, int replyFd) : pid_(pid), commandFd_(commandFd), replyFd_(replyFd) {}

    void startWatchdog_(const std::filesystem::path& profile, const std::filesystem::path& leftovers);
    void dismissWatchdog_();

    int pid_;
    int commandFd_;
    int replyFd_;
    bool reaped_ = false;
    int watchdogPid_ = -1;
    int watchdogFd_ = -1;
};

// Whether this process runs as root (Chromium then needs --no-sandbox).
bool runningAsRoot();

}

namespace engine {

// Writing to a pipe whose reader has died fails with an error instead of
// ending the process.
void ignoreBrokenPipes();

}
