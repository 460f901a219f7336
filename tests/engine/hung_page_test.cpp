// A page whose renderer stops answering, beside another page of its Chromium
// process: it is ended whatever it is doing (a reload or a navigation
// pending, nothing to draw) once its user asks something of it, shows an
// error until reloaded, and the page beside draws again. Closing a popup
// that shares its opener's renderer never stops the opener's script.

#include "engine_test_support.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <Poco/Net/HTTPServerResponse.h>

#include "cef_task.hpp"
#include "../process_table.hpp"

namespace enginetest {
namespace {

// Turns green, then its renderer loops for good.
const char* const ColourThenLoopPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  document.title = 'drawn';"
    "  setTimeout(() => { document.body.style.background = '#0f0'; setTimeout(() => { while (true) {} }, 50); }, 500);"
    "}));"
    "</script></body></html>";

// Draws once, then loops with nothing new to draw.
const char* const StillLoopPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  document.title = 'drawn';"
    "  setTimeout(() => { while (true) {} }, 1000);"
    "}));"
    "</script></body></html>";

// Starts a navigation to a server that never answers, then loops.
const char* const NavigatesThenLoopsPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  document.title = 'drawn';"
    "  setTimeout(() => { location.href = '/silent'; setTimeout(() => { while (true) {} }, 300); }, 500);"
    "}));"
    "</script></body></html>";

const char* const BlueOnClickPage =
    "<html><head><title>click</title></head><body style='margin:0;background:#fff'>"
    "<script>addEventListener('mousedown', () => { document.body.style.background = '#00f'; });</script></body></html>";

const char* const GreenPage = "<html><head><title>green</title></head><body style='margin:0;background:#0f0'></body></html>";

// Every page in one Chromium process, with an engine of its own; a page
// hung for the given seconds is ended.
class OneProcessEngineTest : public OwnEngineTest {
protected:
    void startEngine(const std::string& pageHungSeconds) {
        EnvironmentSetting processes("WANDELCROFT_CHROMIUM_PROCESSES", "1");
        EnvironmentSetting hung("WANDELCROFT_PAGE_HUNG_SECONDS", pageHungSeconds);
        restartEngine();
    }
};

constexpr int PageHungSeconds = 10;

class EngineHungPages : public OneProcessEngineTest {
protected:
    void SetUp() override {
        startEngine(std::to_string(PageHungSeconds));
        // Held until the test ends: a server that never answers.
        server_.setRoute("/silent", [released = released_](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&) {
            auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while(!*released && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void TearDown() override {
        *released_ = true;
        OneProcessEngineTest::TearDown();
    }

    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

struct HungPage {
    const char* name;
    const char* html;
    // What its user does once it hangs: reloads it, or clicks it.
    bool reloads;
};

// Before, a reload or navigation pending made Chromium refuse to end the
// renderer ("Page has pending navigations"), and a page with nothing to
// draw was never found: the window stayed frozen for good, and in one
// process every other window with it.
TEST_F(EngineHungPages, AHungPageIsEndedWhateverItIsDoingAndThePageBesideDrawsAgain) {
    const HungPage cases[] = {
        {"changes its colour then loops, reloaded", ColourThenLoopPage, true},
        {"starts a navigation that the server never answers then loops, reloaded", NavigatesThenLoopsPage, true},
        {"loops with nothing to draw, clicked", StillLoopPage, false},
    };
    server_.setPage("/click", BlueOnClickPage);
    for(const HungPage& hungPage : cases) {
        SCOPED_TRACE(hungPage.name);
        server_.setPage("/hung", hungPage.html);
        std::string hungUrl = otherSite(server_.url("/hung"));
        CefRefPtr<RecordingClient> other = new RecordingClient(320, 200);
        CefRefPtr<RecordingClient> hung = new RecordingClient(320, 200);
        clients_ = {other, hung};
        ASSERT_TRUE(openBrowser(other, server_.url("/click")));
        ASSERT_TRUE(openBrowser(hung, hungUrl));
        ASSERT_TRUE(runUntil([&]() { return isWhite(other->pixel(160, 100)) && hung->title() == "drawn"; }, 120)) << describe(hung);
        pid_t gpu = gpuProcessOf(chromiumPidOf(hung->browser()));
        ASSERT_NE(gpu, 0);
        idle(2000);
        if(hungPage.reloads) {
            hung->browser()->Reload();
        } else {
            clickAt(hung->browser()->GetHost(), 160, 100);
        }

        const std::string ended = "OnLoadError -2 " + hungUrl + " main";
        ASSERT_TRUE(runUntil([&]() { return hung->logged(ended); }, 120)) << describe(hung);
        EXPECT_FALSE(hung->closed());
        clickAt(other->browser()->GetHost(), 160, 100);
        EXPECT_TRUE(runUntil([&]() { return isBlue(other->pixel(160, 100)); }, 60)) << describe(other);

        server_.setPage("/hung", GreenPage);
        hung->browser()->Reload();
        EXPECT_TRUE(runUntil([&]() { return isGreen(hung->pixel(160, 100)); }, 60)) << describe(hung);
        EXPECT_TRUE(processtable::processExists(gpu)) << "Chromium's GPU process was ended";
        closeBrowser(other);
        closeBrowser(hung);
    }
}

// Opens an animating popup on its first press; each later press tells the
// server, then runs a task of 15 s, after which the page turns green.
const char* const OpenerWithLongTaskPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "let popup = null;"
    "addEventListener('mousedown', () => {"
    "  if (!popup) { popup = window.open('/animating', 'animating'); document.title = 'opened'; return; }"
    "  setTimeout(() => {"
    "    const started = new XMLHttpRequest(); started.open('GET', '/task-started', false); started.send();"
    "    const end = Date.now() + 15000; while (Date.now() < end) {}"
    "    document.body.style.background = '#0f0'; document.title = 'done';"
    "  }, 0);"
    "});"
    "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'opener'; }));"
    "</script></body></html>";

const char* const AnimatingPage =
    "<html><head><title>animating</title></head><body style='margin:0'><script>"
    "let n = 0; const frame = () => { document.body.style.background = n++ % 2 ? '#00f' : '#0f0'; requestAnimationFrame(frame); };"
    "requestAnimationFrame(frame);"
    "</script></body></html>";

class EngineClosedPopups : public OneProcessEngineTest {
protected:
    // The default hung time, far longer than the opener's task.
    void SetUp() override { startEngine(""); }
};

// A popup shares its opener's renderer. Before, closing it while its frame
// waited for that renderer stopped the renderer's script, the opener's task,
// and then crashed it.
TEST_F(EngineClosedPopups, APopupClosedDuringItsOpenersTaskLeavesTheTaskToEnd) {
    server_.setPage("/opener", OpenerWithLongTaskPage);
    server_.setPage("/animating", AnimatingPage);
    CefRefPtr<RecordingClient> opener = new RecordingClient(320, 200);
    opener->acceptPopups(true);
    clients_ = {opener};
    ASSERT_TRUE(openBrowser(opener, server_.url("/opener")));
    ASSERT_TRUE(runUntil([&]() { return opener->title() == "opener" && isWhite(opener->pixel(160, 100)); }, 120)) << describe(opener);
    clickAt(opener->browser()->GetHost(), 160, 100);
    ASSERT_TRUE(runUntil([&]() { return !opener->popups().empty() && opener->popups()[0]->paints() > 0; }, 120)) << describe(opener);
    CefRefPtr<RecordingClient> popup = opener->popups()[0];
    clients_.push_back(popup);

    auto taskStarted = std::make_shared<std::atomic<bool>>(false);
    server_.setRoute("/task-started", [taskStarted](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        *taskStarted = true;
        response.send() << "started";
    });
    clickAt(opener->browser()->GetHost(), 160, 100);
    ASSERT_TRUE(runUntil([&]() { return taskStarted->load(); }, 60)) << describe(opener);
    idle(3000);
    popup->browser()->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(runUntil([&]() { return popup->closed(); })) << describe(popup);

    EXPECT_TRUE(runUntil([&]() { return opener->title() == "done" && isGreen(opener->pixel(160, 100)); }, 120)) << describe(opener);
    EXPECT_FALSE(opener->logged("OnLoadError -2 " + server_.url("/opener") + " main")) << describe(opener);
}

}
}
