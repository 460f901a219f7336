/*
 * Starts the program as a child with folders of its own, watches it, and on destruction ends it
 * with the processes it started. The constructor makes the folders before the spawn, since the
 * child's output file, TMPDIR and XDG_CONFIG_HOME lie in them. Processes are found by reading
 * /proc, matching the temporary folder in command lines and then following parent links;
 * Chromium's logs are looked up under that same folder. exited_ records that waitForExit has
 * reaped the child, so the destructor no longer signals or waits for that pid.
 */
#include "host_process.hpp"
#include "child_process.hpp"
#include "../process_table.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>


namespace e2e {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// With WANDELCROFT_TEST_CPUS set (a CPU list such as "0,1"), the program and
// its Chromium run on those CPUs only: taskset sets the affinity and becomes the program.
std::vector<std::string> pinnedCommand() {
    const char* cpus = getenv("WANDELCROFT_TEST_CPUS");
    if(cpus == nullptr || *cpus == '\0') {
        return {};
    }
    // The full path is needed because posix_spawn does not search PATH. The caller appends the
    // program and its arguments, giving for example "taskset --cpu-list 0,1 program args"; as
    // taskset replaces itself, pid_ is the program's own pid.
    return {"/usr/bin/taskset", "--cpu-list", cpus};
}

// Gives "" for a file that cannot be opened, which the /proc readers below take to mean that the
// process is gone.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether the process runs (a zombie has ended).
bool isRunning(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && processtable::stateOf(stat) != 'Z';
}

// Removes the folder and what it holds; tries again for a second if something still wrote in it.
void removeFolder(const std::filesystem::path& folder) {
    for(int attempt = 0; attempt < 50; ++attempt) {
        std::error_code error;
        // The overload with an error code does not throw for file system errors, which matters
        // because the destructor calls this. A folder that is already gone counts as removed.
        std::filesystem::remove_all(folder, error);
        if(!error) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}

int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
    // address.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if(fd < 0 || bind(fd, (sockaddr*)&address, sizeof(address)) != 0 || getsockname(fd, (sockaddr*)&address, &length) != 0) {
        throw std::runtime_error("No free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool isListening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    bool ret = connect(fd, (sockaddr*)&address, sizeof(address)) == 0;
    close(fd);
    return ret;
}

HostProcess::HostProcess(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& environment,
                         const std::string& binary) {
    // mkdtemp replaces the XXXXXX in place, so the string is the real folder name only after the
    // call.
    std::string dirTemplate = (std::filesystem::temp_directory_path() / "wandelcroft-host-XXXXXX").string();
    if(mkdtemp(dirTemplate.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = dirTemplate;
    tempDir_ = dir_ / "tmp";
    std::filesystem::create_directory(tempDir_);
    std::filesystem::create_directory(dir_ / "config");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in order, so this must follow the opening of descriptor 1. Sharing one open
    // file, and so one offset, keeps output and errors from overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    std::vector<std::string> argv = pinnedCommand();
    argv.push_back(binary.empty() ? WANDELCROFT_BINARY : binary);
    argv.insert(argv.end(), args.begin(), args.end());
    // Private temporary and settings folders.
    std::vector<std::pair<std::string, std::string>> variables = {{"TMPDIR", tempDir_.string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<std::string> env = environmentWith(variables);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(env);
    int error = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so it is this value and not errno that strerror
    // gets.
    if(error != 0) {
        throw std::runtime_error(std::string("Starting wandelcroft failed: ") + strerror(error));
    }
}

HostProcess::~HostProcess() {
    // Listed while the host is held, so that it starts nothing more: once it
    // has died, its children have another parent, and one it was just
    // starting shows Chromium's command line only later.
    if(!exited_) {
        kill(pid_, SIGSTOP);
    }
    // With the host still there, its descendants count even if their command lines do not name the
    // folder. After an exit seen by waitForExit, pid_ is not used as a starting point, and only
    // the folder's name leads to what is left.
    std::vector<pid_t> leftovers = processesOf_(!exited_);
    if(!exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // The host is already dead and reaped here, so its pid must not be signalled again or
        // waited for below.
        std::erase(leftovers, pid_);
    }
    // A second look, for processes whose command line came to name the folder only after the first
    // listing.
    for(pid_t straggler : processesInTempDir()) {
        if(std::find(leftovers.begin(), leftovers.end(), straggler) == leftovers.end()) {
            leftovers.push_back(straggler);
        }
    }
    // Chromium's own temporary folders may be outside dir_ (in /tmp when
    // dir_ is too long for them): its TMPDIR is a folder in the engine's folder of them.
    std::set<std::filesystem::path> chromiumTemp;
    for(pid_t leftover : leftovers) {
        // Must be read before the kill below, as a process that has ended no longer shows its
        // environment.
        std::string environ = readFile("/proc/" + std::to_string(leftover) + "/environ");
        // The length 8 is given because the text starts with a NUL, which would otherwise end it
        // at once. That NUL separates variables in environ, so a name that merely ends in TMPDIR
        // does not match; start + 8 is the first character of the value.
        size_t start = environ.find(std::string("\0TMPDIR=", 8));
        if(start != std::string::npos) {
            std::filesystem::path folder = environ.substr(start + 8, environ.find('\0', start + 8) - start - 8);
            // Only a parent folder with this prefix is taken, so that a TMPDIR inherited from
            // elsewhere never gets its parent removed. For /tmp/wandelcroft-chromium-ab/x it is
            // /tmp/wandelcroft-chromium-ab; the set keeps it once however many processes name it.
            if(folder.parent_path().filename().string().rfind("wandelcroft-chromium-", 0) == 0) {
                chromiumTemp.insert(folder.parent_path());
            }
        }
        kill(leftover, SIGKILL);
    }
    // A process still dying may still write there (Chromium's GPU process
    // its caches in the profile), and a folder filled meanwhile is not removed.
    auto anyAlive = [&leftovers]() { return std::any_of(leftovers.begin(), leftovers.end(), isRunning); };
    // At most 500 waits of 20 ms, about 10 s; then the removal is tried regardless.
    for(int wait = 0; wait < 500 && anyAlive(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for(const std::filesystem::path& folder : chromiumTemp) {
        removeFolder(folder);
    }
    removeFolder(dir_);
}

void HostProcess::sendSignal(int signal) {
    kill(pid_, signal);
}

// Polls every 20 ms, since waitpid has no time limit of its own. A limit of zero returns nothing
// without looking at the child.
std::optional<int> HostProcess::waitForExit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while(std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if(waitpid(pid_, &status, WNOHANG) == pid_) {
            // Set for an end by a signal too, although the result is then empty: the child is
            // reaped either way.
            exited_ = true;
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

bool HostProcess::running() {
    return !exited_ && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string HostProcess::output() const {
    return readFile(dir_ / "output");
}

std::vector<pid_t> HostProcess::processesInTempDir() const {
    return processesOf_(false);
}

std::vector<pid_t> HostProcess::processesOf_(bool withHost) const {
    // Every live process but the test: whether it names the folder, and its parent.
    struct Process {
        pid_t parent;
        bool namesTheFolder;
    };
    std::map<pid_t, Process> processes;
    for(const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // The digit check comes first so that std::stoi sees numbers only, not entries such as
        // "self" or "meminfo".
        if(name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) {
            continue;
        }
        std::string stat = readFile(entry.path() / "stat");
        // An empty stat means that the process ended between the listing and the read.
        if(stat.empty() || processtable::stateOf(stat) == 'Z') {
            continue;
        }
        processes[std::stoi(name)] = {processtable::parentOf(stat), readFile(entry.path() / "cmdline").find(tempDir_.string()) != std::string::npos};
    }
    std::set<pid_t> found;
    for(const auto& [pid, process] : processes) {
        if(process.namesTheFolder || (withHost && pid == pid_)) {
            found.insert(pid);
        }
    }
    // Their descendants, which need not name it.
    for(size_t before = 0; before != found.size();) {
        // Repeats until a pass adds nothing, because the map goes by pid and a child can have a
        // lower pid than its parent. With 900 found, 300 its child and 200 the child of 300, the
        // first pass adds 300, the second 200, and the third ends the loop.
        before = found.size();
        for(const auto& [pid, process] : processes) {
            if(found.count(process.parent)) {
                found.insert(pid);
            }
        }
    }
    return std::vector<pid_t>(found.begin(), found.end());
}

std::vector<std::filesystem::path> HostProcess::chromiumLogFiles_() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code, a missing temporary folder gives an empty list instead of an exception.
    for(const auto& folder : std::filesystem::directory_iterator(tempDir_, error)) {
        if(folder.path().filename().string().rfind("wandelcroft-engine-", 0) == 0) {
            files.push_back(folder.path() / "chromium.log.1");
            files.push_back(folder.path() / "chromium.log");
        }
    }
    return files;
}

uintmax_t HostProcess::chromiumLogBytes() const {
    uintmax_t bytes = 0;
    for(const std::filesystem::path& file : chromiumLogFiles_()) {
        std::error_code gone;
        uintmax_t size = std::filesystem::file_size(file, gone);
        // On failure file_size returns the largest uintmax_t, so a missing file has to be counted
        // as 0 explicitly.
        bytes += gone ? 0 : size;
    }
    return bytes;
}

std::string HostProcess::chromiumLog() const {
    std::string text;
    for(const std::filesystem::path& file : chromiumLogFiles_()) {
        // A file that does not exist adds nothing, as reading from the unopened stream ends at
        // once.
        std::ifstream in(file, std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

}
