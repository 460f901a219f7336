#include "frames/frame_scheduler.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "cef_task.hpp"
#include "browsers/browser.hpp"
#include "chromium/engine_log.hpp"

namespace engine {

namespace {

using namespace std::chrono_literals;

// A browser is served first for this long after its last input.
const auto InputWindow = 1s;
// A browser not served first begins a frame at most this often: every
// animating browser is drawn in turn as fast as Chromium draws, up to 60
// frames a second, since a client may be watching any of them.
const auto MinFrameInterval = 16ms;
// After this many unchanged frames in a row a browser is only probed for
// damage, first after FirstProbeInterval, then twice as long each time.
const int ProbeAfter = 1;
const auto FirstProbeInterval = 50ms;
const auto LastProbeInterval = 1000ms;
// Probes of a browser with recent input come this often: input shows at the
// first frame with damage, and a probe costs little.
const auto InputProbeInterval = 8ms;
// The first probe this long after a screenshot that changed, or that came
// while input did, has a screenshot instead, for a change made while the
// settling probe drew (its damage is not counted). Without input, every this
// many probes has one too, for the changes of the page's own timers.
const auto CatchUpDelay = 250ms;
const int ScreenshotWhileProbingEvery = 16;
// A frame unanswered this long for each 1024x768 pixels of its view is
// given up, so that one lost reply cannot stop every browser; a large view
// takes longer to draw (4096x4096 took over 5 s on a loaded machine), and a
// frame given up while Chromium still draws it makes the next one overlap it.
const int LostFrameMsPerScreen = 5000;
const int LostFrameMsMost = 60000;

int lostFrameMs(const Browser& browser) {
    double screens = double(browser.viewWidth()) * browser.viewHeight() / (1024.0 * 768.0);
    return int(std::clamp(LostFrameMsPerScreen * screens, double(LostFrameMsPerScreen), double(LostFrameMsMost)));
}
// A page whose screenshots came back empty this many times over this long
// after its load event, without a picture ever, does not draw. Before its
// load a page may well have none: while many pages start, the first
// picture came up to 17 s after the page began to run (traced).
const int EmptyScreenshotsOfAnUndrawnPage = 3;
const auto UndrawnPageAfter = 5s;

// Lossless, so that the host gets the page's own pixels.
Json screenshotFormat() {
    return {{"format", "png"}, {"optimizeForSpeed", true}};
}

// The screenshot of a frame's answer, not copied; empty when it has none.
const std::string& screenshotOf(const Json& result) {
    static const std::string none;
    auto found = result.find("screenshotData");
    return found != result.end() && found->is_string() ? found->get_ref<const std::string&>() : none;
}

}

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
    entry->second.unchangedFrames = std::min(entry->second.unchangedFrames, ProbeAfter);
    wake_(entry->second);
}

void FrameScheduler::onInputHandled(Browser* browser) {
    auto entry = entries_.find(browser);
    if(entry != entries_.end()) {
        wake_(entry->second);
    }
}

void FrameScheduler::wake_(Entry& entry) {
    entry.due = Clock::now();
    entry.woken = true;
    pumpLater_();
}

void FrameScheduler::invalidate(Browser* browser) {
    auto entry = entries_.find(browser);
    if(entry == entries_.end()) {
        return;
    }
    entry->second.lastScreenshot.clear();
    entry->second.unchangedFrames = 0;
    entry->second.due = Clock::now();
    pumpLater_();
}

void FrameScheduler::expectChange(Browser* browser) {
    auto entry = entries_.find(browser);
    if(entry == entries_.end()) {
        return;
    }
    Clock::time_point now = Clock::now();
    entry->second.catchUpAt = std::min(entry->second.catchUpAt, now + CatchUpDelay);
    entry->second.unchangedFrames = std::min(entry->second.unchangedFrames, ProbeAfter);
    entry->second.due = std::min(entry->second.due, now + FirstProbeInterval);
    pumpLater_();
}

void FrameScheduler::loaded(Browser* browser) {
    auto entry = entries_.find(browser);
    if(entry != entries_.end() && !entry->second.drew) {
        entry->second.loadedAt = Clock::now();
        entry->second.emptyScreenshots = 0;
    }
}

bool FrameScheduler::servedFirst_(const Entry& entry, Clock::time_point now) {
    return entry.focused || now - entry.lastInput < InputWindow;
}

