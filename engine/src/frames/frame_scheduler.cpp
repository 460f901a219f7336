/*
 * Sends begin-frame requests for a set of pages, one at a time, and hands each changed picture to
 * its page. Events on a page change its frame state and mostly post a pump; pump_ lets next_
 * choose a page and beginFrame_ send, or sets a wake-up for the next due time. The answer comes
 * back to onFrame_, which frees the slot, sorts the result, and sends again before it shows the
 * picture. The inFlight_ fields are the shared lock: while they name a frame, pump_ only updates
 * what waiting pages owe. Tasks and callbacks hold the scheduler weakly, so it must be owned by a
 * shared_ptr, or they do nothing.
 */
#include "frames/frame_scheduler.hpp"

#include <algorithm>
#include <utility>

#include "cef_task.hpp"
#include "chromium/engine_log.hpp"

namespace engine {

namespace {

// A closed page's frame unanswered this long has its target closed all the
// same: a view of 4096x4096 takes seconds to draw, and closing it meanwhile
// may not end the drawing.
const int ClosedPageCloseMs = 1000;

// The screenshot of a frame's answer, not copied; empty when it has none.
const std::string& screenshotOf(const Json& result) {
    // Static, so that the reference returned for a missing screenshot stays valid; otherwise the
    // reference points into the answer and must not outlive it.
    static const std::string none;
    auto found = result.find("screenshotData");
    return found != result.end() && found->is_string() ? found->get_ref<const std::string&>() : none;
}

// Lossless, so that the host gets the page's own pixels.
Json screenshotFormat() {
    return {{"format", "png"}, {"optimizeForSpeed", true}};
}

}

std::vector<std::string> FrameScheduler::switches() {
    return {"--enable-begin-frame-control", "--run-all-compositor-stages-before-draw"};
}

void FrameScheduler::add(FrameSink* page, PageChannel channel, int viewWidth, int viewHeight) {
    // A page whose channel has closed has gone.
    if(!channel.isOpen()) {
        return;
    }
    // Adding a page that is already there replaces its whole entry, with its frame state, last
    // screenshot and debt; a frame of it in flight is still matched, by its key.
    pages_.insert_or_assign(page, Page{page, std::move(channel), PageFrames(Clock::now()), viewWidth, viewHeight, nullptr, nullptr});
    oweWhileHeld_();
    pumpLater_();
}

void FrameScheduler::remove(FrameSink* page) {
    forget_(page);
}

// Chromium may still draw the frame of a closed page: a frame sent before its
// answer, or before its target has gone, would overlap it.
void FrameScheduler::close(FrameSink* page, std::function<void()> closeTarget, bool rendererStopped) {
    bool drawn = forget_(page);
    if(!drawn || rendererStopped) {
        closeTarget();
        return;
    }
    // One slot is enough, since only one frame is in flight: the answer, the target's going or the
    // delayed task below, whichever is first, empties it.
    inFlightTargetCloser_ = std::move(closeTarget);
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    // The frame's number is captured so that a late task can't touch a later frame: if frame 7 is
    // answered after 300 ms and frame 8 is then in flight, the task finds 8 and does nothing.
    CefPostDelayedTask(TID_UI, [weak, frame = inFlight_]() {
        std::shared_ptr<FrameScheduler> self = weak.lock();
        if(self && frame == self->inFlight_) {
            self->closeInFlightTarget_();
        }
    }, ClosedPageCloseMs);
}

void FrameScheduler::closeInFlightTarget_() {
    // The slot is emptied before the call, so that a call that leads back here finds nothing to
    // run twice.
    if(std::function<void()> closeTarget = std::exchange(inFlightTargetCloser_, nullptr)) {
        closeTarget();
    }
}

void FrameScheduler::targetGone(const std::string& targetId) {
    if(inFlight_ != 0 && targetId == inFlightTarget_) {
        frameOver_();
        pumpLater_();
    }
}

// The erase drops the entry's reference to the page, so from then on the pointer is only compared,
// not followed. The debts are worked out again because one page fewer may mean that the frame in
// flight holds nobody.
bool FrameScheduler::forget_(FrameSink* page) {
    pages_.erase(page);
    bool drawn = page != nullptr && inFlightPage_ == page;
    if(drawn) {
        inFlightPage_ = nullptr;
    }
    oweWhileHeld_();
    return drawn;
}

void FrameScheduler::removeClosedPages_() {
    // The keys are collected first, since remove erases from the map and would invalidate the
    // iterator of the loop.
    std::vector<FrameSink*> closed;
    for(const auto& [key, page] : pages_) {
        if(!page.channel.isOpen()) {
            closed.push_back(key);
        }
    }
    for(FrameSink* sink : closed) {
        remove(sink);
    }
}

// The pages behind the frame keep owing until the next frame is decided on.
void FrameScheduler::frameOver_() {
    // The fields are cleared before the closer runs, so that a call to targetGone from within it
    // finds no frame in flight and returns.
    inFlight_ = 0;
    inFlightPage_ = nullptr;
    inFlightTarget_.clear();
    inFlightDebt_.reset();
    closeInFlightTarget_();
}

FrameScheduler::Page* FrameScheduler::find_(FrameSink* page) {
    auto found = pages_.find(page);
    return found != pages_.end() ? &found->second : nullptr;
}

void FrameScheduler::setFocus(FrameSink* page, bool focus) {
    Page* found = find_(page);
    if(found == nullptr) {
        return;
    }
    found->frames.setFocus(focus, Clock::now());
    if(focus) {
        pumpLater_();
    }
}

void FrameScheduler::onInput(FrameSink* page) {
    if(Page* found = find_(page)) {
        found->frames.onInput(Clock::now());
        pumpLater_();
    }
}

void FrameScheduler::onInputHandled(FrameSink* page) {
    if(Page* found = find_(page)) {
        found->frames.onInputHandled(Clock::now());
        pumpLater_();
    }
}

void FrameScheduler::resize(FrameSink* page, int viewWidth, int viewHeight) {
    if(Page* found = find_(page)) {
        found->viewWidth = viewWidth;
        found->viewHeight = viewHeight;
        invalidate(page);
    }
}

void FrameScheduler::invalidate(FrameSink* page) {
    Page* found = find_(page);
    if(found == nullptr) {
        return;
    }
    // With no last screenshot to compare with, the next one counts as new even if its bytes are
    // the same, and so is shown.
    found->lastScreenshot.reset();
    found->frames.invalidate(Clock::now());
    pumpLater_();
}

void FrameScheduler::expectChange(FrameSink* page) {
    if(Page* found = find_(page)) {
        found->frames.expectChange(Clock::now());
        pumpLater_();
    }
}

void FrameScheduler::loaded(FrameSink* page) {
    if(Page* found = find_(page)) {
        found->frames.loaded(Clock::now());
    }
}

void FrameScheduler::newDocument(FrameSink* page) {
    if(Page* found = find_(page)) {
        found->frames.newDocument();
        pumpLater_();
    }
}

void FrameScheduler::rendererAnswered(FrameSink* page) {
    // A page alone is not held back, so its answer frees nothing.
    if(find_(page) != nullptr && pages_.size() > 1) {
        pumpLater_();
    }
}

bool FrameScheduler::heldBack_(const Page& page) const {
    return pages_.size() > 1 && page.sink->awaitsRendererAnswer();
}

FrameSink* FrameScheduler::next_(Clock::time_point now, Clock::time_point& wakeAt) const {
    // The two lists run in parallel, without the pages held back, so the index that comes back
    // picks the sink. The wake time therefore leaves those pages out too; oweWhileHeldBack_ adds
    // them.
    std::vector<FrameSink*> sinks;
    std::vector<const PageFrames*> frames;
    for(const auto& [sink, page] : pages_) {
        if(heldBack_(page)) {
            continue;
        }
        sinks.push_back(sink);
        frames.push_back(&page.frames);
    }
    FrameTurn turn = nextTurn(frames, lastTurnServedFirst_, now);
    wakeAt = turn.wakeAt;
    return turn.page ? sinks[*turn.page] : nullptr;
}

// Several requests before the task runs share one pump, and callers are not re-entered by it. The
// flag is cleared before pump_, so that a request made during the pump posts a new one.
void FrameScheduler::pumpLater_() {
    if(pumpPosted_) {
        return;
    }
    pumpPosted_ = true;
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    CefPostTask(TID_UI, [weak]() {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            self->pumpPosted_ = false;
            self->pump_();
        }
    });
}

