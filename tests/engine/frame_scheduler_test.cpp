// The frame scheduler's one frame in flight for a Chromium process, with
// pages that stand in for browsers and answer their frames when the test
// says: a page that the engine closes or lets go keeps the process's frame
// until Chromium answers it or its target has gone. Only input that the
// page's renderer has handled serves the page first.

#include "engine_test_support.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "cef/ui_thread.hpp"
#include "cef_task.hpp"
#include "browsers/renderer_watch.hpp"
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
    void rendererHung() override {
        ++rendererEnded;
        if(onHung) {
            onHung();
        }
    }
    // The debt may outlive the page, held by the scheduler.
    std::shared_ptr<void> frameOwed() override {
        ++*framesOwed;
        return std::shared_ptr<void>(new char(0), [owed = framesOwed](char* token) {
            delete token;
            --*owed;
        });
    }
    const std::string& mainFrameId() const override { return frameId; }
    bool isOpen() const override { return true; }
    bool awaitsRendererAnswer() const override { return silent; }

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
    std::function<void()> onHung;
    // Its renderer has a question of its watch unanswered.
    bool silent = false;
    // Frames whose answer its renderer owes.
    std::shared_ptr<int> framesOwed = std::make_shared<int>(0);

    IMPLEMENT_REFCOUNTING(PageStandIn);
};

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

    // A frame unanswered for 2 s ends its page, then its process.
    std::shared_ptr<engine::FrameScheduler> scheduler = std::make_shared<engine::FrameScheduler>(2000, [this]() { ++processesEnded; });
    int processesEnded = 0;
    CefRefPtr<PageStandIn> going = new PageStandIn();
    CefRefPtr<PageStandIn> other = new PageStandIn();
};

// Chromium may still draw the frame of a page that the engine closes: no
// other frame overlaps it until Chromium answers it or the page's target has
// gone. The target is closed once the frame is answered, or a moment later:
// its renderer, which a popup's opener may share, is never stopped.
TEST(EngineFrameScheduler, APageClosedByTheEngineKeepsTheFrameInFlightUntilItIsAnsweredOrItsTargetHasGone) {
    const struct {
        const char* what;
        bool answeredAtOnce;
        void (*end)(TwoPages& pages);
    } cases[] = {
        {"answered at once", true, [](TwoPages& pages) { pages.going->frames.front()({{"hasDamage", true}}, ""); }},
        {"answered late", false, [](TwoPages& pages) { pages.going->frames.front()({{"hasDamage", true}}, ""); }},
        {"its target gone", false, [](TwoPages& pages) { pages.scheduler->targetGone(pages.going->frameId); }},
    };
    for(const auto& c : cases) {
        TwoPages pages;
        int closed = 0;
        pages.scheduler->close(pages.going.get(), [&closed]() { ++closed; }, false);
        if(c.answeredAtOnce) {
            c.end(pages);
            EXPECT_EQ(closed, 1) << c.what;
        } else {
            idle(500);
            EXPECT_EQ(closed, 0) << c.what << ": the page's target is closed while its frame may be drawn";
            EXPECT_TRUE(runUntil([&]() { return closed == 1; }, 5)) << c.what;
            idle(200);
            EXPECT_TRUE(pages.other->frames.empty()) << c.what << ": a frame of another page overlaps the one in flight";
            EXPECT_EQ(*pages.going->framesOwed, 1) << c.what;
            c.end(pages);
        }
        EXPECT_TRUE(runUntil([&]() { return !pages.other->frames.empty(); })) << c.what;
        EXPECT_EQ(closed, 1) << c.what;
        EXPECT_EQ(*pages.going->framesOwed, 0) << c.what;
        EXPECT_TRUE(pages.going->otherCommands.empty()) << c.what << ": " << pages.going->otherCommands.front();
        EXPECT_EQ(pages.processesEnded, 0) << c.what;
    }
}

