// Frames whoever draws them: every animating browser keeps getting frames
// beside a focused one, and a page that has been idle for a while still shows
// what changes on it later, by its own timer or by a click; frames go on
// after Chromium has drawn nothing for longer than a frame is waited for.
// With pulled frames, a page closed (by the engine or by script) or busy
// while its frame is drawn does not stop the other pages of its process, and
// by default a hung page holds no frame of a window beside it.

#include "engine_test_support.hpp"

#include "cef_task.hpp"
#include "browsers/browser_engine.hpp"
#include "../process_table.hpp"

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <thread>

namespace enginetest {
namespace {

const char* const AnimatingPage = R"(<html><head><title>animating</title><style>
body { margin: 0; overflow: hidden; }
#bg { position: absolute; inset: 0; background: linear-gradient(90deg, #f00, #00f); animation: spin 2s linear infinite; }
@keyframes spin { from { transform: rotate(0deg) scale(2); } to { transform: rotate(360deg) scale(2); } }
</style></head><body><div id="bg"></div></body></html>)";

const char* const LateGreenPage =
    "<html><head><title>late</title></head><body style='margin:0;background:#fff'>"
    "<script>setTimeout(() => { document.body.style.background = '#0f0'; }, 2500);</script></body></html>";

const char* const BlueOnClickPage =
    "<html><head><title>click</title></head><body style='margin:0;background:#fff'>"
    "<script>addEventListener('mousedown', () => { document.body.style.background = '#00f'; });</script></body></html>";

// Steps through shades of red quickly, then stays green.
const char* const SettlingPage =
    "<html><head><title>settling</title></head><body style='margin:0;background:#fff'><script>"
    "let step = 0;"
    "const next = () => {"
    "  if (++step < 40) { document.body.style.background = 'rgb(' + (100 + 3 * step) + ',0,0)'; setTimeout(next, 15); }"
    "  else { document.body.style.background = '#0f0'; }"
    "};"
    "setTimeout(next, 1500);"
    "</script></body></html>";

// Slow to draw at a large size (a second or more a frame at 2048x2048): a
// blurred pattern that moves every animation frame.
const char* const SlowToDrawPage = R"(<html><head><title>slow</title></head><body style='margin:0'>
<div id='pattern' style='width:2048px;height:2048px;filter:blur(3px)'></div><script>
let hue = 0;
const step = () => {
  hue = (hue + 7) % 360;
  document.getElementById('pattern').style.background =
      'repeating-radial-gradient(circle at ' + hue + 'px 50%, hsl(' + hue + ',80%,50%), #fff 3px, #00f 9px)';
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
</script></body></html>)";

// Opens a popup of the slow page with a click, and closes it with the next.
const char* const OpenerOfSlowPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "let popup = null;"
    "addEventListener('mousedown', () => {"
    "  if (!popup) { popup = window.open('/slow', 'slow'); document.title = 'opened'; }"
    "  else { popup.close(); document.title = 'closed'; }"
    "});"
    "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'opener'; }));"
    "</script></body></html>";

// Counts the page's frames in its title: it changes as a frame begins, and
// a frame of the slow page is drawn long after.
const char* const FramesInTitleScript =
    "let frames = 0;"
    "const count = () => { document.title = 'frame ' + ++frames; requestAnimationFrame(count); };"
    "requestAnimationFrame(count);";

// Titled once it has drawn; a second later it changes its colour and its
// script never ends, so that its next frame waits for its renderer for ever.
const char* const HangingPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  document.title = 'drawn';"
    "  setTimeout(() => { document.body.style.background = '#0f0'; while (true) {} }, 1000);"
    "}));"
    "</script></body></html>";

// The page with one more script at the end of its body.
std::string withScript(const std::string& page, const std::string& script) {
    std::string ret = page;
    ret.insert(ret.rfind("</body>"), "<script>" + script + "</script>");
    return ret;
}

// Script tasks of 1 s back to back, while an animation frame callback shows
// a count: each frame of the page waits for its renderer to end a task.
const char* const LongTasksPage =
    "<html><head><title>tasks</title></head><body style='margin:0;background:#fff;font-size:40px'><script>"
    "let n = 0;"
    "const task = () => { const end = Date.now() + 1000; while (Date.now() < end) {} setTimeout(task, 0); };"
    "const frame = () => { document.body.textContent = n++; requestAnimationFrame(frame); };"
    "setTimeout(task, 0); requestAnimationFrame(frame);"
    "</script></body></html>";

// A host that is slow to take each frame, as on a loaded machine.
class SlowPaintingClient : public RecordingClient {
public:
    using RecordingClient::RecordingClient;

