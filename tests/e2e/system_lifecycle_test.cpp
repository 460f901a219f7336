// The host's Chromium over the host's life: a Chromium that dies is replaced
// (or, when it keeps dying, the host ends with an error), a stopped one holds
// up only its own windows until it counts as hung and is replaced, shutdown
// ends in time whatever is pending, and neither a killed host nor a failed
// start leaves Chromium or its folders behind.

#include "system_fixture.hpp"
#include "../process_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace e2e {
namespace {

const Colour SiteGreen = {0, 200, 0};

const char* const SitePage = "<!DOCTYPE html><html><head><title>Site</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";

// A connection to the host, or -1.
int connectToHost(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd, (sockaddr*)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a request and drops the connection without reading the answer.
void sendRequest(int port, const std::string& path) {
    int fd = connectToHost(port);
    if(fd >= 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        ssize_t ignored = write(fd, request.data(), request.size());
        (void)ignored;
        close(fd);
    }
}

// Whether the host answers a request within the time.
bool answers(int port, const std::string& path, std::chrono::seconds limit) {
    int fd = connectToHost(port);
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    bool answered = false;
    if(fd >= 0 && write(fd, request.data(), request.size()) == (ssize_t)request.size()) {
        pollfd answer = {fd, POLLIN, 0};
        char head[5] = {};
        answered = poll(&answer, 1, (int)std::chrono::milliseconds(limit).count()) == 1 && read(fd, head, 5) == 5 &&
                   std::string(head, 5) == "HTTP/";
    }
    if(fd >= 0) {
        close(fd);
    }
    return answered;
}

// Reads what arrives on the connection until it ends or the time is up:
// whether it ended, and what came.
bool readUntilEnd(int fd, std::chrono::seconds limit, std::string& received) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while(true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable = {fd, POLLIN, 0};
        if(left.count() <= 0 || poll(&readable, 1, (int)left.count()) != 1) {
            return false;
        }
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if(n <= 0) {
            return true;
        }
        received.append(buffer, (size_t)n);
    }
}

// What a process's descriptors refer to: "socket:[inode]", "pipe:[inode]", paths.
std::map<int, std::string> descriptorsOf(pid_t pid) {
    std::map<int, std::string> descriptors;
    std::error_code error;
    for(const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if(!error) {
            descriptors.emplace(std::stoi(entry.path().filename().string()), target.string());
        }
    }
    return descriptors;
}

class HostLifecycle : public SystemTest {
protected:
    // Listens on the host's port, so that the host cannot.
    void holdHostPort(int& holder) {
        holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(holder, (sockaddr*)&address, sizeof(address)), 0);
        ASSERT_EQ(listen(holder, 1), 0);
    }