// A page that has gone by itself, or whose browser let it go, keeps the
// frame in flight until Chromium answers it or its target has gone; another
// target's end changes nothing.
TEST(EngineFrameScheduler, APageThatGoesGivesTheFrameInFlightBackWhenItsTargetHasGone) {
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
        pages.scheduler->targetGone("another page");
        idle(500);
        EXPECT_TRUE(pages.other->frames.empty()) << c.how;
        pages.scheduler->targetGone(pages.going->frameId);
        EXPECT_TRUE(runUntil([&]() { return !pages.other->frames.empty(); })) << c.how;
        EXPECT_EQ(pages.going->frames.size(), 1u) << c.how;
        // Its late answer changes nothing.
        pages.going->frames.front()({{"hasDamage", true}}, "");
        idle(200);
        EXPECT_EQ(pages.going->frames.size(), 1u) << c.how;
    }
}

// A frame is never given up, since the next would overlap it: unanswered
// long after it was sent, its page is ended (which closes its target); still
// unanswered, its Chromium process is ended.
TEST(EngineFrameScheduler, AFrameLongUnansweredEndsItsPageAndThenItsProcessButIsNeverGivenUp) {
    TwoPages pages;
    int closed = 0;
    pages.going->onHung = [&]() { pages.scheduler->close(pages.going.get(), [&closed]() { ++closed; }, false); };
    EXPECT_TRUE(runUntil([&]() { return pages.going->rendererEnded == 1; }));
    EXPECT_EQ(pages.processesEnded, 0);
    EXPECT_TRUE(runUntil([&]() { return closed == 1; }, 5));
    EXPECT_TRUE(runUntil([&]() { return pages.processesEnded == 1; }));
    EXPECT_EQ(pages.going->rendererEnded, 1);
    EXPECT_TRUE(pages.other->frames.empty()) << "a frame of another page overlaps the one in flight";
}

// A page whose renderer has stopped never answers its frame: its target is
// closed at once, and the frame is over when the target has gone.
TEST(EngineFrameScheduler, APageWhoseRendererStoppedHasItsTargetClosedAtOnce) {
    TwoPages pages;
    int closed = 0;
    pages.scheduler->close(pages.going.get(), [&closed]() { ++closed; }, true);
    EXPECT_EQ(closed, 1);
    idle(200);
    EXPECT_TRUE(pages.other->frames.empty()) << "a frame of another page overlaps the one in flight";
    pages.scheduler->targetGone(pages.going->frameId);
    EXPECT_TRUE(runUntil([&]() { return !pages.other->frames.empty(); }));
}

// While the frame in flight holds other pages of the process, its page owes
// its answer and every page behind it owes one too, so that their renderers
// are asked: all the hung pages of a process are found at once, not one per
// frame. A page alone in its process holds nobody, and owes nothing for its
// frame: a long task of its own is its business.
TEST(EngineFrameScheduler, TheFrameInFlightIsOwedOnlyWhileItHoldsOtherPagesAndEachOfThemOwesToo) {
    auto scheduler = std::make_shared<engine::FrameScheduler>();
    CefRefPtr<PageStandIn> first = new PageStandIn();
    CefRefPtr<PageStandIn> other = new PageStandIn();
    scheduler->add(first.get(), first->channel, 320, 200);
    ASSERT_TRUE(runUntil([&]() { return first->frames.size() == 1; }));
    EXPECT_EQ(*first->framesOwed, 0) << "a page alone owes its frame";
    scheduler->add(other.get(), other->channel, 320, 200);
    EXPECT_EQ(*first->framesOwed, 1);
    EXPECT_EQ(*other->framesOwed, 1) << "the page waiting behind the frame in flight owes nothing";
    scheduler->remove(other.get());
    EXPECT_EQ(*first->framesOwed, 0);
    EXPECT_EQ(*other->framesOwed, 0);

    scheduler->add(other.get(), other->channel, 320, 200);
    scheduler->remove(first.get());
    EXPECT_EQ(*other->framesOwed, 1) << "the frame of a page gone still holds the process";
    scheduler->targetGone(first->frameId);
    ASSERT_TRUE(runUntil([&]() { return !other->frames.empty(); }));
    EXPECT_EQ(*first->framesOwed, 0);
    EXPECT_EQ(*other->framesOwed, 0) << "a page alone owes its frame";
    scheduler->remove(other.get());
}

