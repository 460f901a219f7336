#pragma once

// The real wandelcroft program, run as a child process with a private
// temporary folder and settings folder; its output goes to a log file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A free TCP port on 127.0.0.1 (free when asked; nobody holds it).
int freeLoopbackPort();

// Whether something accepts connections on 127.0.0.1:port.
bool isListening(int port);

class HostProcess {
public:
    // The environment is the test's with the given variables set; binary
    // names another build of the program (empty: the one built with the tests).
    explicit HostProcess(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& environment = {},
                         const std::string& binary = {});
    // Kills the program and whatever it left running, and removes its folders.
    ~HostProcess();

    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void sendSignal(int signal);
    // The exit status, or nothing when the program has not ended in time
    // (or ended by a signal).
    [[nodiscard]] std::optional<int> waitForExit(std::chrono::seconds limit);
    bool running();
    pid_t pid() const { return pid_; }

    // Everything the program has written to standard output and error.
    std::string output() const;
    // The temporary folder that the program was given ($TMPDIR).
    const std::filesystem::path& tempDir() const { return tempDir_; }
    // Processes other than the test whose command line names the program's
    // temporary folder (its Chromium and Chromium's watchdog), and their
    // descendants (Chromium's children).
    std::vector<pid_t> processesInTempDir() const;
    // The bytes of Chromium's log files (chromium.log and its older part) in
    // the program's engine folders.
    uintmax_t chromiumLogBytes() const;
    // What those files hold, the older part first.
    std::string chromiumLog() const;

private:
    // Chromium's log files in the program's engine folders, the older part first, whether they exist or not.
    std::vector<std::filesystem::path> chromiumLogFiles_() const;
    // The processes in the folder and their descendants; with the host, the
    // host and all of its descendants too.
    std::vector<pid_t> processesOf_(bool withHost) const;

    std::filesystem::path dir_;
    std::filesystem::path tempDir_;
    pid_t pid_ = 0;
    bool exited_ = false;
};

}
