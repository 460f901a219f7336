// Chromium or a page dying under live browsers: every browser still gets its
// OnBeforeClose, the engine starts Chromium again (or gives up when it keeps
// dying), and closing never waits on a Chromium that does not answer.

#include "engine_test_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "browsers/browser_engine.hpp"
#include "../process_table.hpp"

namespace enginetest {
namespace {

// One Chromium process, which the tests kill, stop and count; the next
// test starts the engine anew.
class EngineCrash : public EngineTest {
protected:
    void SetUp() override {
        EnvironmentSetting oneProcess("WANDELCROFT_CHROMIUM_PROCESSES", "1");
        restartEngine();
    }
    void TearDown() override { CefShutdown(); }
};

// The engine's Chromium: this process's child that speaks over the pipe; 0 when none runs.
pid_t chromiumPid() {
    return processtable::childWith(getpid(), "--remote-debugging-pipe");
}

// Chromium's page targets, asked for once.
size_t pageTargets() {
    size_t count = 0;
    bool answered = false;
    engine::BrowserEngine::current()->chromiums().front()->client().send("Target.getTargets", engine::Json::object(), "",
                                                    [&](const engine::Json& result, const std::string&) {
        for(const engine::Json& target : result.value("targetInfos", engine::Json::array())) {
            count += target.value("type", "") == "page" ? 1 : 0;
        }
        answered = true;
    });
    EXPECT_TRUE(runUntil([&]() { return answered; })) << "Chromium never listed its targets";
    return count;
}

// Waits (generously) until Chromium has that many page targets.
bool reachesPageTargets(size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while(pageTargets() != expected) {
        if(std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        EXPECT_TRUE(runUntil([]() { return true; }));
    }
    return true;
}

// Stops Chromium's browser process for the guard's life.
class ChromiumStopped {
public:
    ChromiumStopped() : pid_(chromiumPid()) { kill(pid_, SIGSTOP); }
    ~ChromiumStopped() { kill(pid_, SIGCONT); }

private:
    pid_t pid_;
};

// As in a desktop browser, a crashed page's window stays with an error until
// its page is loaded again; the other browsers do not notice, and still draw.
TEST_F(EngineCrash, CrashedPageShowsAnErrorUntilLoadedAgainAndLeavesTheOthers) {
    server_.setPage("/a", "<html><head><title>a</title></head></html>");
    server_.setPage("/b", "<html><head><title>b</title></head><body style='background:#0f0'></body></html>");
    CefRefPtr<RecordingClient> crashing = new RecordingClient(320, 200);
    CefRefPtr<RecordingClient> other = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(crashing, server_.url("/a")));
    ASSERT_TRUE(openBrowser(other, server_.url("/a")));
    ASSERT_TRUE(runUntil([&]() { return crashing->title() == "a" && other->title() == "a"; }));

    crashing->browser()->GetMainFrame()->LoadURL("chrome://crash");
    const std::string crashed = "the page crashed; reload it to open it again";
    ASSERT_TRUE(runUntil([&]() {
        const std::vector<std::string>& texts = crashing->errorTexts();
        return std::find(texts.begin(), texts.end(), crashed) != texts.end();
    })) << describe(crashing);
    EXPECT_FALSE(crashing->closed());
    crashing->browser()->GetMainFrame()->LoadURL(server_.url("/b"));
    EXPECT_TRUE(runUntil([&]() { return crashing->title() == "b"; })) << describe(crashing);
    EXPECT_FALSE(crashing->closed());
    EXPECT_FALSE(other->closed());
    int otherPaints = other->paints();
    other->browser()->GetMainFrame()->LoadURL(server_.url("/b"));
    EXPECT_TRUE(runUntil([&]() { return other->title() == "b" && other->paints() > otherPaints; })) << describe(other);
    closeBrowser(crashing);
    closeBrowser(other);
}

TEST_F(EngineCrash, KilledChromiumClosesEveryBrowserIsReapedAndStartedAgain) {
    server_.setPage("/a", "<html><head><title>a</title></head></html>");
    CefRefPtr<RecordingClient> first = new RecordingClient(320, 200);
    CefRefPtr<RecordingClient> second = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(first, server_.url("/a")));
    ASSERT_TRUE(openBrowser(second, server_.url("/a")));
    ASSERT_TRUE(runUntil([&]() { return first->title() == "a" && second->title() == "a"; }));

    pid_t killed = chromiumPid();
    ASSERT_NE(killed, 0);
    kill(killed, SIGKILL);
    ASSERT_TRUE(runUntil([&]() { return first->closed() && second->closed(); }));
    EXPECT_EQ(first->count("OnBeforeClose"), 1u);
    EXPECT_EQ(second->count("OnBeforeClose"), 1u);

    // Reaped (no zombie left), and a new browser works again.
    EXPECT_TRUE(runUntil([&]() { return !processtable::processExists(killed); })) << "Chromium was not reaped";
    EXPECT_TRUE(runUntil([&]() { return !engine::BrowserEngine::current()->ended(); }));
    CefRefPtr<RecordingClient> late = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(late, server_.url("/a")));
    EXPECT_TRUE(runUntil([&]() { return late->title() == "a"; })) << describe(late);
    EXPECT_EQ(cef_chromiumWandelcroftEngineFailed(), 0);
    closeBrowser(late);
}