// A page whose renderer has a question unanswered would hold the other
// pages of its process with its frame: it gets none while they are served,
// and owes while it waits, until its renderer answers. Alone it holds nobody
// and is served. Before, a hung page that had waited behind another's frame
// was sent its own next, and the page beside waited through both.
TEST(EngineFrameScheduler, APageWhoseRendererIsSilentWaitsUntilItAnswersWhileThePagesThatAnswerAreServed) {
    auto scheduler = std::make_shared<engine::FrameScheduler>();
    CefRefPtr<PageStandIn> silent = new PageStandIn();
    CefRefPtr<PageStandIn> other = new PageStandIn();
    silent->silent = true;
    scheduler->add(silent.get(), silent->channel, 320, 200);
    ASSERT_TRUE(runUntil([&]() { return silent->frames.size() == 1; })) << "a silent page alone is not served";
    scheduler->add(other.get(), other->channel, 320, 200);
    silent->answer(0, {{"hasDamage", true}});
    for(size_t frame = 0; frame < 6; ++frame) {
        ASSERT_TRUE(runUntil([&]() { return other->frames.size() > frame; }, 10)) << "the page that answers is not served";
        EXPECT_EQ(silent->frames.size(), 1u) << "the silent page was sent a frame while the other could wait behind it";
        other->answer(frame, {{"hasDamage", true}});
    }
    EXPECT_TRUE(runUntil([&]() { return *silent->framesOwed == 1; }, 5)) << "the silent page owes nothing while it waits";
    silent->silent = false;
    scheduler->rendererAnswered(silent.get());
    EXPECT_TRUE(runUntil([&]() {
        if(!other->frames.empty() && *other->framesOwed > 0) {
            other->answer(other->frames.size() - 1, {{"hasDamage", true}});
        }
        return silent->frames.size() == 2;
    }, 10)) << "the page is not served once its renderer answers";
    scheduler->remove(silent.get());
    scheduler->remove(other.get());
}

// A page of one process whose renderer answers its frames and its watch's
// questions, a moment later, until the test hangs it. Found hung, it is
// closed as the engine closes it, and its target goes soon after.
class WatchedStandIn : public engine::FrameSink {
public:
    using Clock = std::chrono::steady_clock;

    WatchedStandIn(std::string id, std::shared_ptr<engine::FrameScheduler> scheduler, Clock::duration hungAfter)
        : frameId(std::move(id)), scheduler_(std::move(scheduler)) {
        channel.open([this](const std::string& method, engine::Json, engine::DevToolsClient::Reply onReply, size_t) {
            if(method == "HeadlessExperimental.beginFrame") {
                lastFrameAt = Clock::now();
                if(std::exchange(hangsWithNextFrame, false)) {
                    hangsAt = lastFrameAt;
                }
            }
            CefRefPtr<WatchedStandIn> self = this;
            CefPostDelayedTask(TID_UI, [self, onReply]() {
                if(!self->hung()) {
                    onReply({{"hasDamage", false}}, "");
                }
            }, 5);
        });
        auto chromiumAnswers = [](engine::DevToolsClient::Reply onReply) { CefPostTask(TID_UI, [onReply]() { onReply(engine::Json::object(), ""); }); };
        watch = std::make_shared<engine::RendererWatch>(channel, chromiumAnswers, hungAfter, [this]() { rendererHung(); }, std::chrono::milliseconds(200));
        watch->setWatching(true);
    }
    FrameShown showFrame(const std::string&) override { return FrameShown::Painted; }
    bool pageNeverDrew() override { return false; }
    void rendererHung() override {
        endedAt = Clock::now();
        scheduler_->close(this, [this]() {
            CefPostDelayedTask(TID_UI, [scheduler = scheduler_, id = frameId]() { scheduler->targetGone(id); }, 50);
        }, true);
        channel.close();
    }
    std::shared_ptr<void> frameOwed() override { return watch->owe(); }
    const std::string& mainFrameId() const override { return frameId; }
    bool isOpen() const override { return true; }