bool FrameScheduler::probing_(const Entry& entry) {
    return entry.unchangedFrames >= ProbeAfter;
}

FrameScheduler::Kind FrameScheduler::kindOf_(const Entry& entry, Clock::time_point now) {
    // Until a page gives its first picture only a screenshot tells whether it draws.
    if(!probing_(entry) || entry.pictureDue || !entry.drew) {
        return Kind::Screenshot;
    }
    if(entry.settling) {
        return Kind::Settle;
    }
    bool periodic = entry.unchangedFrames % ScreenshotWhileProbingEvery == 0 && now - entry.lastInput >= InputWindow;
    return now >= entry.catchUpAt || periodic ? Kind::Screenshot : Kind::Probe;
}

FrameScheduler::Clock::duration FrameScheduler::interval_(const Entry& entry, Clock::time_point now) {
    if(probing_(entry) && now - entry.lastInput < InputWindow) {
        return InputProbeInterval;
    }
    if(probing_(entry)) {
        int doublings = std::min(entry.unchangedFrames - ProbeAfter, 5);
        return std::min<Clock::duration>(FirstProbeInterval * (1 << doublings), LastProbeInterval);
    }
    return servedFirst_(entry, now) ? Clock::duration::zero() : Clock::duration(MinFrameInterval);
}

// The rank of a due entry: woken by input until its picture is taken (a
// page that keeps changing under input still leaves every second turn to
// the others), then served first (unless the last turn was), then the others.
int FrameScheduler::rank_(const Entry& entry, Clock::time_point now) const {
    if(entry.due > now) {
        return 0;
    }
    bool woken = entry.woken && now - entry.lastInput < InputWindow;
    if(woken && (probing_(entry) || !lastTurnServedFirst_)) {
        return 2;
    }
    return !lastTurnServedFirst_ && servedFirst_(entry, now) ? 1 : 0;
}

// The due browser of the highest rank that is due longest, or null and the
// time the next one is due. After a turn of a browser not served first, a
// due browser that is served first goes next, so that it gets at least every
// second turn; a browser woken by input goes before all.
Browser* FrameScheduler::next_(Clock::time_point now, Clock::time_point& wakeAt) const {
    Browser* ret = nullptr;
    Clock::time_point earliest = Clock::time_point::max();
    int retRank = 0;
    for(const auto& [browser, entry] : entries_) {
        int rank = rank_(entry, now);
        if(rank > retRank || (rank == retRank && entry.due < earliest)) {
            earliest = entry.due;
            ret = browser;
            retRank = rank;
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
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    CefPostDelayedTask(TID_UI, [weak]() {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            if(self->wakeUp_ <= Clock::now()) {
                self->wakeUp_ = Clock::time_point::max();
            }
            self->pump_();
        }
    }, std::max<int64_t>(0, delay.count()));
}

// Probes are spaced from the last answer, an animating browser's frames from
// the start of the last one: a frame that took longer is followed at once.
FrameScheduler::Clock::time_point FrameScheduler::nextDue_(const Entry& entry, Clock::time_point now) {
    Clock::duration interval = interval_(entry, now);
    return probing_(entry) ? now + interval : std::max(now, entry.begunAt + interval);
}

void FrameScheduler::beginFrame_(Browser* browser) {
    Entry& entry = entries_.at(browser);
    entry.begunAt = Clock::now();
    Kind kind = kindOf_(entry, entry.begunAt);
    // The picture that shows the input is on its way.
    entry.woken = entry.woken && kind != Kind::Screenshot;
    Json params = Json::object();
    if(kind == Kind::Screenshot) {
        params["screenshot"] = screenshotFormat();
    }
    int frame = ++lastFrame_;
    lastTurnServedFirst_ = servedFirst_(entry, Clock::now());
    inFlight_ = frame;
    inFlightBrowser_ = browser;
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    client_->send("HeadlessExperimental.beginFrame", std::move(params), entry.sessionId,
                  [weak, frame, kind](const Json& result, const std::string& error) {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            self->onFrame_(frame, kind, result, error);
        }
    });
    CefPostDelayedTask(TID_UI, [weak, frame]() {
        if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
            self->onLost_(frame);
        }
    }, lostFrameMs(*browser));
}