// The TMPDIR that a process was started with.
std::filesystem::path temporaryFolderOf(pid_t pid) {
    std::string environment = processtable::readProcFile("/proc/" + std::to_string(pid) + "/environ");
    size_t start = environment.find(std::string("\0TMPDIR=", 8));
    if(start == std::string::npos) {
        return {};
    }
    start += 8;
    return environment.substr(start, environment.find('\0', start) - start);
}

// Kills Chromium and waits until it runs again: its new process id.
pid_t killAndWaitForRestart(pid_t killed) {
    kill(killed, SIGKILL);
    pid_t next = 0;
    EXPECT_TRUE(runUntil([&]() {
        next = chromiumPid();
        return next != 0 && next != killed && !engine::BrowserEngine::current()->ended();
    })) << "Chromium was not started again";
    return next;
}

TEST_F(EngineCrash, EachStartHasATemporaryFolderOfItsOwnAndAnEndedStartsIsRemoved) {
    server_.setPage("/a", "<html><head><title>a</title></head></html>");
    pid_t first = chromiumPid();
    ASSERT_NE(first, 0);
    std::filesystem::path firstFolder = temporaryFolderOf(first);
    ASSERT_FALSE(firstFolder.empty());
    ASSERT_TRUE(std::filesystem::is_directory(firstFolder));

    pid_t second = killAndWaitForRestart(first);
    std::filesystem::path secondFolder = temporaryFolderOf(second);
    EXPECT_NE(secondFolder, firstFolder);
    EXPECT_TRUE(std::filesystem::is_directory(secondFolder));
    EXPECT_FALSE(std::filesystem::exists(firstFolder));

    // A folder left at an earlier start's name, as by a process that
    // escaped its group, keeps no later start from working.
    std::filesystem::create_directories(firstFolder / "left");
    std::shared_ptr<void> removeLeft(nullptr, [firstFolder](void*) { std::filesystem::remove_all(firstFolder); });
    killAndWaitForRestart(second);
    EXPECT_FALSE(std::filesystem::exists(secondFolder));
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/a")));
    EXPECT_TRUE(runUntil([&]() { return client->title() == "a"; })) << describe(client);
    EXPECT_EQ(cef_chromiumWandelcroftEngineFailed(), 0);
    closeBrowser(client);
}

TEST_F(EngineCrash, ChromiumThatKeepsDyingIsGivenUp) {
    // A Chromium that runs once; every later start ends at once.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("engine-crash-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::shared_ptr<void> removeDir(nullptr, [dir](void*) { std::filesystem::remove_all(dir); });
    std::filesystem::path wrapper = dir / "chromium";
    std::filesystem::path ranOnce = dir / "ran-once";
    const char* real = getenv("WANDELCROFT_CHROMIUM");
    std::ofstream(wrapper) << "#!/bin/sh\n[ -e '" << ranOnce.string() << "' ] && exit 1\ntouch '" << ranOnce.string() << "'\nexec '"
                           << (real != nullptr && *real != '\0' ? real : "/usr/lib/chromium/chromium") << "' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    {
        EnvironmentSetting binary("WANDELCROFT_CHROMIUM", wrapper.string());
        EnvironmentSetting oneProcess("WANDELCROFT_CHROMIUM_PROCESSES", "1");
        restartEngine();
    }
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/a")));

    kill(chromiumPid(), SIGKILL);
    EXPECT_TRUE(runUntil([&]() { return cef_chromiumWandelcroftEngineFailed() == 1; }));
    EXPECT_TRUE(client->closed());
    EXPECT_EQ(chromiumPid(), 0);
    CefRefPtr<RecordingClient> late = new RecordingClient(320, 200);
    EXPECT_FALSE(CefBrowserHost::CreateBrowser(CefWindowInfo(), late, server_.url("/a"), CefBrowserSettings(), nullptr, nullptr));
    CefShutdown();
}

TEST_F(EngineCrash, BrowserClosedBeforeItsPageExistsEndsWithoutWaitingForChromium) {
    size_t pagesBefore = pageTargets();
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    {
        ChromiumStopped stopped;
        ASSERT_TRUE(CefBrowserHost::CreateBrowser(CefWindowInfo(), client, server_.url("/a"), CefBrowserSettings(), nullptr, nullptr));
        ASSERT_TRUE(runUntil([&]() { return client->browser() != nullptr; }));
        client->browser()->GetHost()->CloseBrowser(true);
        ASSERT_TRUE(runUntil([&]() { return client->closed(); })) << describe(client);
    }
    EXPECT_EQ(client->log(), (std::vector<std::string>{"OnAfterCreated", "OnBeforeClose"}));
    // Its page is closed once Chromium gets to it.
    EXPECT_TRUE(reachesPageTargets(pagesBefore));
}

TEST_F(EngineCrash, OpenBrowserClosesWithoutWaitingForAHungChromium) {
    server_.setPage("/a", "<html><head><title>a</title></head></html>");
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/a")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "a"; }));
    size_t pagesOpen = pageTargets();
    {
        ChromiumStopped stopped;
        client->browser()->GetHost()->CloseBrowser(true);
        ASSERT_TRUE(runUntil([&]() { return client->closed(); })) << describe(client);
    }
    EXPECT_EQ(client->count("OnBeforeClose"), 1u);
    EXPECT_TRUE(reachesPageTargets(pagesOpen - 1));
}

}
}
