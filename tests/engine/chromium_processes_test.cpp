// Browsers spread over several Chromium processes: new browsers go to the
// process with the fewest, popups stay with their opener, a process that dies
// takes only its own browsers, processes left without browsers end but one
// and start again when needed, a profile folder keeps to one process,
// browsers asked for all at once while the processes start all show their
// pages and stay open, no more start at once than may (a process starts
// until its first picture, for a while at most), a stopped process is ended
// as hung but a silent one that works is given longer, and shutdown ends
// every process.

#include "engine_test_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "browsers/browser.hpp"
#include "browsers/browser_engine.hpp"
#include "../process_table.hpp"
#include "platform.hpp"

namespace enginetest {
namespace {

const char* const ProcessesVariable = "WANDELCROFT_CHROMIUM_PROCESSES";
const char* const IdleVariable = "WANDELCROFT_CHROMIUM_IDLE_SECONDS";

const char* const GreenPage = "<html><head><title>green</title></head><body style='background:#00ff00'></body></html>";
// Green below a strip that changes colour every animation frame.
const char* const AnimatingGreenPage =
    "<html><head><title>green</title></head><body style='background:#00ff00'>"
    "<div id='strip' style='position:absolute;left:0;top:0;width:320px;height:20px'></div><script>"
    "let hue = 0;"
    "const step = () => { hue = (hue + 7) % 360; document.getElementById('strip').style.background = 'hsl(' + hue + ',80%,50%)'; requestAnimationFrame(step); };"
    "requestAnimationFrame(step);"
    "</script></body></html>";
const char* const BluePage = "<html><head><title>blue</title></head><body style='background:#0000ff'></body></html>";

// The engine's Chromium browser processes: its children that speak over the pipe.
std::vector<pid_t> chromiumPids() {
    std::vector<pid_t> pids = processtable::childrenWith(getpid(), "--remote-debugging-pipe");
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The Chromium process that the client's browser lives in.
pid_t pidOf(CefRefPtr<RecordingClient> client) {
    return chromiumPidOf(client->browser());
}

// How many Chromium processes may start at once on this machine.
size_t startsAtOnce() {
    return (size_t)engine::chromiumStartsAtOnce(std::thread::hardware_concurrency());
}

bool showsGreen(CefRefPtr<RecordingClient> client) {
    Pixel pixel = client->pixel(100, 100);
    return pixel.g > 200 && pixel.r < 50 && pixel.b < 50;
}

bool showsBlue(CefRefPtr<RecordingClient> client) {
    Pixel pixel = client->pixel(100, 100);
    return pixel.b > 200 && pixel.r < 50 && pixel.g < 50;
}

// The engine started anew with the number of Chromium processes that the
// variable gives (unset: the default); the next test starts it anew again.
class EngineProcesses : public OwnEngineTest {
protected:
    void startWith(const std::string& processes, const std::string& cachePath = "", const std::string& idleSeconds = "") {
        EnvironmentSetting setting(ProcessesVariable, processes);
        EnvironmentSetting idle(IdleVariable, idleSeconds);
        restartEngine(cachePath);
    }

    // A browser showing the green page, once it has painted it.
    CefRefPtr<RecordingClient> openGreen() {
        server_.setPage("/green", GreenPage);
        CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
        clients_.push_back(client);
        EXPECT_TRUE(openBrowser(client, server_.url("/green")));
        EXPECT_TRUE(runUntil([&]() { return showsGreen(client); })) << describe(client);
        return client;
    }

    // Two browsers, each in a process of its own: the first one's process
    // is stopped until the guard goes.
    std::shared_ptr<void> stopFirstOfTwo(CefRefPtr<RecordingClient>& stopped, CefRefPtr<RecordingClient>& other) {
        stopped = openGreen();
        other = openGreen();
        pid_t stoppedPid = pidOf(stopped);
        EXPECT_NE(pidOf(other), stoppedPid);
        kill(stoppedPid, SIGSTOP);
        return std::shared_ptr<void>(nullptr, [stoppedPid](void*) { kill(stoppedPid, SIGCONT); });
    }
};

TEST_F(EngineProcesses, BrowsersInARowLandOnDifferentProcesses) {
    startWith("3");
    std::set<pid_t> used;
    for(int browser = 0; browser < 3; ++browser) {
        used.insert(pidOf(openGreen()));
    }
    EXPECT_EQ(used.size(), 3u);
    EXPECT_EQ(used.count(0), 0u);
    EXPECT_EQ(chromiumPids(), std::vector<pid_t>(used.begin(), used.end()));

    // A fourth shares a process; no fourth process starts.
    EXPECT_EQ(used.count(pidOf(openGreen())), 1u);
    EXPECT_EQ(chromiumPids().size(), 3u);
}

TEST_F(EngineProcesses, BrowsersCreatedAtOnceWhileProcessesStartAllShowTheirPagesAndStayOpen) {
    startWith("3");
    server_.setPage("/green", AnimatingGreenPage);
    for(int browser = 0; browser < 30; ++browser) {
        clients_.push_back(new RecordingClient(320, 200));
        ASSERT_TRUE(startBrowser(clients_.back(), server_.url("/green")));
    }
    // The headless shell still leaves a page undrawn now and then under load
    // (engine/README.md): the browser opens it again, as often as it may
    // (MaxReopens in browser.cpp), each time after the page has shown nothing
    // for a while, and then it shows.
    const int MostReopens = 2;
    for(const CefRefPtr<RecordingClient>& client : clients_) {
        EXPECT_TRUE(runUntil([&]() { return showsGreen(client); }, 120)) << describe(client);
        EXPECT_FALSE(client->closed()) << describe(client);
        auto* browser = static_cast<engine::Browser*>(client->browser().get());
        ASSERT_NE(browser, nullptr) << describe(client);
        EXPECT_LE(browser->pagesOpenedAgain(), MostReopens) << describe(client);
    }
    // The first process runs before; the others start at once, as many as may.
    EXPECT_EQ(chromiumPids().size(), std::min<size_t>(3, 1 + startsAtOnce()));
}

// Browsers asked for at once start no more processes than may start at once
// and join those (thirty processes started at once held another window's
// frames for 12 s); a process counts as starting until a browser of it has
// shown a picture, so a browser asked for once they all show theirs has a
// process of its own.
TEST_F(EngineProcesses, BrowsersAskedForAtOnceStartAsManyProcessesAsMayStartAtOnce) {
    startWith("16");
    server_.setPage("/green", GreenPage);
    const size_t browsers = 12;
    for(size_t browser = 0; browser < browsers; ++browser) {
        clients_.push_back(new RecordingClient(320, 200));
        ASSERT_TRUE(startBrowser(clients_.back(), server_.url("/green")));
    }
    for(const CefRefPtr<RecordingClient>& client : clients_) {
        ASSERT_TRUE(runUntil([&]() { return showsGreen(client); })) << describe(client);
    }
    std::vector<pid_t> burst = chromiumPids();
    // The first process, which ran before them, is one of those starting.
    EXPECT_EQ(burst.size(), std::min(browsers, startsAtOnce()));

    pid_t later = pidOf(openGreen());
    EXPECT_EQ(std::count(burst.begin(), burst.end(), later), 0);
    EXPECT_EQ(chromiumPids().size(), burst.size() + 1);
}

// Under load a process answers its first command seconds before its first
// picture: a process whose pages have loaded but not drawn still counts as
// starting, but only for a while, so that pages that never draw hold no
// start for good.
TEST_F(EngineProcesses, ProcessCountsAsStartingUntilItsFirstPictureForAWhileAtMost) {
    const size_t starts = startsAtOnce();
    if(starts + 2 > 14) {
        GTEST_SKIP() << "more processes than the test's windows are meant for";
    }
    EnvironmentSetting binary("WANDELCROFT_CHROMIUM", UNDRAWN_PAGE_SHELL);
    EnvironmentSetting undrawn("UNDRAWN_PAGES", "all");
    startWith(std::to_string(starts + 2));
    server_.setPage("/green", GreenPage);
    for(size_t browser = 0; browser < starts; ++browser) {
        clients_.push_back(new RecordingClient(320, 200));
        ASSERT_TRUE(startBrowser(clients_.back(), server_.url("/green")));
    }
    auto asked = std::chrono::steady_clock::now();
    // Each has answered: its page has loaded, drawing nothing.
    for(const CefRefPtr<RecordingClient>& client : clients_) {
        ASSERT_TRUE(runUntil([&]() { return client->title() == "green"; }, 120)) << describe(client);
        EXPECT_EQ(client->paints(), 0) << describe(client);
    }
    std::vector<pid_t> started = chromiumPids();
    ASSERT_EQ(started.size(), starts);

    // They still start: the next browser joins one of them.
    CefRefPtr<RecordingClient> joining = new RecordingClient(320, 200);
    clients_.push_back(joining);
    ASSERT_TRUE(openBrowser(joining, server_.url("/green")));
    EXPECT_EQ(std::count(started.begin(), started.end(), pidOf(joining)), 1);
    EXPECT_EQ(chromiumPids(), started);

    // Once they have started for the longest time, the next has a process of its own.
    auto until = asked + engine::ChromiumInstance::LongestStart + std::chrono::seconds(1);
    ASSERT_TRUE(runUntil([&]() { return std::chrono::steady_clock::now() > until; }, 120));
    CefRefPtr<RecordingClient> late = new RecordingClient(320, 200);
    clients_.push_back(late);
    ASSERT_TRUE(openBrowser(late, server_.url("/green")));
    EXPECT_EQ(std::count(started.begin(), started.end(), pidOf(late)), 0);
    EXPECT_EQ(chromiumPids().size(), starts + 1);
}

TEST_F(EngineProcesses, NewBrowserGoesToTheProcessWithTheFewest) {
    startWith("2");
    CefRefPtr<RecordingClient> first = openGreen();
    CefRefPtr<RecordingClient> second = openGreen();
    CefRefPtr<RecordingClient> third = openGreen();
    pid_t secondPid = pidOf(second);
    ASSERT_NE(secondPid, pidOf(first));
    ASSERT_EQ(pidOf(third), pidOf(first));
    // The second's process has none left, the first's two.
    closeBrowser(second);
    EXPECT_EQ(pidOf(openGreen()), secondPid);
    EXPECT_EQ(pidOf(openGreen()), secondPid);
    EXPECT_EQ(chromiumPids().size(), 2u);
}

TEST_F(EngineProcesses, ProcessesLeftWithoutBrowsersEndButOneAndStartAgainForNewBrowsers) {
    startWith("3", "", "1");
    std::vector<CefRefPtr<RecordingClient>> first = {openGreen(), openGreen(), openGreen()};
    ASSERT_EQ(chromiumPids().size(), 3u);
    for(const CefRefPtr<RecordingClient>& client : first) {
        closeBrowser(client);
    }
    ASSERT_TRUE(runUntil([&]() { return chromiumPids().size() == 1; })) << chromiumPids().size() << " Chromium processes run";

    // The one kept takes the next browser; the others start again after it.
    pid_t kept = chromiumPids().front();
    EXPECT_EQ(pidOf(openGreen()), kept);
    std::set<pid_t> used = {kept, pidOf(openGreen()), pidOf(openGreen())};
    EXPECT_EQ(used.size(), 3u);
    EXPECT_EQ(chromiumPids(), std::vector<pid_t>(used.begin(), used.end()));
    EXPECT_EQ(cef_chromiumWandelcroftEngineFailed(), 0);
}

TEST_F(EngineProcesses, VariableOfOneKeepsEveryBrowserInOneProcess) {
    startWith("1");
    pid_t first = pidOf(openGreen());
    EXPECT_EQ(pidOf(openGreen()), first);
    EXPECT_EQ(pidOf(openGreen()), first);
    EXPECT_EQ(chromiumPids(), std::vector<pid_t>{first});
}

TEST(EngineProcessCount, VariableGivesTheCountAndAnythingElseTheDefault) {
    const int defaultCount = engine::defaultChromiumProcesses(std::thread::hardware_concurrency(), platform::physicalMemory(), true);
    const struct {
        const char* value;
        int count;
    } cases[] = {
        {"", defaultCount}, {"1", 1}, {"3", 3}, {"64", 64}, {"0", defaultCount}, {"-2", defaultCount}, {"two", defaultCount},
        {"3x", defaultCount}, {" 3", defaultCount}, {"65", defaultCount}, {"99999999999", defaultCount},
    };
    for(const auto& entry : cases) {
        SCOPED_TRACE(entry.value);
        EnvironmentSetting setting(ProcessesVariable, entry.value);
        EXPECT_EQ(engine::chromiumProcessCount(true), entry.count);
    }
    EnvironmentSetting unset(ProcessesVariable, "");
    EXPECT_EQ(engine::chromiumProcessCount(false), 1);
}

TEST(EngineProcessCount, DefaultGivesAProcessForEach512MiBOrEveryThreadButTwoWhenFramesArePulled) {
    const uintmax_t MiB = uintmax_t(1) << 20;
    const struct {
        unsigned threads;
        std::optional<uintmax_t> memory;
        int pulled;
    } cases[] = {
        {0, std::nullopt, 1}, {1, std::nullopt, 1}, {2, std::nullopt, 1}, {3, 0, 1}, {4, std::nullopt, 2}, {8, std::nullopt, 6},
        {66, std::nullopt, 64}, {1000, std::nullopt, 64},
        {2, 511 * MiB, 1}, {2, 512 * MiB, 1}, {2, 1024 * MiB, 2}, {2, 1535 * MiB, 2}, {2, 24 * 1024 * MiB, 48},
        {8, 2048 * MiB, 6}, {8, 4096 * MiB, 8}, {8, 64 * 1024 * MiB, 64}, {8, UINTMAX_MAX, 64},
    };
    for(const auto& entry : cases) {
        SCOPED_TRACE(std::to_string(entry.threads) + " threads, " + (entry.memory ? std::to_string(*entry.memory / MiB) + " MiB" : "memory unknown"));
        EXPECT_EQ(engine::defaultChromiumProcesses(entry.threads, entry.memory, true), entry.pulled);
        EXPECT_EQ(engine::defaultChromiumProcesses(entry.threads, entry.memory, false), 1);
    }
}

TEST_F(EngineProcesses, ProfileFolderKeepsEveryBrowserInOneProcess) {
    std::filesystem::path profile = std::filesystem::temp_directory_path() / ("engine-profile-" + std::to_string(getpid()));
    // Chromium writes its profile until it ends: the engine ends first.
    std::shared_ptr<void> removeProfile(nullptr, [this, profile](void*) {
        OwnEngineTest::TearDown();
        std::filesystem::remove_all(profile);
    });
    startWith("3", profile.string());
    pid_t first = pidOf(openGreen());
    EXPECT_EQ(pidOf(openGreen()), first);
    EXPECT_EQ(chromiumPids(), std::vector<pid_t>{first});
    EXPECT_TRUE(std::filesystem::exists(profile / "Default"));
}

TEST_F(EngineProcesses, KilledProcessClosesOnlyItsBrowsers) {
    startWith("2");
    CefRefPtr<RecordingClient> killed = openGreen();
    CefRefPtr<RecordingClient> other = openGreen();
    CefRefPtr<RecordingClient> killedToo = openGreen();
    pid_t killedPid = pidOf(killed);
    ASSERT_EQ(pidOf(killedToo), killedPid);
    ASSERT_NE(pidOf(other), killedPid);

    kill(killedPid, SIGKILL);
    ASSERT_TRUE(runUntil([&]() { return killed->closed() && killedToo->closed(); }));
    EXPECT_EQ(killed->count("OnBeforeClose"), 1u);
    EXPECT_FALSE(other->closed());
    EXPECT_TRUE(runUntil([&]() { return !processtable::processExists(killedPid); })) << "the dead Chromium was not reaped";

    // The other process's browser still loads and paints.
    server_.setPage("/blue", BluePage);
    other->browser()->GetMainFrame()->LoadURL(server_.url("/blue"));
    EXPECT_TRUE(runUntil([&]() { return other->title() == "blue" && showsBlue(other); })) << describe(other);
    EXPECT_EQ(cef_chromiumWandelcroftEngineFailed(), 0);

    // The dead process is started again and takes the next browser.
    EXPECT_TRUE(runUntil([&]() { return engine::BrowserEngine::current()->chromiums().front()->pid() != 0 &&
                                        engine::BrowserEngine::current()->chromiums().back()->pid() != 0; }));
    CefRefPtr<RecordingClient> late = openGreen();
    EXPECT_NE(pidOf(late), pidOf(other));
    EXPECT_EQ(chromiumPids().size(), 2u);
}

// A stopped process owes its answers for good: a new browser there would stay
// blank until the process counts as hung (here longer than the test).
TEST_F(EngineProcesses, NewBrowserAvoidsAProcessThatHasStoppedAnswering) {
    EnvironmentSetting hung("WANDELCROFT_CHROMIUM_HUNG_SECONDS", "300");
    startWith("2");
    CefRefPtr<RecordingClient> stopped;
    CefRefPtr<RecordingClient> other;
    // Each has one browser: the first process would take the next.
    std::shared_ptr<void> resume = stopFirstOfTwo(stopped, other);
    // Longer than a process may owe an answer and still take new browsers.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    ASSERT_TRUE(runUntil([&]() { return std::chrono::steady_clock::now() > until; }));

    CefRefPtr<RecordingClient> late = openGreen();
    EXPECT_EQ(pidOf(late), pidOf(other));
}

// A stopped process uses no processor time while it owes its answer: it is
// ended as hung, and only its own browsers close.
TEST_F(EngineProcesses, StoppedProcessIsEndedAsHung) {
    EnvironmentSetting hung("WANDELCROFT_CHROMIUM_HUNG_SECONDS", "3");
    startWith("2");
    CefRefPtr<RecordingClient> stopped;
    CefRefPtr<RecordingClient> other;
    std::shared_ptr<void> resume = stopFirstOfTwo(stopped, other);
    pid_t stoppedPid = pidOf(stopped);
    // Owed for good.
    std::shared_ptr<engine::ChromiumInstance> chromium = static_cast<engine::Browser*>(stopped->browser().get())->chromium();
    ASSERT_TRUE(chromium);
    chromium->client().send("Browser.getVersion", engine::Json::object(), "", [](const engine::Json&, const std::string&) {});

    EXPECT_TRUE(runUntil([&]() { return stopped->closed(); }, 120)) << describe(stopped);
    EXPECT_TRUE(runUntil([&]() { return !processtable::processExists(stoppedPid); })) << "the hung Chromium was not reaped";
    EXPECT_FALSE(other->closed());
}

// A process silent for the hung time is hung unless its browser process has
// worked meanwhile (a busy main thread, a start under heavy load: seen at
// load 46 to 89): then it is slow, and given ten times as long.
TEST(EngineSilentChromium, SilentProcessIsHungUnlessItWorksAndThenOnlyAfterTenTimesTheHungTime) {
    using namespace std::chrono_literals;
    using engine::Silence;
    const std::chrono::steady_clock::duration hungAfter = 30s;
    const struct {
        std::chrono::steady_clock::duration silent;
        std::optional<std::chrono::steady_clock::duration> worked;
        std::chrono::steady_clock::duration watched;
        Silence verdict;
    } cases[] = {
        {0s, std::nullopt, 0s, Silence::Waits},
        {29s, 0s, 29s, Silence::Waits},
        {29s, std::nullopt, 0s, Silence::Waits},
        // Stopped, deadlocked: next to no processor time.
        {30s, 0s, 30s, Silence::Hung},
        {30s, 100ms, 29s, Silence::Hung},
        {45s, 599ms, 30s, Silence::Hung},
        // A fiftieth of a core and more.
        {30s, 600ms, 30s, Silence::Works},
        {31s, 3s, 30s, Silence::Works},
        {60s, 30s, 30s, Silence::Works},
        {299s, 30s, 30s, Silence::Works},
        // Slow for too long.
        {300s, 30s, 30s, Silence::Hung},
        {1000s, 30s, 30s, Silence::Hung},
        // Its processor time unknown, or not watched yet.
        {30s, std::nullopt, 30s, Silence::Hung},
        {30s, 1s, 0s, Silence::Hung},
    };
    for(const auto& entry : cases) {
        SCOPED_TRACE(std::to_string(std::chrono::duration<double>(entry.silent).count()) + " s silent, " +
                     (entry.worked ? std::to_string(std::chrono::duration<double>(*entry.worked).count()) : std::string("unknown")) +
                     " s worked over " + std::to_string(std::chrono::duration<double>(entry.watched).count()) + " s");
        EXPECT_EQ(engine::judgeSilence(entry.silent, entry.worked, entry.watched, hungAfter), entry.verdict);
    }
}

TEST_F(EngineProcesses, PopupOpensInItsOpenersProcess) {
    startWith("2");
    server_.setPage("/opener", R"(<html><head><title>loading</title></head>
<body style="margin:0"><div id="open" style="width:300px;height:200px"></div>
<script>
document.getElementById('open').addEventListener('click', () => { window.open('/green', 'popup', 'width=300,height=200'); });
requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'opener'; }));
</script></body></html>)");
    CefRefPtr<RecordingClient> first = openGreen();
    CefRefPtr<RecordingClient> opener = new RecordingClient(320, 200);
    clients_.push_back(opener);
    opener->acceptPopups(true);
    ASSERT_TRUE(openBrowser(opener, server_.url("/opener")));
    ASSERT_NE(pidOf(opener), pidOf(first));
    ASSERT_TRUE(runUntil([&]() { return opener->title() == "opener"; })) << describe(opener);
    clickAt(opener->browser()->GetHost(), 50, 50);

    ASSERT_TRUE(runUntil([&]() { return !opener->popups().empty() && showsGreen(opener->popups()[0]); })) << describe(opener);
    CefRefPtr<RecordingClient> popup = opener->popups()[0];
    clients_.push_back(popup);
    EXPECT_TRUE(runUntil([&]() { return popup->title() == "green"; })) << describe(popup);
    EXPECT_EQ(pidOf(popup), pidOf(opener));
}

TEST_F(EngineProcesses, ShutdownEndsEveryProcess) {
    startWith("3");
    for(int browser = 0; browser < 3; ++browser) {
        openGreen();
    }
    std::vector<pid_t> pids = chromiumPids();
    ASSERT_EQ(pids.size(), 3u);
    CefShutdown();
    EXPECT_TRUE(chromiumPids().empty());
    for(pid_t pid : pids) {
        EXPECT_FALSE(processtable::processExists(pid)) << pid;
    }
}

}
}
