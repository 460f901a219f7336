/*
 * Paces the painting of several browsers that share one DevTools client, with one beginFrame
 * request outstanding at a time. Each entry carries a due time: the pump sends a frame for the
 * entry overdue longest, or sleeps until the next one is due, and the reply sets a new due time
 * and pumps again. Input, gained focus and invalidation make an entry due at once. The number in
 * inFlight_ ties the reply, the loss timer and removal together: whichever comes first clears it,
 * and the others then do nothing. Posted tasks hold weak pointers, so a shared_ptr must own the
 * scheduler.
 */
#include "frame_scheduler.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "cef_task.hpp"
#include "engine_browser.hpp"
#include "engine_log.hpp"

namespace engine {

namespace {

using namespace std::chrono_literals;

// A browser is served first for this long after its last input.
const auto InputWindow = 1s;
// Browsers not served first share about this many frames a second, each
// getting at most one frame per MinBackgroundInterval.
const int BackgroundFramesPerSecond = 10;
const auto MinBackgroundInterval = 200ms;
// After this many unchanged frames in a row a browser is only probed for
// damage, first after FirstProbeInterval, then twice as long each time.
const int ProbeAfter = 3;
const auto FirstProbeInterval = 50ms;
const auto LastProbeInterval = 1000ms;
// A frame unanswered this long is given up, so that one lost reply cannot stop every browser.
const int LostFrameMs = 5000;

Json screenshotFormat() {
    return {{"format", "jpeg"}, {"quality", 85}, {"optimizeForSpeed", true}};
}

}

// Looks at the file name alone, so a directory of that name does not count.
bool FrameScheduler::supports(const std::string& binary) {
    return std::filesystem::path(binary).filename().string().find("headless-shell") != std::string::npos;
}

std::vector<std::string> FrameScheduler::switches() {
    return {"--enable-begin-frame-control", "--run-all-compositor-stages-before-draw"};
}

FrameScheduler::FrameScheduler(std::shared_ptr<DevToolsClient> client) : client_(std::move(client)) {}

void FrameScheduler::add(Browser* browser, const std::string& sessionId) {
    Entry& entry = entries_[browser];
    entry.sessionId = sessionId;
    entry.due = Clock::now();
    pumpLater_();
}

void FrameScheduler::remove(Browser* browser) {
    entries_.erase(browser);
    // A frame of a closed page is never answered.
    if(inFlightBrowser_ == browser) {
        // With the number cleared, a late reply or loss timer for this frame no longer matches and
        // is dropped.
        inFlight_ = 0;
        inFlightBrowser_ = nullptr;
        pumpLater_();
    }
}

void FrameScheduler::setFocus(Browser* browser, bool focus) {
    auto entry = entries_.find(browser);
    if(entry == entries_.end()) {
        return;
    }
    // Losing focus leaves the due time alone; the slower pace starts with the interval computed
    // after the next reply.
    entry->second.focused = focus;
    if(focus) {
        entry->second.unchangedFrames = 0;
        entry->second.due = Clock::now();
        pumpLater_();
    }
}

void FrameScheduler::onInput(Browser* browser) {
    auto entry = entries_.find(browser);
    if(entry == entries_.end()) {
        return;
    }
    entry->second.lastInput = Clock::now();
    entry->second.unchangedFrames = 0;
    entry->second.due = entry->second.lastInput;
    pumpLater_();
}

void FrameScheduler::invalidate(Browser* browser) {
    auto entry = entries_.find(browser);
    if(entry == entries_.end()) {
        return;
    }
    // Forgetting the last picture makes the next one count as changed even if it is identical, so
    // it is shown again.
    entry->second.lastScreenshot.clear();
    entry->second.unchangedFrames = 0;
    entry->second.due = Clock::now();
    pumpLater_();
}

bool FrameScheduler::servedFirst_(const Entry& entry, Clock::time_point now) const {
    return entry.focused || now - entry.lastInput < InputWindow;
}

bool FrameScheduler::probing_(const Entry& entry) {
    return entry.unchangedFrames >= ProbeAfter;
}

FrameScheduler::Clock::duration FrameScheduler::interval_(const Entry& entry, Clock::time_point now) const {
    if(probing_(entry)) {
        // 3 unchanged frames give 50 ms, 4 give 100, 7 give 800, and from 8 on 1600 is cut to
        // 1000. The limit of 5 keeps the shift in range however long the count grows.
        int doublings = std::min(entry.unchangedFrames - ProbeAfter, 5);
        return std::min<Clock::duration>(FirstProbeInterval * (1 << doublings), LastProbeInterval);
    }
    if(servedFirst_(entry, now)) {
        return Clock::duration::zero();
    }
    long live = std::count_if(entries_.begin(), entries_.end(), [&](const auto& other) {
        return !probing_(other.second) && !servedFirst_(other.second, now);
    });
    // The count includes this entry: 5 live background browsers wait 500 ms each, while 1 or 2 get
    // the 200 ms minimum.
    return std::max<Clock::duration>(MinBackgroundInterval, 1000ms * live / BackgroundFramesPerSecond);
}

// The browser whose frame is due longest, or null and the time the next one is due.
Browser* FrameScheduler::next_(Clock::time_point now, Clock::time_point& wakeAt) const {
    Browser* ret = nullptr;
    Clock::time_point earliest = Clock::time_point::max();
    for(const auto& [browser, entry] : entries_) {
        // Age alone decides, so a focused browser that is due again at once still queues behind
        // one that has been overdue longer.
        if(entry.due < earliest) {
            earliest = entry.due;
            ret = browser;
        }
    }
    if(earliest > now) {
        wakeAt = earliest;
        return nullptr;
    }
    return ret;
}

void FrameScheduler::pumpLater_() {
    if(pumpPosted_) {
        return;
    }
    pumpPosted_ = true;
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    CefPostTask(TID_UI, [weak]() {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            // Cleared before pumping, so that a request made during the pump posts a new task.
            self->pumpPosted_ = false;
            self->pump_();
        }
    });
}