    HostLifecycle() {
        site_.setPage("/", SitePage);
        std::string scratch = (std::filesystem::temp_directory_path() / "wandelcroft-lifecycle-XXXXXX").string();
        if(mkdtemp(scratch.data()) != nullptr) {
            scratch_ = scratch;
        }
    }
    ~HostLifecycle() override {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

    // The host's Chromium (its child on the DevTools pipe); 0 when none runs.
    pid_t chromiumPid() const { return processtable::childWith(host_->pid(), "--remote-debugging-pipe"); }

    // A new window of the host shows the site's page in the user's browser.
    bool newWindowShowsTheSite(Chromium& chromium) {
        BrowserPage page(chromium);
        page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
        return waitForPageColour(page, 100, 50, SiteGreen, SiteGreen) > 0;
    }

    bool leftNothing() const { return host_->processesInTempDir().empty() && std::filesystem::is_empty(host_->tempDir()); }
    // No process, and no folder but the host's and the plug-in's own ones.
    bool leftNothingOfTheEngine() const {
        if(!host_->processesInTempDir().empty()) {
            return false;
        }
        for(const auto& entry : std::filesystem::directory_iterator(host_->tempDir())) {
            std::string name = entry.path().filename().string();
            if(name.rfind("wandelcrofttmp_", 0) != 0 && name.rfind("ambertallowtmp_", 0) != 0) {
                return false;
            }
        }
        return true;
    }

    // The processes and folders left in the host's temporary folder, for failure messages.
    std::string leftovers() const {
        std::string ret = "Chromium or a folder was left behind:";
        for(pid_t pid : host_->processesInTempDir()) {
            ret += " process " + processtable::readProcFile("/proc/" + std::to_string(pid) + "/cmdline").substr(0, 80) + ";";
        }
        for(const auto& entry : std::filesystem::recursive_directory_iterator(host_->tempDir())) {
            ret += " " + entry.path().string();
        }
        return ret;
    }

    bool occurs(const std::string& text) const { return occurrences(text) > 0; }

    // The host's Chromium processes, the first started first.
    std::vector<pid_t> chromiumsInStartOrder() const {
        std::vector<pid_t> pids = processtable::childrenWith(host_->pid(), "--remote-debugging-pipe");
        auto startTime = [](pid_t pid) { return processtable::startTimeOf(processtable::readProcFile("/proc/" + std::to_string(pid) + "/stat")); };
        std::sort(pids.begin(), pids.end(), [&](pid_t a, pid_t b) { return startTime(a) < startTime(b); });
        return pids;
    }

    static bool stopped(pid_t pid) { return processtable::stateOf(processtable::readProcFile("/proc/" + std::to_string(pid) + "/stat")) == 'T'; }

    // Two windows of the site, in two Chromium processes: the first window in
    // the first process.
    void openTwoWindows(BrowserPage& first, BrowserPage& second) {
        for(BrowserPage* page : {&first, &second}) {
            page->call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
            ASSERT_GT(waitForPageColour(*page, 100, 50, SiteGreen, SiteGreen), 0);
        }
        ASSERT_EQ(chromiumsInStartOrder().size(), 2u);
    }

    // Sends the window shown in the page the mouse moves, as from a user
    // moving the mouse over it: a thousand in each image request (the most
    // that an address takes), the next once the host has answered. Whether
    // every request was answered.
    bool moveMouseOver(BrowserPage& page, int moves) {
        std::string prefix = page.evaluate("pathPrefix").toString();
        std::string mainIdx = page.evaluate("mainIdx").toString();
        std::string size = page.evaluate("viewSize().join('/')").toString();
        const int movesPerRequest = 1000;
        for(int sent = 0; sent < moves; sent += movesPerRequest) {
            // Indices past the page's own, so that the window takes every move.
            std::string path = prefix + "/image/" + mainIdx + "/" + std::to_string(1000000 + sent) + "/1/" + size + "/" +
                               std::to_string(1000000 + sent) + "/";
            for(int move = sent; move < std::min(moves, sent + movesPerRequest); ++move) {
                path += "MMO_" + std::to_string(100 + move % 300) + "_" + std::to_string(100 + move / 300) + "/";
            }
            if(!answers(port_, path, std::chrono::seconds(60))) {
                return false;
            }
        }
        return true;
    }

    // A folder of the test's own, outside the host's.
    std::filesystem::path scratch_;

    size_t occurrences(const std::string& text) const {
        std::string output = host_->output();
        size_t count = 0;
        for(size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
            ++count;
        }
        return count;
    }
};

TEST_F(HostLifecycle, KilledChromiumIsReplacedAndNewWindowsWorkAgain) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    {
        Chromium chromium;
        ASSERT_TRUE(newWindowShowsTheSite(chromium));
        pid_t killed = chromiumPid();
        ASSERT_NE(killed, 0);
        kill(killed, SIGKILL);
        EXPECT_TRUE(waitFor([&]() { return occurs("WARNING") && occurs("Chromium has ended"); })) << host_->output();
        EXPECT_TRUE(waitFor([&]() { return occurs("because the CEF browser is closing"); })) << host_->output();
        EXPECT_TRUE(waitFor([&]() { return !processtable::processExists(killed); })) << "the dead Chromium was not reaped";
        EXPECT_TRUE(newWindowShowsTheSite(chromium)) << host_->output();
    }
    host_->sendSignal(SIGTERM);
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(60)), std::optional<int>(0)) << host_->output();
    EXPECT_TRUE(waitFor([&]() { return leftNothing(); }, 30)) << leftovers();
}