    bool hung() const { return hangsAt <= Clock::now(); }
    bool ended() const { return endedAt != Clock::time_point(); }

    const std::string frameId;
    engine::PageChannel channel;
    std::shared_ptr<engine::RendererWatch> watch;
    Clock::time_point hangsAt = Clock::time_point::max();
    bool hangsWithNextFrame = false;
    Clock::time_point endedAt;
    Clock::time_point lastFrameAt;

private:
    const std::shared_ptr<engine::FrameScheduler> scheduler_;

    IMPLEMENT_REFCOUNTING(WatchedStandIn);
};

// Pages of one process that hang one after another, the first with its
// frame in flight, each is ended within the hung time of its own hang, and
// the page beside waits no longer. Before, a page's debt for waiting behind
// the frame in flight began anew at every frame, so a page that hung while
// it waited was found a hung time after the frame before it was over.
TEST(EngineFrameScheduler, HungPagesOfAProcessAreEachEndedWithinTheHungTimeOfTheirOwnHang) {
    using namespace std::chrono_literals;
    const auto hungAfter = 2s;
    const struct {
        const char* what;
        std::chrono::milliseconds apart;
    } cases[] = {{"at once", 0ms}, {"0.5 s apart", 500ms}, {"1 s apart", 1000ms}};
    for(const auto& c : cases) {
        auto scheduler = std::make_shared<engine::FrameScheduler>();
        std::vector<CefRefPtr<WatchedStandIn>> pages;
        for(const char* id : {"first", "second", "beside"}) {
            pages.push_back(new WatchedStandIn(id, scheduler, hungAfter));
            scheduler->add(pages.back().get(), pages.back()->channel, 320, 200);
        }
        WatchedStandIn& first = *pages[0];
        WatchedStandIn& second = *pages[1];
        WatchedStandIn& beside = *pages[2];
        idle(500);
        // The first hangs as its next frame goes out, the second later.
        first.hangsWithNextFrame = true;
        ASSERT_TRUE(runUntil([&]() { return first.hung(); }, 5)) << c.what;
        second.hangsAt = first.hangsAt + c.apart;
        auto longestGap = WatchedStandIn::Clock::duration::zero();
        ASSERT_TRUE(runUntil([&]() {
            longestGap = std::max(longestGap, WatchedStandIn::Clock::now() - beside.lastFrameAt);
            return first.ended() && second.ended() && beside.lastFrameAt > second.endedAt + 100ms;
        }, 20)) << c.what;
        for(const WatchedStandIn* page : {&first, &second}) {
            EXPECT_LT(page->endedAt - page->hangsAt, hungAfter + 600ms) << c.what << ": " << page->frameId;
        }
        EXPECT_LT(longestGap, hungAfter + c.apart + 1000ms) << c.what;
        EXPECT_FALSE(beside.ended()) << c.what;
        scheduler->remove(&beside);
    }
}

// One check of the frame in flight at a time, however many frames go.
// Before, each frame left a check living as long as the bound: about
// 30,000 at once for a process drawing 100 frames a second.
TEST(EngineFrameScheduler, ManyFramesLeaveOneCheckOfTheFrameInFlight) {
    auto scheduler = std::make_shared<engine::FrameScheduler>();
    CefRefPtr<PageStandIn> page = new PageStandIn();
    scheduler->add(page.get(), page->channel, 320, 200);
    ASSERT_TRUE(runUntil([&]() { return page->frames.size() == 1; }));
    size_t before = engine::postedTasks();
    const size_t frames = 300;
    for(size_t frame = 0; frame < frames; ++frame) {
        ASSERT_TRUE(runUntil([&]() { return page->frames.size() == frame + 1; })) << "frame " << frame;
        scheduler->onInput(page.get());
        page->answer(frame, {{"hasDamage", true}, {"screenshotData", std::to_string(frame)}});
    }
    EXPECT_LT(engine::postedTasks(), before + frames / 10);
    scheduler->remove(page.get());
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
            process.before->closePage([]() {}, false);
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