    void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects, const void* buffer,
                 int width, int height) override {
        RecordingClient::OnPaint(browser, type, dirtyRects, buffer, width, height);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
};

// Whether every client gets that many more frames.
bool eachPaintsAgain(const std::vector<CefRefPtr<RecordingClient>>& clients, int frames) {
    std::vector<int> before;
    for(const auto& client : clients) {
        before.push_back(client->paints());
    }
    return runUntil([&]() {
        for(size_t i = 0; i < clients.size(); ++i) {
            if(clients[i]->paints() < before[i] + frames) {
                return false;
            }
        }
        return true;
    });
}

using EngineFrames = EngineTest;

TEST_F(EngineFrames, EveryAnimatingBrowserKeepsGettingFramesBesideAFocusedOne) {
    server_.setPage("/animating", AnimatingPage);
    std::vector<CefRefPtr<RecordingClient>> clients;
    for(int i = 0; i < 3; ++i) {
        clients.push_back(new RecordingClient(320, 200));
        ASSERT_TRUE(openBrowser(clients.back(), server_.url("/animating")));
    }
    clients[0]->browser()->GetHost()->SetFocus(true);
    ASSERT_TRUE(runUntil([&]() { return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->paints() > 0; }); }));
    EXPECT_TRUE(eachPaintsAgain(clients, 10));
    for(const auto& client : clients) {
        closeBrowser(client);
    }
}

TEST_F(EngineFrames, FramesGoOnAfterChromiumDrewNothingForAWhile) {
    server_.setPage("/animating", AnimatingPage);
    std::vector<CefRefPtr<RecordingClient>> clients;
    for(int i = 0; i < 2; ++i) {
        clients.push_back(new RecordingClient(320, 200));
        ASSERT_TRUE(openBrowser(clients.back(), server_.url("/animating")));
    }
    ASSERT_TRUE(runUntil([&]() { return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->paints() > 0; }); }));
    pid_t gpu = gpuProcessOf(chromiumPidOf(clients[0]->browser()));
    ASSERT_NE(gpu, 0);
    // Longer than Chromium is given for a frame.
    kill(gpu, SIGSTOP);
    idle(7000);
    kill(gpu, SIGCONT);
    EXPECT_TRUE(eachPaintsAgain(clients, 10));
    EXPECT_TRUE(processtable::processExists(gpu)) << "Chromium's GPU process was ended";
    for(const auto& client : clients) {
        closeBrowser(client);
    }
}

