// The frame scheduler's one frame in flight for a Chromium process, with
// pages that stand in for browsers and answer their frames when the test
// says: a page that the engine closes keeps the process's frame until
// Chromium answers it; one that has gone in Chromium gives it back at once.
// Only input that the page's renderer has handled serves the page first.

#include "engine_test_support.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "cef_task.hpp"
#include "frames/frame_scheduler.hpp"
#include "frames/pulled_frames.hpp"

namespace enginetest {
namespace {

// A page whose frames wait for the test's answer.
class PageStandIn : public engine::FrameSink {
public:
    PageStandIn() {
        channel.open([this](const std::string& method, engine::Json, engine::DevToolsClient::Reply onReply, size_t) {
            if(method == "HeadlessExperimental.beginFrame") {
                frames.push_back(std::move(onReply));
            } else {
                otherCommands.push_back(method);
            }
        });
    }
    FrameShown showFrame(const std::string&) override { return FrameShown::Painted; }
    bool pageNeverDrew() override { return false; }
    void rendererHung() override { ++rendererEnded; }
    const std::string& mainFrameId() const override { return frameId; }
    bool isOpen() const override { return true; }

    // Answers its frame; the reply run is a copy, since the answer may send the next frame.
    void answer(size_t frame, const engine::Json& result) {
        engine::DevToolsClient::Reply reply = frames.at(frame);
        reply(result, "");
    }

    const std::string frameId = "page";
    // Its frames are sent here.
    engine::PageChannel channel;
    // The frames sent to it, answered or not.
    std::vector<engine::DevToolsClient::Reply> frames;
    std::vector<std::string> otherCommands;
    int rendererEnded = 0;

    IMPLEMENT_REFCOUNTING(PageStandIn);
};

// Runs the message loop for the time.
void idle(int milliseconds) {
    CefPostDelayedTask(TID_UI, []() { CefQuitMessageLoop(); }, milliseconds);
    CefRunMessageLoop();
}

// Two pages of one process, the first with its frame in flight. The
// other's turn has been looked for already, so that only what a test does
// next moves the scheduler before the frame would be given up.
struct TwoPages {
    TwoPages() {
        scheduler->add(going.get(), going->channel, 320, 200);
        EXPECT_TRUE(runUntil([&]() { return going->frames.size() == 1; }));
        scheduler->add(other.get(), other->channel, 320, 200);
        idle(100);
    }