void FrameScheduler::pump_() {
    removeClosedPages_();
    if(inFlight_ != 0) {
        oweWhileHeld_();
        return;
    }
    if(pages_.empty()) {
        return;
    }
    Clock::time_point wakeAt = Clock::time_point::max();
    Clock::time_point now = Clock::now();
    if(FrameSink* sink = next_(now, wakeAt)) {
        beginFrame_(sink);
    } else {
        // This goes before the wake-up is set, since it may move wakeAt earlier.
        oweWhileHeldBack_(now, wakeAt);
        wakeUpAt_(wakeAt);
    }
}

void FrameScheduler::oweWhileHeldBack_(Clock::time_point now, Clock::time_point& wakeAt) {
    for(auto& [sink, page] : pages_) {
        if(!heldBack_(page)) {
            page.waitingDebt.reset();
        } else if(page.frames.due() > now) {
            page.waitingDebt.reset();
            wakeAt = std::min(wakeAt, page.frames.due());
        } else if(!page.waitingDebt) {
            // A debt already there is kept, so that the wait counts from its start and not from
            // the latest pump.
            page.waitingDebt = sink->frameOwed();
        }
    }
}

// A time of max passes no test here and posts nothing, which is how "never" is expressed.
void FrameScheduler::wakeUpAt_(Clock::time_point when) {
    // An earlier wake-up is on its way and pumps again.
    if(when >= wakeUp_) {
        return;
    }
    wakeUp_ = when;
    // Rounded up, so as not to wake just before the page is due: 0.4 ms becomes 1 ms. A time
    // already past gives a negative delay, raised to 0 below.
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    CefPostDelayedTask(TID_UI, [weak]() {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            // Earlier requests don't cancel later tasks. With wake-ups posted for 100 and then 50,
            // the one at 50 clears the field; if its pump sets 200, the task at 100 leaves that
            // alone and merely pumps once more.
            if(self->wakeUp_ <= Clock::now()) {
                self->wakeUp_ = Clock::time_point::max();
            }
            self->pump_();
        }
    }, std::max<int64_t>(0, delay.count()));
}