TEST_F(HostLifecycle, StoppedChromiumHoldsUpOnlyItsOwnWindows) {
    // Not taken for hung during the test.
    ASSERT_NO_FATAL_FAILURE(startHost({}, {{"WANDELCROFT_CHROMIUM_PROCESSES", "2"}, {"WANDELCROFT_CHROMIUM_HUNG_SECONDS", "3600"}}));
    {
        Chromium chromium;
        BrowserPage first(chromium);
        BrowserPage second(chromium);
        ASSERT_NO_FATAL_FAILURE(openTwoWindows(first, second));
        pid_t stoppedPid = chromiumsInStartOrder().front();
        kill(stoppedPid, SIGSTOP);
        EXPECT_TRUE(moveMouseOver(first, 4000)) << "the host stopped answering; it said:\n" << host_->output();
        EXPECT_TRUE(waitFor([&]() { return occurs("dropping the input to its windows"); })) << host_->output();
        for(const char* path : {"/", "/clipboard/"}) {
            EXPECT_TRUE(answers(port_, path, std::chrono::seconds(60))) << path << " got no answer; the host said:\n" << host_->output();
        }
        EXPECT_TRUE(stopped(stoppedPid));
        kill(stoppedPid, SIGCONT);
    }
    host_->sendSignal(SIGTERM);
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(60)), std::optional<int>(0)) << host_->output();
}

TEST_F(HostLifecycle, StoppedChromiumIsEndedAsHungAndReplaced) {
    ASSERT_NO_FATAL_FAILURE(startHost({}, {{"WANDELCROFT_CHROMIUM_PROCESSES", "2"}, {"WANDELCROFT_CHROMIUM_HUNG_SECONDS", "10"}}));
    {
        Chromium chromium;
        BrowserPage first(chromium);
        BrowserPage second(chromium);
        ASSERT_NO_FATAL_FAILURE(openTwoWindows(first, second));
        std::vector<pid_t> pids = chromiumsInStartOrder();
        kill(pids.front(), SIGSTOP);
        EXPECT_TRUE(moveMouseOver(first, 1000)) << "the host stopped answering; it said:\n" << host_->output();
        EXPECT_TRUE(waitFor([&]() { return occurs("has not answered for 10 s; ending it"); })) << host_->output();
        EXPECT_TRUE(waitFor([&]() { return occurs("because the CEF browser is closing"); })) << host_->output();
        EXPECT_TRUE(waitFor([&]() { return !processtable::processExists(pids.front()); })) << "the hung Chromium was not reaped";
        EXPECT_TRUE(processtable::processExists(pids.back())) << "the other Chromium was ended too";
        EXPECT_TRUE(newWindowShowsTheSite(chromium)) << host_->output();
    }
    host_->sendSignal(SIGTERM);
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(60)), std::optional<int>(0)) << host_->output();
    EXPECT_TRUE(waitFor([&]() { return leftNothing(); }, 30)) << leftovers();
}

TEST_F(HostLifecycle, ChromiumThatCannotBeStartedAgainEndsTheHostWithAnError) {
    // Runs Chromium once; every later start ends at once.
    std::filesystem::path wrapper = scratch_ / "chromium";
    std::filesystem::path ranOnce = scratch_ / "ran-once";
    std::ofstream(wrapper) << "#!/bin/sh\n[ -e '" << ranOnce.string() << "' ] && exit 1\ntouch '" << ranOnce.string()
                           << "'\nexec /usr/lib/chromium/chromium \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

    ASSERT_NO_FATAL_FAILURE(startHost({}, {{"WANDELCROFT_CHROMIUM", wrapper.string()}}));
    ASSERT_TRUE(waitFor([&]() { return chromiumPid() != 0; }));
    kill(chromiumPid(), SIGKILL);
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(120)), std::optional<int>(1)) << host_->output();
    EXPECT_TRUE(occurs("ERROR @")) << host_->output();
    EXPECT_TRUE(occurs("Quitting CEF message loop")) << "the host did not shut down in order:\n" << host_->output();
    EXPECT_TRUE(waitFor([&]() { return leftNothing(); }, 30)) << leftovers();
}