    // Renderers count as hung after 2 s.
    std::shared_ptr<engine::FrameScheduler> scheduler = std::make_shared<engine::FrameScheduler>(2000);
    CefRefPtr<PageStandIn> going = new PageStandIn();
    CefRefPtr<PageStandIn> other = new PageStandIn();
};

// Chromium may still draw the frame of a page that the engine closes: its
// target is closed only once the frame is answered, and no other frame
// overlaps it meanwhile. A renderer busy with a script may hold it: the
// script is stopped.
TEST(EngineFrameScheduler, APageClosedByTheEngineKeepsTheFrameInFlightUntilItIsAnswered) {
    TwoPages pages;
    bool closed = false;
    pages.scheduler->close(pages.going.get(), [&closed]() { closed = true; });
    idle(1000);
    EXPECT_TRUE(pages.other->frames.empty()) << "a frame of another page overlaps the one in flight";
    EXPECT_FALSE(closed) << "the page's target is closed while its frame is drawn";
    EXPECT_EQ(pages.going->otherCommands, std::vector<std::string>{"Runtime.terminateExecution"});
    pages.going->frames.front()({{"hasDamage", true}}, "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(runUntil([&]() { return !pages.other->frames.empty(); }));
    EXPECT_EQ(pages.going->frames.size(), 1u);
}

// Chromium never answers the frame of a page that has gone by itself: the
// other pages get the process's frame at once, not once it is given up (5 s).
// A page whose channel has closed is found gone before the next frame, here
// when the other page gets input.
TEST(EngineFrameScheduler, APageThatGoesInChromiumGivesTheFrameInFlightBackAtOnce) {
    struct Going {
        const char* how;
        void (*go)(TwoPages& pages);
    };
    const Going cases[] = {
        {"removed", [](TwoPages& pages) { pages.scheduler->remove(pages.going.get()); }},
        {"its channel closed", [](TwoPages& pages) {
             pages.going->channel.close();
             pages.scheduler->onInput(pages.other.get());
         }},
    };
    for(const Going& c : cases) {
        TwoPages pages;
        c.go(pages);
        idle(1000);
        EXPECT_FALSE(pages.other->frames.empty()) << c.how;
        EXPECT_EQ(pages.going->frames.size(), 1u) << c.how;
        // Its late answer changes nothing.
        pages.going->frames.front()({{"hasDamage", true}}, "");
        idle(200);
        EXPECT_EQ(pages.going->frames.size(), 1u) << c.how;
    }
}

// A frame is never given up while its page is open, since the next would
// overlap it: its renderer is ended once, and the frame waits for its answer.
TEST(EngineFrameScheduler, AFrameUnansweredPastTheHungTimeEndsItsRendererAndIsStillWaitedFor) {
    TwoPages pages;
    EXPECT_TRUE(runUntil([&]() { return pages.going->rendererEnded == 1; }));
    idle(2500);
    EXPECT_EQ(pages.going->rendererEnded, 1);
    EXPECT_TRUE(pages.other->frames.empty()) << "a frame of another page overlaps the one in flight";
    pages.going->frames.front()({{"hasDamage", true}}, "");
    EXPECT_TRUE(runUntil([&]() { return !pages.other->frames.empty(); }));
}

// A page whose channel has closed gets no frame, and is not held: added
// after it has gone (a timer of its own that outlived it), or gone while its
// screenshot was drawn, which a settling probe follows at once. A frame sent
// through its closed channel would never reach it, but its error would come
// back, and another frame follow.
TEST(EngineFrameScheduler, APageWhoseChannelHasClosedIsNeverPulled) {
    struct Gone {
        const char* how;
        void (*go)(engine::FrameScheduler& scheduler, PageStandIn& page);
    };
    const Gone cases[] = {
        {"added after it closed", [](engine::FrameScheduler& scheduler, PageStandIn& page) {
             page.channel.close();
             scheduler.add(&page, page.channel, 320, 200);
         }},
        {"closed while its screenshot was drawn", [](engine::FrameScheduler& scheduler, PageStandIn& page) {
             scheduler.add(&page, page.channel, 320, 200);
             ASSERT_TRUE(runUntil([&]() { return page.frames.size() == 1; }));
             page.answer(0, {{"screenshotData", "picture"}});
             ASSERT_TRUE(runUntil([&]() { return page.frames.size() == 2; }));
             page.channel.close();
             // The same picture: a settling probe is due at once.
             page.answer(1, {{"screenshotData", "picture"}});
         }},
    };
    for(const Gone& c : cases) {
        auto scheduler = std::make_shared<engine::FrameScheduler>();
        CefRefPtr<PageStandIn> gone = new PageStandIn();
        c.go(*scheduler, *gone);
        idle(500);
        EXPECT_TRUE(gone->HasOneRef()) << c.how << ": the scheduler still holds the page";
    }
}

// A page's pulled frames, begun at once: it runs and its first document has committed.
std::unique_ptr<engine::PulledFrames> runningPage(PageStandIn& browser, engine::PageChannel channel,
                                                  const std::shared_ptr<engine::FrameScheduler>& scheduler) {
    auto page = std::make_unique<engine::PulledFrames>(browser, channel, scheduler);
    page->pageRuns();
    page->onEvent("Page.frameNavigated", {{"frame", {{"id", browser.frameId}}}});
    return page;
}

// Input that the page's renderer has handled serves the page first, once more
// from then on; input that it never handled does not: input dropped as
// Chromium does not read its commands, or refused as the channel is not open,
// nor the input of the page that its browser showed before, answered once
// the page opened again in its place is pulled (both pages are the
// browser's, the key of the scheduler).
TEST(EngineFrameScheduler, OnlyInputThatThePagesRendererHandledServesThePageFirst) {
    const struct {
        const char* what;
        bool pageOpenedAgain;
        const char* error;
        bool servedFirst;
    } cases[] = {
        {"handled", false, "", true},
        {"dropped", false, "Chromium does not read its commands", false},
        {"refused", false, "Input.dispatchMouseEvent: the page is not open", false},
        {"handled by the page before", true, "", false},
    };
    struct Process {
        std::shared_ptr<engine::FrameScheduler> scheduler = std::make_shared<engine::FrameScheduler>();
        // Holds the process's frame until the input's reply has come.
        CefRefPtr<PageStandIn> holder = new PageStandIn();
        // Focused: served first, unless the browser's page is.
        CefRefPtr<PageStandIn> focused = new PageStandIn();
        CefRefPtr<PageStandIn> browser = new PageStandIn();
        std::unique_ptr<engine::PulledFrames> before;
        std::unique_ptr<engine::PulledFrames> page;
        engine::DevToolsClient::Reply inputReply;
    };
    std::vector<Process> processes(std::size(cases));
    for(size_t i = 0; i < std::size(cases); ++i) {
        Process& process = processes[i];
        process.scheduler->add(process.holder.get(), process.holder->channel, 320, 200);
        ASSERT_TRUE(runUntil([&]() { return process.holder->frames.size() == 1; }));
        process.scheduler->add(process.focused.get(), process.focused->channel, 320, 200);
        process.scheduler->setFocus(process.focused.get(), true);
        if(cases[i].pageOpenedAgain) {
            engine::PageChannel closing;
            closing.open([](const std::string&, engine::Json, engine::DevToolsClient::Reply, size_t) {});
            process.before = runningPage(*process.browser, closing, process.scheduler);
            process.inputReply = process.before->inputSent();
            process.before->closePage([]() {});
            closing.close();
            process.page = runningPage(*process.browser, process.browser->channel, process.scheduler);
        } else {
            process.page = runningPage(*process.browser, process.browser->channel, process.scheduler);
            process.inputReply = process.page->inputSent();
        }
    }
    // The second that sent input serves its page first is over.
    idle(1100);
    for(size_t i = 0; i < std::size(cases); ++i) {
        Process& process = processes[i];
        process.inputReply(engine::Json::object(), cases[i].error);
        process.holder->frames.front()({{"hasDamage", false}}, "");
        EXPECT_EQ(process.browser->frames.size(), cases[i].servedFirst ? 1u : 0u) << cases[i].what;
        EXPECT_EQ(process.focused->frames.size(), cases[i].servedFirst ? 0u : 1u) << cases[i].what;
    }
}

}
}