// Needs a page that has an entry and no frame in flight; pump_ and onFrame_ see to both.
void FrameScheduler::beginFrame_(FrameSink* sink) {
    Page& page = pages_.at(sink);
    Clock::time_point now = Clock::now();
    FrameKind kind = page.frames.nextKind(now);
    page.frames.frameSent(kind, now);
    Json params = Json::object();
    if(kind == FrameKind::Screenshot) {
        params["screenshot"] = screenshotFormat();
    }
    // Counted up before use, so the first frame is 1 and 0 stays free for "none".
    int frame = ++lastFrame_;
    lastTurnServedFirst_ = page.frames.servedFirst(now);
    inFlight_ = frame;
    inFlightPage_ = sink;
    // Kept apart from the page, so that targetGone still recognises the frame after the page's
    // entry is erased.
    inFlightTarget_ = sink->mainFrameId();
    // Comes after the fields above, since it returns at once while inFlight_ is 0.
    oweWhileHeld_();
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    page.channel.send("HeadlessExperimental.beginFrame", std::move(params), [weak, frame, kind](const Json& result, const std::string& error) {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            self->onFrame_(frame, kind, result, error);
        }
    });
    stuckSince_ = now;
    checkStuckLater_(std::chrono::milliseconds(stuckFrameMs_));
}

void FrameScheduler::oweWhileHeld_() {
    if(inFlight_ == 0) {
        return;
    }
    Page* holder = find_(inFlightPage_);
    // The holder itself doesn't count: two pages with the holder among them give 2 > 1, the holder
    // alone 1 > 1, which is false, and one page left behind a closed holder 1 > 0.
    bool holdsOthers = pages_.size() > (holder != nullptr ? 1u : 0u);
    if(!holdsOthers) {
        inFlightDebt_.reset();
    }
    Clock::time_point now = Clock::now();
    Clock::time_point nextDue = Clock::time_point::max();
    for(auto& [sink, page] : pages_) {
        if(!holdsOthers) {
            page.waitingDebt.reset();
        } else if(&page == holder) {
            // A page whose turn comes owes on from when it began to wait.
            if(!inFlightDebt_) {
                // Moving the debt passes it on without a gap and leaves the page's own slot empty
                // for its next wait.
                inFlightDebt_ = page.waitingDebt ? std::move(page.waitingDebt) : sink->frameOwed();
            }
        } else if(page.frames.due() > now) {
            nextDue = std::min(nextDue, page.frames.due());
        } else if(!page.waitingDebt) {
            page.waitingDebt = sink->frameOwed();
        }
    }
    // A page that falls due behind the frame waits from then on.
    wakeUpAt_(nextDue);
}

