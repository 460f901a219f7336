// The host's Chromium over the host's life: a Chromium that dies is replaced
// (or, when it keeps dying, the host ends with an error), shutdown ends in
// time whatever is pending, and neither a killed host nor a failed start
// leaves Chromium or its folders behind.

#include "system_fixture.hpp"
#include "../process_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace e2e {
namespace {

const Colour SiteGreen = {0, 200, 0};

const char* const SitePage = "<!DOCTYPE html><html><head><title>Site</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";

// Sends a request and drops the connection without reading the answer.
void sendRequest(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd, (sockaddr*)&address, sizeof(address)) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        ssize_t ignored = write(fd, request.data(), request.size());
        (void)ignored;
    }
    close(fd);
}

class HostLifecycle : public SystemTest {
protected:
    HostLifecycle() {
        site_.setPage("/", SitePage);
        char scratch[] = "/tmp/wandelcroft-lifecycle-XXXXXX";
        if(mkdtemp(scratch) != nullptr) {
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
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, (sockaddr*)&address, sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    launchHost();
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(120)), std::nullopt) << "the failed start ends by a signal";
    close(holder);
    ASSERT_FALSE(host_->running()) << host_->output();
    EXPECT_TRUE(occurs("Address already in use")) << host_->output();
    EXPECT_TRUE(waitFor([&]() { return leftNothing(); }, 30)) << leftovers();
}

}
}
