// The frame scheduler's one frame in flight for a Chromium process, with
// pages that stand in for browsers and answer their frames when the test
// says: a page that goes keeps the process's frame until Chromium answers its
// frame or it is given up, since Chromium may still draw it.

#include "engine_test_support.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "cef_task.hpp"
#include "frames/frame_scheduler.hpp"

namespace enginetest {
namespace {

// A page whose frames wait for the test's answer.
class PageStandIn : public engine::FrameSink {
public:
    PageStandIn() {
        channel.open([this](const std::string&, engine::Json, engine::DevToolsClient::Reply onReply, size_t) {
            frames.push_back(std::move(onReply));
        });
    }
    FrameShown showFrame(const std::string&) override { return FrameShown::Painted; }
    bool pageNeverDrew() override { return false; }
    const std::string& mainFrameId() const override { return frameId; }
    bool isOpen() const override { return true; }

    const std::string frameId = "page";
    // Its frames are sent here.
    engine::PageChannel channel;
    // The frames sent to it, answered or not.
    std::vector<engine::DevToolsClient::Reply> frames;

    IMPLEMENT_REFCOUNTING(PageStandIn);
};

// Runs the message loop for the time.
void idle(int milliseconds) {
    CefPostDelayedTask(TID_UI, []() { CefQuitMessageLoop(); }, milliseconds);
    CefRunMessageLoop();
}

struct Going {
    const char* how;
    // Ends the page's frames; closed runs once its target may be closed.
    std::function<void(engine::FrameScheduler&, PageStandIn*, bool& closed)> go;
    // Whether Chromium answers the frame (else it is given up, after 5 s).
    bool answered;
};

TEST(EngineFrameScheduler, APageThatGoesKeepsTheFrameInFlightUntilItIsAnsweredOrGivenUp) {
    const Going cases[] = {
        {"closed by the engine",
         [](engine::FrameScheduler& scheduler, PageStandIn* page, bool& closed) { scheduler.close(page, [&closed]() { closed = true; }); },
         true},
        {"gone in Chromium",
         [](engine::FrameScheduler& scheduler, PageStandIn* page, bool& closed) {
             scheduler.remove(page);
             closed = true;
         },
         false},
    };
    for(const Going& c : cases) {
        auto scheduler = std::make_shared<engine::FrameScheduler>();
        CefRefPtr<PageStandIn> going = new PageStandIn();
        CefRefPtr<PageStandIn> other = new PageStandIn();
        scheduler->add(going.get(), going->channel, 320, 200);
        ASSERT_TRUE(runUntil([&]() { return going->frames.size() == 1; })) << c.how;
        scheduler->add(other.get(), other->channel, 320, 200);
        bool closed = false;
        c.go(*scheduler, going.get(), closed);
        idle(1000);
        EXPECT_TRUE(other->frames.empty()) << c.how << ": a frame of another page overlaps the one in flight";
        if(c.answered) {
            EXPECT_FALSE(closed) << c.how << ": the page's target is closed while its frame is drawn";
            going->frames.front()({{"hasDamage", true}}, "");
        }
        EXPECT_TRUE(closed) << c.how;
        EXPECT_TRUE(runUntil([&]() { return !other->frames.empty(); })) << c.how;
        EXPECT_EQ(going->frames.size(), 1u) << c.how;
    }
}

}
}