TEST_F(HostLifecycle, WindowChurnThenSigtermEndsInTime) {
    ASSERT_NO_FATAL_FAILURE(startHost({"--window-limit=300"}));
    for(int window = 0; window < 50; ++window) {
        sendRequest(port_, "/");
    }
    host_->sendSignal(SIGTERM);
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(120)), std::optional<int>(0)) << host_->output();
    EXPECT_TRUE(waitFor([&]() { return leftNothing(); }, 30)) << leftovers();
}

TEST_F(HostLifecycle, WindowsWaitingForAHungChromiumDoNotHoldUpShutdown) {
    ASSERT_NO_FATAL_FAILURE(startHost({"--window-limit=300"}));
    ASSERT_TRUE(waitFor([&]() { return chromiumPid() != 0; }));
    kill(chromiumPid(), SIGSTOP);
    for(int window = 0; window < 20; ++window) {
        sendRequest(port_, "/");
    }
    ASSERT_TRUE(waitFor([&]() { return occurrences("New window requested by user") == 20; })) << host_->output();
    host_->sendSignal(SIGTERM);
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(60)), std::optional<int>(0)) << host_->output();
    EXPECT_TRUE(waitFor([&]() { return leftNothing(); }, 30)) << leftovers();
}

TEST_F(HostLifecycle, KilledHostLeavesNoChromiumRunning) {
    ASSERT_NO_FATAL_FAILURE(startHost({}, {{"WANDELCROFT_CHROMIUM_PROCESSES", "2"}}));
    std::vector<pid_t> chromiums;
    {
        // Two windows at once live in two Chromium processes.
        Chromium chromium;
        BrowserPage first(chromium);
        BrowserPage second(chromium);
        for(BrowserPage* page : {&first, &second}) {
            page->call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
            ASSERT_GT(waitForPageColour(*page, 100, 50, SiteGreen, SiteGreen), 0);
        }
        chromiums = processtable::childrenWith(host_->pid(), "--remote-debugging-pipe");
    }
    ASSERT_EQ(chromiums.size(), 2u);
    // Busy Chromium does not notice that the host has gone.
    for(pid_t chromium : chromiums) {
        kill(chromium, SIGSTOP);
    }
    host_->sendSignal(SIGKILL);
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(60)), std::nullopt) << "a killed host has no exit status";
    ASSERT_FALSE(host_->running());
    EXPECT_TRUE(waitFor([&]() { return host_->processesInTempDir().empty(); }, 30)) << "Chromium outlived the host";
    for(pid_t chromium : chromiums) {
        EXPECT_FALSE(processtable::processExists(chromium)) << chromium;
    }
}

TEST_F(HostLifecycle, StartOnAnAddressInUseEndsLeavingNothingBehind) {
    int holder = -1;
    ASSERT_NO_FATAL_FAILURE(holdHostPort(holder));

    launchHost();
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(120)), std::nullopt) << "the failed start ends by a signal";
    close(holder);
    ASSERT_FALSE(host_->running()) << host_->output();
    EXPECT_TRUE(occurs("Address already in use")) << host_->output();
    EXPECT_TRUE(waitFor([&]() { return leftNothing(); }, 30)) << leftovers();
}

// How the host ends in the case below.
enum class HostEnd { Terminated, Killed, StartedOnAnAddressInUse };