void FrameScheduler::pump_() {
    if(inFlight_ != 0 || entries_.empty()) {
        return;
    }
    Clock::time_point wakeAt = Clock::time_point::max();
    if(Browser* browser = next_(Clock::now(), wakeAt)) {
        beginFrame_(browser);
    } else {
        wakeUpAt_(wakeAt);
    }
}

void FrameScheduler::wakeUpAt_(Clock::time_point when) {
    // An earlier wake-up is on its way and pumps again.
    if(when >= wakeUp_) {
        return;
    }
    wakeUp_ = when;
    // Rounded up, 12.3 ms to 13: a task that ran early would leave wakeUp_ standing, and its pump
    // would then post no further wake-up.
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    CefPostDelayedTask(TID_UI, [weak]() {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            // A task overtaken by an earlier wake-up still runs; it must not clear a wakeUp_ that
            // belongs to a later task.
            if(self->wakeUp_ <= Clock::now()) {
                self->wakeUp_ = Clock::time_point::max();
            }
            self->pump_();
        }
    }, std::max<int64_t>(0, delay.count()));
}

void FrameScheduler::beginFrame_(Browser* browser) {
    const Entry& entry = entries_.at(browser);
    bool probe = probing_(entry);
    Json params = Json::object();
    // A probe asks for no picture, so its reply is judged by hasDamage alone.
    if(!probe) {
        params["screenshot"] = screenshotFormat();
    }
    int frame = ++lastFrame_;
    inFlight_ = frame;
    inFlightBrowser_ = browser;
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    client_->send("HeadlessExperimental.beginFrame", std::move(params), entry.sessionId,
                  [weak, frame, probe](const Json& result, const std::string& error) {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            self->onFrame_(frame, probe, result, error);
        }
    });
    CefPostDelayedTask(TID_UI, [weak, frame]() {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            self->onLost_(frame);
        }
    }, LostFrameMs);
}

void FrameScheduler::onFrame_(int frame, bool probe, const Json& result, const std::string& error) {
    if(frame != inFlight_) {
        return;
    }
    inFlight_ = 0;
    // Holds a reference for the showFrame call below, after the member has been cleared.
    CefRefPtr<Browser> browser = std::exchange(inFlightBrowser_, nullptr);
    auto found = entries_.find(browser.get());
    if(found != entries_.end()) {
        Entry& entry = found->second;
        std::string screenshot = error.empty() && !probe ? result.value("screenshotData", "") : "";
        // An error or a missing picture counts as unchanged, so a browser that keeps failing
        // slides into probing.
        bool changed = probe ? error.empty() && result.value("hasDamage", false)
                             : !screenshot.empty() && screenshot != entry.lastScreenshot;
        entry.unchangedFrames = changed ? 0 : entry.unchangedFrames + 1;
        Clock::time_point now = Clock::now();
        // A probe that found damage is followed by a frame with its picture at once.
        entry.due = now + (probe && changed ? Clock::duration::zero() : interval_(entry, now));
        if(!probe && changed) {
            entry.lastScreenshot = screenshot;
            // Comes after all updates to the entry, which is not used again, so removing the
            // browser during this call would leave no dangling access.
            browser->showFrame(screenshot);
        }
    }
    pump_();
}

void FrameScheduler::onLost_(int frame) {
    // The timer is not cancelled by a reply; for an answered frame the number differs and nothing
    // happens.
    if(frame != inFlight_) {
        return;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Chromium did not answer a frame in time; going on without it");
    // The entry keeps its old due time, so the browser stays overdue and can be picked again right
    // away.
    inFlight_ = 0;
    inFlightBrowser_ = nullptr;
    pump_();
}

}