TEST_F(EngineFrames, IdlePageShowsWhatItsTimerChangesLater) {
    server_.setPage("/late", LateGreenPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/late")));
    ASSERT_TRUE(runUntil([&]() { return isWhite(client->pixel(160, 100)) || isGreen(client->pixel(160, 100)); })) << describe(client);
    EXPECT_TRUE(runUntil([&]() { return isGreen(client->pixel(160, 100)); })) << describe(client);
    closeBrowser(client);
}

TEST_F(EngineFrames, ClickOnAnIdlePageShowsItsEffect) {
    server_.setPage("/click", BlueOnClickPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/click")));
    ASSERT_TRUE(runUntil([&]() { return isWhite(client->pixel(160, 100)); })) << describe(client);
    idle(2000);
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    host->SendMouseClickEvent({160, 100, 0}, MBT_LEFT, false, 1);
    host->SendMouseClickEvent({160, 100, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);
    EXPECT_TRUE(runUntil([&]() { return isBlue(client->pixel(160, 100)); })) << describe(client);
    closeBrowser(client);
}
TEST_F(EngineFrames, APageThatSettlesWhileTheHostIsSlowShowsItsLastPicture) {
    server_.setPage("/settling", SettlingPage);
    CefRefPtr<RecordingClient> client = new SlowPaintingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/settling")));
    EXPECT_TRUE(runUntil([&]() { return isGreen(client->pixel(160, 100)); })) << describe(client);
    closeBrowser(client);
}

// Frames pulled by the scheduler (the headless shell), every browser in one
// Chromium process.
class EnginePulledFrames : public OwnEngineTest {
protected:
    void SetUp() override {
        EnvironmentSetting oneProcess("WANDELCROFT_CHROMIUM_PROCESSES", "1");
        restartEngine();
    }
};

// Chromium never answers the frame of a page that closes, and may still draw
// it: a frame of another page sent meanwhile overlaps it, and Chromium then
// ends its GPU process, after which no page draws.
TEST_F(EnginePulledFrames, ClosingABrowserWhileItsFrameIsDrawnLeavesTheOthersDrawing) {
    server_.setPage("/slow", withScript(SlowToDrawPage, FramesInTitleScript));
    server_.setPage("/click", BlueOnClickPage);
    CefRefPtr<RecordingClient> other = new RecordingClient(320, 200);
    CefRefPtr<RecordingClient> slow = new RecordingClient(2048, 2048);
    clients_ = {other, slow};
    ASSERT_TRUE(openBrowser(other, server_.url("/click")));
    ASSERT_TRUE(openBrowser(slow, server_.url("/slow")));
    ASSERT_TRUE(runUntil([&]() { return isWhite(other->pixel(160, 100)) && slow->paints() > 0; }, 120)) << describe(slow);
    pid_t gpu = gpuProcessOf(chromiumPidOf(slow->browser()));
    ASSERT_NE(gpu, 0);
    // Closed as a frame of it begins (a slow page lets the others go first
    // after its frame, so a time after its last picture may find none drawn).
    std::string title = slow->title();
    ASSERT_TRUE(runUntil([&]() { return slow->title() != title; }, 120)) << describe(slow);
    closeBrowser(slow);

    CefRefPtr<CefBrowserHost> host = other->browser()->GetHost();
    host->SendMouseClickEvent({160, 100, 0}, MBT_LEFT, false, 1);
    host->SendMouseClickEvent({160, 100, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);
    EXPECT_TRUE(runUntil([&]() { return isBlue(other->pixel(160, 100)); })) << describe(other);
    EXPECT_TRUE(processtable::processExists(gpu)) << "Chromium's GPU process was ended";
}

struct GoneCase {
    const char* name;
    // Whether its opener closes the popup, or the popup itself.
    bool closedByOpener;
};

// A page that goes in Chromium by itself (here a large popup closed by
// script while its frame is drawn) gives its frame back at once, since
// Chromium never answers it, and the next frame, of another page, follows at
// once: it must not overlap the popup's, or Chromium ends its GPU process.
TEST_F(EnginePulledFrames, APopupClosedByScriptWhileItsFrameIsDrawnLeavesTheOthersDrawing) {
    const GoneCase cases[] = {
        {"closed by its opener", true},
        {"closed by itself", false},
    };
    server_.setPage("/opener", OpenerOfSlowPage);
    // The popup closes itself on a click.
    server_.setPage("/slow", withScript(SlowToDrawPage, std::string(FramesInTitleScript) +
                                                            "addEventListener('mousedown', () => window.close());"));
    server_.setPage("/click", BlueOnClickPage);
    for(const GoneCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CefRefPtr<RecordingClient> other = new RecordingClient(320, 200);
        CefRefPtr<RecordingClient> opener = new RecordingClient(320, 200);
        opener->acceptPopups(true);
        opener->setPopupViewSize(2048, 2048);
        clients_ = {other, opener};
        ASSERT_TRUE(openBrowser(other, server_.url("/click")));
        ASSERT_TRUE(openBrowser(opener, server_.url("/opener")));
        // Both drawn, so that neither is opened again as undrawn (the opener
        // without its popup).
        ASSERT_TRUE(runUntil([&]() {
            return isWhite(other->pixel(160, 100)) && opener->title() == "opener" && isWhite(opener->pixel(160, 100));
        }, 120)) << describe(other) << "\n" << describe(opener);
        clickAt(opener->browser()->GetHost(), 160, 100);
        ASSERT_TRUE(runUntil([&]() { return !opener->popups().empty() && opener->popups()[0]->paints() > 0; }, 120)) << describe(opener);
        CefRefPtr<RecordingClient> popup = opener->popups()[0];
        clients_.push_back(popup);
        pid_t gpu = gpuProcessOf(chromiumPidOf(popup->browser()));
        ASSERT_NE(gpu, 0);
        std::string title = popup->title();
        ASSERT_TRUE(runUntil([&]() { return popup->title() != title; }, 120)) << describe(popup);
        auto closing = std::chrono::steady_clock::now();
        clickAt((testCase.closedByOpener ? opener : popup)->browser()->GetHost(), 160, 100);
        ASSERT_TRUE(runUntil([&]() { return popup->closed(); })) << describe(popup);

        clickAt(other->browser()->GetHost(), 160, 100);
        EXPECT_TRUE(runUntil([&]() { return isBlue(other->pixel(160, 100)); })) << describe(other);
        // Given back at once (well under a second, measured), not held until
        // the hung time, a minute.
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
        EXPECT_LT(waited, 30) << "the other page waited for the popup's frame until the hung time";
        EXPECT_TRUE(processtable::processExists(gpu)) << "Chromium's GPU process was ended";
        closeBrowser(other);
        closeBrowser(opener);
    }
}

// A frame of a page busy with long script tasks is answered only between two
// of them, and the process draws one frame at a time: before, every other
// page of the process took turns with it and waited behind each of its
// frames. Another site, so another renderer. The GPU process lives on: the
// frames stay one at a time.
TEST_F(EnginePulledFrames, APageWithLongScriptTasksLeavesThePageBesideItMostFrames) {
    server_.setPage("/animating", AnimatingPage);
    server_.setPage("/tasks", LongTasksPage);
    std::string tasksUrl = otherSite(server_.url("/tasks"));
    CefRefPtr<RecordingClient> beside = new RecordingClient(320, 200);
    CefRefPtr<RecordingClient> busy = new RecordingClient(320, 200);
    clients_ = {beside, busy};
    ASSERT_TRUE(openBrowser(beside, server_.url("/animating")));
    ASSERT_TRUE(openBrowser(busy, tasksUrl));
    ASSERT_TRUE(runUntil([&]() { return beside->paints() > 0 && busy->paints() > 0; }, 120)) << describe(busy);
    pid_t gpu = gpuProcessOf(chromiumPidOf(busy->browser()));
    ASSERT_NE(gpu, 0);

    const int busyFrames = 6;
    int besideFrom = beside->paints();
    int busyFrom = busy->paints();
    ASSERT_TRUE(runUntil([&]() { return busy->paints() >= busyFrom + busyFrames; }, 120)) << describe(busy);
    int besideFrames = beside->paints() - besideFrom;
    int busyDrawn = busy->paints() - busyFrom;
    // Before, the pages took turns: 3 frames of the page beside for each of
    // the busy page's (18 for 6, with tasks of 300 ms). Let go first for
    // three times the busy page's turn, it gets 400 to 530 for 6 at load
    // average 20 to 28 on 8 cores, 150 to 260 at 48 to 64. The tasks are
    // long so that this holds under load: the turn lasts as long as they do,
    // while the frames beside it slow down (with tasks of 300 ms it got 250
    // for 6 on a quiet machine, 30 to 43 at load 41 to 58).
    EXPECT_GE(besideFrames, 8 * busyDrawn) << "the page beside got " << besideFrames << " frames while the busy page got " << busyDrawn;
    EXPECT_TRUE(processtable::processExists(gpu)) << "Chromium's GPU process was ended";
}

// A page whose renderer never answers again holds its process's frame, and
// with it every page of the process: once it is closed, its script is stopped
// and the others draw at once. Before, they waited until its frame was given
// up, a minute for a view of 4096x4096. The hung page is alone while it
// hangs, and is clicked, which has a frame of it sent at once, so that one
// waits for certain (without, a page that had gone still was once not probed
// before the other page came, under load); the other page comes meanwhile,
// and can draw only once the hung page has released the process.
TEST_F(EnginePulledFrames, AHungPageThatIsClosedReleasesItsProcessAtOnce) {
    server_.setPage("/hanging", HangingPage);
    server_.setPage("/animating", AnimatingPage);
    CefRefPtr<RecordingClient> hung = new RecordingClient(4096, 4096);
    CefRefPtr<RecordingClient> other = new RecordingClient(320, 200);
    clients_ = {hung, other};
    ASSERT_TRUE(openBrowser(hung, otherSite(server_.url("/hanging"))));
    ASSERT_TRUE(runUntil([&]() { return hung->title() == "drawn"; }, 120)) << describe(hung);
    pid_t gpu = gpuProcessOf(chromiumPidOf(hung->browser()));
    ASSERT_NE(gpu, 0);
    idle(3000);
    clickAt(hung->browser()->GetHost(), 160, 100);
    idle(1000);
    ASSERT_TRUE(openBrowser(other, server_.url("/animating")));
    ASSERT_TRUE(runUntil([&]() { return other->title() == "animating"; }, 120)) << describe(other);
    idle(2000);
    ASSERT_EQ(other->paints(), 0) << "the hung page did not hold the process";
    closeBrowser(hung);

    EXPECT_TRUE(runUntil([&]() { return other->paints() > 0; }, 30)) << describe(other);
    EXPECT_TRUE(processtable::processExists(gpu)) << "Chromium's GPU process was ended";
}

// A frame is never given up while its page is open (the next one would
// overlap it): a renderer that keeps it past the hung time (a minute for a small
// view) is ended, and its page shows an error until it is reloaded. The page
// beside it draws again, and Chromium keeps its GPU process.
TEST_F(EnginePulledFrames, ARendererThatStaysHungIsEndedAndItsPageShowsAnErrorUntilReloaded) {
    server_.setPage("/hanging", HangingPage);
    server_.setPage("/click", BlueOnClickPage);
    std::string hangingUrl = otherSite(server_.url("/hanging"));
    CefRefPtr<RecordingClient> other = new RecordingClient(320, 200);
    CefRefPtr<RecordingClient> hung = new RecordingClient(320, 200);
    clients_ = {other, hung};
    ASSERT_TRUE(openBrowser(other, server_.url("/click")));
    ASSERT_TRUE(openBrowser(hung, hangingUrl));
    ASSERT_TRUE(runUntil([&]() { return isWhite(other->pixel(160, 100)) && hung->title() == "drawn"; }, 120)) << describe(hung);
    pid_t gpu = gpuProcessOf(chromiumPidOf(hung->browser()));
    ASSERT_NE(gpu, 0);

    const std::string ended = "OnLoadError -2 " + hangingUrl + " main";
    ASSERT_TRUE(runUntil([&]() { return hung->logged(ended); }, 150)) << describe(hung);
    EXPECT_FALSE(hung->closed());
    clickAt(other->browser()->GetHost(), 160, 100);
    EXPECT_TRUE(runUntil([&]() { return isBlue(other->pixel(160, 100)); }, 30)) << describe(other);

    server_.setPage("/hanging", LateGreenPage);
    hung->browser()->Reload();
    EXPECT_TRUE(runUntil([&]() { return isGreen(hung->pixel(160, 100)); }, 60)) << describe(hung);
    EXPECT_FALSE(hung->closed());
    EXPECT_TRUE(processtable::processExists(gpu)) << "Chromium's GPU process was ended";
}

// By default every browser has a Chromium process of its own, as far as the
// machine's memory goes: a page whose renderer never answers again then holds
// no frame of another window. In one process the page beside got none until
// the hung renderer was ended, a minute later. Still windows between the two
// fill every process of the earlier default (one for each hardware thread
// but two), under which the window beside then joined the hung page's. Each
// is opened once the one before has drawn, since windows asked for while
// processes start join those.
class EngineSpreadFrames : public OwnEngineTest {
protected:
    void SetUp() override {
        EnvironmentSetting defaultSpread("WANDELCROFT_CHROMIUM_PROCESSES", "");
        restartEngine();
    }
};

TEST_F(EngineSpreadFrames, AHungPageHoldsNoFrameOfTheWindowBeside) {
    server_.setPage("/hanging", HangingPage);
    server_.setPage("/animating", AnimatingPage);
    server_.setPage("/still", "<html><head><title>still</title></head></html>");
    CefRefPtr<RecordingClient> hung = new RecordingClient(320, 200);
    clients_ = {hung};
    ASSERT_TRUE(openBrowser(hung, otherSite(server_.url("/hanging"))));
    ASSERT_TRUE(runUntil([&]() { return hung->title() == "drawn" && hung->paints() > 0; }, 120)) << describe(hung);
    int earlierDefault = std::max(1, (int)std::thread::hardware_concurrency() - 2);
    for(int i = 1; i < earlierDefault; ++i) {
        CefRefPtr<RecordingClient> still = new RecordingClient(320, 200);
        clients_.push_back(still);
        ASSERT_TRUE(openBrowser(still, server_.url("/still")));
        ASSERT_TRUE(runUntil([&]() { return still->title() == "still" && still->paints() > 0; }, 120)) << describe(still);
    }
    CefRefPtr<RecordingClient> beside = new RecordingClient(320, 200);
    clients_.push_back(beside);
    ASSERT_TRUE(openBrowser(beside, server_.url("/animating")));
    ASSERT_TRUE(runUntil([&]() { return hung->title() == "drawn" && beside->paints() > 0; }, 120)) << describe(hung);
    if(engine::BrowserEngine::current()->chromiums().size() < 2) {
        GTEST_SKIP() << "this machine's default is one Chromium process";
    }
    EXPECT_NE(chromiumPidOf(hung->browser()), chromiumPidOf(beside->browser()));
    // The hung page's frame now waits for its renderer.
    idle(3000);

    int from = beside->paints();
    EXPECT_TRUE(runUntil([&]() { return beside->paints() >= from + 20; }, 40)) << describe(beside);
}

}
}
