#pragma once

// One Chromium browser process in its own process group, reached through its
// DevTools pipe: commands go to the child's fd 3, replies come from its fd 4.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chromium/chromium_log.hpp"
#include "platform.hpp"

namespace engine {

class ChromiumProcess {
public:
    // Starts binary with args; HOME is set to home and TMPDIR to temporary,
    // a private folder made now that holds whatever Chromium makes there;
    // the NAME=VALUE entries of environment replace their variables, and
    // standard error goes to the log. A watchdog process removes the folder
    // temporary once Chromium has ended, and if this process dies first,
    // also kills the process group and removes the folders leftovers. Null
    // when Chromium cannot be started.
    static std::unique_ptr<ChromiumProcess> start(const std::string& binary, const std::vector<std::string>& args,
                                                  const std::filesystem::path& home, const std::filesystem::path& temporary,
                                                  std::shared_ptr<ChromiumLog> log, const std::vector<std::string>& environment = {},
                                                  const std::vector<std::filesystem::path>& leftovers = {});

    // Kills the process group if it still runs, reaps the process, takes the
    // rest of its output, dismisses the watchdog and removes the temporary
    // folder if the watchdog has not.
    ~ChromiumProcess();

    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    int pid() const { return child_->id(); }
    // The pipe ends, each taken once: commands to Chromium, its replies.
    std::unique_ptr<platform::PipeEnd> takeCommandPipe() { return child_->takePipe(CommandDescriptor); }
    std::unique_ptr<platform::PipeEnd> takeReplyPipe() { return child_->takePipe(ReplyDescriptor); }

    // True when the process has ended within the time.
    bool waitForExit(std::chrono::milliseconds timeout) { return child_->waitForEnd(timeout); }
    // Ends the whole process group at once.
    void kill() { child_->killGroup(); }

private:
    static constexpr int CommandDescriptor = 3;
    static constexpr int ReplyDescriptor = 4;
    static constexpr int ErrorDescriptor = 2;

    ChromiumProcess(std::unique_ptr<platform::ChildProcess> child, std::filesystem::path temporary)
        : child_(std::move(child)), temporary_(std::move(temporary)) {}

    void startWatchdog_(const std::filesystem::path& temporary, const std::vector<std::filesystem::path>& leftovers);
    void dismissWatchdog_();

    std::unique_ptr<platform::ChildProcess> child_;
    std::filesystem::path temporary_;
    std::unique_ptr<ChromiumLogReader> logReader_;
    std::unique_ptr<platform::ChildProcess> watchdog_;
    std::unique_ptr<platform::PipeEnd> watchdogPipe_;
};

}