// What a Chromium killed at any moment leaves in its temporary folder (as one
// killed while starting leaves the folder of its socket) goes with it: a
// stand-in makes such a folder, notes where, and runs the real binary.
TEST_F(HostLifecycle, WhatChromiumLeavesInItsTemporaryFolderGoesWithItHoweverTheHostEnds) {
    std::filesystem::path noted = scratch_ / "chromium-tmpdir";
    for(const char* binary : {"/usr/lib/chromium/chromium-headless-shell", "/usr/lib/chromium/chromium"}) {
        for(HostEnd end : {HostEnd::Terminated, HostEnd::Killed, HostEnd::StartedOnAnAddressInUse}) {
            SCOPED_TRACE(std::string(binary) + ", ending " + std::to_string((int)end));
            std::filesystem::path wrapper = scratch_ / std::filesystem::path(binary).filename();
            std::ofstream(wrapper) << "#!/bin/sh\nmkdir \"$TMPDIR/.org.chromium.Chromium.left\"\necho \"$TMPDIR\" > '" << noted.string()
                                   << "'\nexec " << binary << " \"$@\"\n";
            std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
            std::filesystem::remove(noted);
            std::vector<std::pair<std::string, std::string>> environment = {{"WANDELCROFT_CHROMIUM", wrapper.string()},
                                                                             {"WANDELCROFT_CHROMIUM_PROCESSES", "1"}};
            int holder = -1;
            if(end == HostEnd::StartedOnAnAddressInUse) {
                ASSERT_NO_FATAL_FAILURE(holdHostPort(holder));
                launchHost({}, environment);
            } else {
                ASSERT_NO_FATAL_FAILURE(startHost({}, environment));
                ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(noted); }));
                host_->sendSignal(end == HostEnd::Terminated ? SIGTERM : SIGKILL);
            }
            host_->waitForExit(std::chrono::seconds(120));
            if(holder >= 0) {
                close(holder);
            }
            ASSERT_FALSE(host_->running()) << host_->output();
            // A killed host leaves its own folders, only the engine's and Chromium's go.
            EXPECT_TRUE(waitFor([&]() { return end == HostEnd::Killed ? leftNothingOfTheEngine() : leftNothing(); }, 30)) << leftovers();
            std::string chromiumTemp;
            std::getline(std::ifstream(noted), chromiumTemp);
            if(!chromiumTemp.empty()) {
                EXPECT_TRUE(waitFor([&]() { return !std::filesystem::exists(chromiumTemp); }, 30)) << chromiumTemp << " is left";
                // And the folder of every process's temporary folders.
                std::filesystem::path processesTemp = std::filesystem::path(chromiumTemp).parent_path();
                EXPECT_TRUE(waitFor([&]() { return !std::filesystem::exists(processesTemp); }, 30)) << processesTemp << " is left";
            }
        }
    }
}

TEST_F(HostLifecycle, ChromiumStartedAfterAConnectionHoldsNoneOfTheHostsDescriptors) {
    ASSERT_NO_FATAL_FAILURE(startHost({}, {{"WANDELCROFT_CHROMIUM_PROCESSES", "3"}}));
    // A keep-alive client that has taken its one answer.
    int client = connectToHost(port_);
    ASSERT_GE(client, 0);
    std::string request = "GET /clipboard/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(client, request.data(), request.size()), (ssize_t)request.size());
    pollfd answer = {client, POLLIN, 0};
    ASSERT_EQ(poll(&answer, 1, 60000), 1);

    // Three windows: the second and third start a Chromium process each.
    for(int window = 0; window < 3; ++window) {
        ASSERT_TRUE(answers(port_, "/", std::chrono::seconds(60)));
    }
    ASSERT_TRUE(waitFor([&]() { return chromiumsInStartOrder().size() == 3; }, 60));
    std::vector<pid_t> watchdogs = processtable::childrenWith(host_->pid(), "wandelcroft-watchdog");
    ASSERT_EQ(watchdogs.size(), 3u);

    // Nothing the host holds open (its connections and listening socket, its
    // files) is held by a child: its own pipes and standard descriptors only.
    std::set<std::string> hostsOwn;
    for(const auto& [descriptor, target] : descriptorsOf(host_->pid())) {
        if(target.rfind("socket:", 0) == 0 || target.rfind(host_->tempDir().string(), 0) == 0) {
            hostsOwn.insert(target);
        }
    }
    ASSERT_FALSE(hostsOwn.empty());
    for(pid_t child : chromiumsInStartOrder()) {
        for(const auto& [descriptor, target] : descriptorsOf(child)) {
            EXPECT_EQ(hostsOwn.count(target), 0u) << "Chromium " << child << " holds the host's " << target << " as " << descriptor;
        }
    }
    for(pid_t watchdog : watchdogs) {
        std::set<int> descriptors;
        for(const auto& [descriptor, target] : descriptorsOf(watchdog)) {
            descriptors.insert(descriptor);
        }
        EXPECT_EQ(descriptors, (std::set<int>{0, 1, 2})) << "watchdog " << watchdog;
    }

    // The server ends the idle connection after its 15 s, and the client sees that end.
    std::string received;
    EXPECT_TRUE(readUntilEnd(client, std::chrono::seconds(40), received)) << "the idle keep-alive connection never ended";
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received.substr(0, 100);
    close(client);
}

}
}