void FrameScheduler::checkStuckLater_(Clock::duration delay) {
    // A check already posted is left to run even if its frame is over, as checkStuck_ measures
    // from stuckSince_. With a bound of 300 s, a frame sent at 200 s is found by the check at 300
    // s to have waited 100 s, and the check is posted again for the other 200 s.
    if(std::exchange(stuckCheckPosted_, true)) {
        return;
    }
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    CefPostDelayedTask(TID_UI, [weak]() {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            self->stuckCheckPosted_ = false;
            self->checkStuck_();
        }
    }, std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(delay).count()));
}

void FrameScheduler::checkStuck_() {
    if(inFlight_ == 0) {
        return;
    }
    Clock::duration bound = std::chrono::milliseconds(stuckFrameMs_);
    Clock::duration waited = Clock::now() - stuckSince_;
    if(waited < bound) {
        checkStuckLater_(bound - waited);
        return;
    }
    // A page ended for it is given as long again for its target to go.
    if(onStuck_()) {
        stuckSince_ = Clock::now();
        checkStuckLater_(bound);
    }
}

void FrameScheduler::onFrame_(int frame, FrameKind kind, const Json& result, const std::string& error) {
    // A frame of a page gone in Chromium, given back when it went.
    if(frame != inFlight_) {
        return;
    }
    // Looked up before frameOver_ clears the key. The pointer survives that call: a target closer
    // is only set once the page's entry is gone, and then this is null.
    Page* found = find_(inFlightPage_);
    frameOver_();
    if(found == nullptr) {
        pump_();
        return;
    }
    Page& page = *found;
    // A reference of its own, since the pump below may erase the entry before the picture is
    // shown.
    CefRefPtr<FrameSink> sink = page.sink;
    FrameResult seen = error.empty() ? resultOf_(page, kind, result) : FrameResult::Failed;
    FrameFollowUp followUp = page.frames.frameAnswered(kind, seen, Clock::now());
    // Shared, not copied: the page may be gone by the time it is shown.
    std::shared_ptr<const std::string> picture = seen == FrameResult::NewPicture ? page.lastScreenshot : nullptr;
    if(followUp.neverDrew) {
        reportNeverDrew_(sink.get());
    }
    // The next frame is drawn while this one is decoded and painted; a page
    // whose channel has closed meanwhile is let go by pump_ instead.
    if(followUp.nextAtOnce && page.channel.isOpen()) {
        beginFrame_(sink.get());
    } else {
        pump_();
    }
    // The entry may be gone by now, so only the local sink and picture are used.
    if(picture != nullptr) {
        sink->showFrame(*picture);
    }
}

FrameResult FrameScheduler::resultOf_(Page& page, FrameKind kind, const Json& result) {
    // Both kinds of probe are judged by damage alone; an answer without the field counts as no
    // damage.
    if(kind != FrameKind::Screenshot) {
        return result.value("hasDamage", false) ? FrameResult::Damage : FrameResult::NoDamage;
    }
    const std::string& screenshot = screenshotOf(result);
    if(screenshot.empty()) {
        return FrameResult::NoPicture;
    }
    if(page.lastScreenshot && screenshot == *page.lastScreenshot) {
        return FrameResult::SamePicture;
    }
    // A new string rather than a change to the old one, which a caller may still be showing.
    page.lastScreenshot = std::make_shared<const std::string>(screenshot);
    return FrameResult::NewPicture;
}

void FrameScheduler::reportNeverDrew_(FrameSink* sink) {
    CefRefPtr<FrameSink> keep = sink;
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    // A page that returns false is invalidated, since it would otherwise get no further frame; if
    // it was removed meanwhile, invalidate finds no entry and does nothing.
    CefPostTask(TID_UI, [weak, keep]() {
        if(!keep->pageNeverDrew()) {
            if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
                self->invalidate(keep.get());
            }
        }
    });
}

// Its page is ended, whose target goes; a frame that outlives its page's
// target being closed has a Chromium that no longer draws.
bool FrameScheduler::onStuck_() {
    if(Page* page = find_(inFlightPage_)) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "A page's frame is still unanswered; ending the page");
        CefRefPtr<FrameSink> sink = page->sink;
        sink->rendererHung();
        return true;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "A closed page's frame is still unanswered; ending its Chromium process");
    // The frame stays in flight after this, so nothing more is sent until it is answered or its
    // target goes, and returning false ends the checks.
    closeInFlightTarget_();
    if(processStuck_) {
        processStuck_();
    }
    return false;
}

}