void FrameScheduler::onFrame_(int frame, Kind kind, const Json& result, const std::string& error) {
    if(frame != inFlight_) {
        return;
    }
    inFlight_ = 0;
    CefRefPtr<Browser> browser = std::exchange(inFlightBrowser_, nullptr);
    auto found = entries_.find(browser.get());
    if(found == entries_.end()) {
        pump_();
        return;
    }
    Entry& entry = found->second;
    bool changed = error.empty() && update_(entry, kind, result);
    Clock::time_point now = Clock::now();
    // Damage found by a probe is followed by its picture at once.
    entry.due = (kind == Kind::Probe && changed) || entry.pictureDue ? now : nextDue_(entry, now);
    const std::string* picture = kind == Kind::Screenshot && changed ? &screenshotOf(result) : nullptr;
    if(kind == Kind::Screenshot && error.empty()) {
        checkDrew_(browser.get(), entry, now);
    }
    // The next frame is drawn while this one is decoded and painted. A
    // settling probe goes at once, leaving a page no time to change unseen.
    if(kindOf_(entry, now) == Kind::Settle) {
        beginFrame_(browser.get());
    } else {
        pump_();
    }
    if(picture != nullptr) {
        browser->showFrame(*picture);
    }
}

bool FrameScheduler::update_(Entry& entry, Kind kind, const Json& result) {
    entry.settling = kind == Kind::Screenshot;
    if(kind == Kind::Settle) {
        entry.justSettled = true;
        // Input that came while the screenshot drew may have made this damage.
        if(entry.woken && result.value("hasDamage", false)) {
            entry.unchangedFrames = ProbeAfter;
            entry.pictureDue = true;
        }
        return false;
    }
    if(kind == Kind::Probe) {
        return updateFromProbe_(entry, result.value("hasDamage", false));
    }
    entry.justSettled = false;
    const std::string& screenshot = screenshotOf(result);
    entry.drew = entry.drew || !screenshot.empty();
    entry.emptyScreenshots += screenshot.empty() ? 1 : 0;
    bool changed = !screenshot.empty() && screenshot != entry.lastScreenshot;
    Clock::time_point now = Clock::now();
    bool mayChangeSoon = changed || now - entry.lastInput < InputWindow;
    entry.catchUpAt = mayChangeSoon ? now + CatchUpDelay : Clock::time_point::max();
    if(changed) {
        entry.lastScreenshot = screenshot;
    }
    // A still page that changed once (a click) goes on probing after its
    // picture, instead of taking screenshots until one shows nothing new.
    entry.unchangedFrames = changed ? (entry.pictureDue ? ProbeAfter : 0) : entry.unchangedFrames + 1;
    entry.pictureDue = false;
    return changed;
}

bool FrameScheduler::updateFromProbe_(Entry& entry, bool damage) {
    bool afterPicture = std::exchange(entry.justSettled, false);
    if(!damage) {
        ++entry.unchangedFrames;
    } else if(afterPicture) {
        // Changed again right after its picture: the page animates.
        entry.unchangedFrames = 0;
    } else {
        entry.unchangedFrames = ProbeAfter;
        entry.pictureDue = true;
    }
    return damage;
}

void FrameScheduler::checkDrew_(Browser* browser, Entry& entry, Clock::time_point now) {
    if(entry.drew || entry.reopenAsked || entry.loadedAt == Clock::time_point::max() ||
       entry.emptyScreenshots < EmptyScreenshotsOfAnUndrawnPage || now - entry.loadedAt < UndrawnPageAfter) {
        return;
    }
    entry.reopenAsked = true;
    // No frame of the page goes out while it closes; if the browser keeps it, frames go on.
    entry.due = Clock::time_point::max();
    CefRefPtr<Browser> keep = browser;
    std::weak_ptr<FrameScheduler> weak = weak_from_this();
    CefPostTask(TID_UI, [weak, keep]() {
        if(!keep->reopenUndrawnPage()) {
            if(std::shared_ptr<FrameScheduler> self = weak.lock()) {
                self->invalidate(keep.get());
            }
        }
    });
}

void FrameScheduler::onLost_(int frame) {
    if(frame != inFlight_) {
        return;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Chromium did not answer a frame in time; going on without it");
    inFlight_ = 0;
    inFlightBrowser_ = nullptr;
    pump_();
}

}
