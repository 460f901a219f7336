#include "frames/frame_policy.hpp"

#include <algorithm>
#include <utility>

namespace engine {

namespace {

using namespace std::chrono_literals;

// A page is served first for this long after its last input.
const auto InputWindow = 1s;
// A page not served first gets a frame at most this often: every animating
// page is drawn in turn as fast as Chromium draws, up to 60 frames a second,
// since a client may be watching any of them.
const auto MinFrameInterval = 16ms;
// After this many unchanged frames in a row a page is only probed for
// damage, first after FirstProbeInterval, then twice as long each time.
const int ProbeAfter = 1;
const auto FirstProbeInterval = 50ms;
const auto LastProbeInterval = 1000ms;
// Probes of a page with recent input come this often: input shows at the
// first frame with damage, and a probe costs little.
const auto InputProbeInterval = 8ms;
// The first probe this long after a screenshot that changed, or that came
// while input did, has a screenshot instead, for a change made while the
// settling probe drew (its damage is not counted). Without input, every this
// many probes has one too, for the changes of the page's own timers.
const auto CatchUpDelay = 250ms;
const int ScreenshotWhileProbingEvery = 16;
// A page whose screenshots came back empty this many times over this long
// after its load event, without a picture ever, does not draw. Before its
// load a page may well have none: while many pages start, the first
// picture came up to 17 s after the page began to run (traced).
const int EmptyScreenshotsOfAnUndrawnPage = 3;
const auto UndrawnPageAfter = 5s;
// A turn that held the process longer than this (a screenshot of 1024x741
// takes about 40 ms, up to 230 ms under load) makes its page let others go
// first for this many times as long.
const auto SlowTurn = 100ms;
const int YieldPerTurn = 3;

}

void PageFrames::setFocus(bool focus, FrameTime now) {
    focused_ = focus;
    if(focus) {
        unchangedFrames_ = 0;
        due_ = now;
    }
}

void PageFrames::onInput(FrameTime now) {
    lastInput_ = now;
    unchangedFrames_ = std::min(unchangedFrames_, ProbeAfter);
    due_ = now;
    woken_ = true;
}

// What the input changes shows only from now on, however long its handler
// ran: the page is served as if the input came now.
void PageFrames::onInputHandled(FrameTime now) {
    onInput(now);
}

void PageFrames::invalidate(FrameTime now) {
    unchangedFrames_ = 0;
    due_ = now;
}

void PageFrames::expectChange(FrameTime now) {
    catchUpAt_ = std::min(catchUpAt_, now + CatchUpDelay);
    unchangedFrames_ = std::min(unchangedFrames_, ProbeAfter);
    due_ = std::min(due_, now + FirstProbeInterval);
}

void PageFrames::loaded(FrameTime now) {
    if(firstPicture_ != FirstPicture::Given) {
        loadedAt_ = now;
        emptyScreenshots_ = 0;
    }
}

bool PageFrames::inputWithin_(FrameTime now) const {
    return lastInput_ && now - *lastInput_ < InputWindow;
}

bool PageFrames::servedFirst(FrameTime now) const {
    return focused_ || inputWithin_(now);
}

bool PageFrames::probing_() const {
    return unchangedFrames_ >= ProbeAfter;
}

int PageFrames::rank(bool lastTurnServedFirst, FrameTime now) const {
    if(due_ > now) {
        return 0;
    }
    bool woken = woken_ && inputWithin_(now);
    if(woken && (probing_() || !lastTurnServedFirst)) {
        return 2;
    }
    return !lastTurnServedFirst && servedFirst(now) ? 1 : 0;
}

FrameKind PageFrames::nextKind(FrameTime now) const {
    // Until a page gives its first picture only a screenshot tells whether it draws.
    if(!probing_() || phase_ == Phase::PictureDue || firstPicture_ != FirstPicture::Given) {
        return FrameKind::Screenshot;
    }
    if(phase_ == Phase::AfterScreenshot) {
        return FrameKind::Settle;
    }
    bool periodic = unchangedFrames_ % ScreenshotWhileProbingEvery == 0 && !inputWithin_(now);
    return now >= catchUpAt_ || periodic ? FrameKind::Screenshot : FrameKind::Probe;
}

FrameClock::duration PageFrames::interval_(FrameTime now) const {
    if(probing_() && inputWithin_(now)) {
        return InputProbeInterval;
    }
    if(probing_()) {
        int doublings = std::min(unchangedFrames_ - ProbeAfter, 5);
        return std::min<FrameClock::duration>(FirstProbeInterval * (1 << doublings), LastProbeInterval);
    }
    return servedFirst(now) ? FrameClock::duration::zero() : FrameClock::duration(MinFrameInterval);
}

// Probes are spaced from the last answer, an animating page's frames from
// the start of the last one: a frame that took longer is followed at once.
FrameTime PageFrames::nextDue_(FrameTime now) const {
    FrameClock::duration interval = interval_(now);
    return probing_() ? now + interval : std::max(now, sentAt_ + interval);
}

void PageFrames::frameSent(FrameKind kind, FrameTime now) {
    leaveOutWait_(now);
    sentAt_ = now;
    // The settling probe goes at once after the screenshot: one turn.
    if(kind != FrameKind::Settle && !turnGoesOn_) {
        turnStartedAt_ = now;
    }
    turnGoesOn_ = false;
    // The picture that shows the input is on its way.
    woken_ = woken_ && kind != FrameKind::Screenshot;
}

// A page that waited past its due time for its frame (behind another page's,
// which may hang for a while) could not draw meanwhile: that wait is not
// counted in the time it is given after its load event to draw. Input while
// it waits makes it due later, not its wait shorter.
void PageFrames::leaveOutWait_(FrameTime now) {
    FrameTime waitedFrom = std::max(std::min(dueAfterAnswer_, due_), loadedAt_);
    if(firstPicture_ == FirstPicture::Awaited && now > waitedFrom) {
        loadedAt_ += now - waitedFrom;
    }
}

void PageFrames::turnOver_(FrameTime now, bool mayYield) {
    lastTurn_ = now - turnStartedAt_;
    yieldsUntil_ = mayYield && lastTurn_ > SlowTurn ? now + YieldPerTurn * lastTurn_ : FrameTime::min();
}

FrameFollowUp PageFrames::frameAnswered(FrameKind kind, FrameResult result, FrameTime now) {
    bool changed = result != FrameResult::Failed && update_(kind, result, now);
    // Damage found by a probe is followed by its picture at once.
    bool pictureAtOnce = (kind == FrameKind::Probe && changed) || phase_ == Phase::PictureDue;
    // Its renderer has just answered after a long wait: the picture goes
    // before the page lets others go first for that wait.
    turnGoesOn_ = pictureAtOnce && kind == FrameKind::Probe && now - turnStartedAt_ > SlowTurn;
    if(!turnGoesOn_) {
        // A page whose answers have given no picture yet does not yield: the
        // time it gets to draw before it counts as undrawn is its own, not
        // shortened by a slow neighbour or by load alone.
        turnOver_(now, firstPicture_ != FirstPicture::Awaited);
    }
    due_ = pictureAtOnce ? now : nextDue_(now);
    dueAfterAnswer_ = due_;
    FrameFollowUp ret;
    ret.neverDrew = kind == FrameKind::Screenshot && result != FrameResult::Failed && neverDrew_(now);
    // A settling probe goes at once, leaving a page no time to change unseen.
    ret.nextAtOnce = turnGoesOn_ || nextKind(now) == FrameKind::Settle;
    return ret;
}

bool PageFrames::update_(FrameKind kind, FrameResult result, FrameTime now) {
    switch(kind) {
    case FrameKind::Settle:
        // Input that came while the screenshot drew may have made this damage.
        if(woken_ && result == FrameResult::Damage) {
            unchangedFrames_ = ProbeAfter;
            phase_ = Phase::PictureDue;
        } else {
            phase_ = Phase::AfterSettle;
        }
        return false;
    case FrameKind::Probe:
        return updateFromProbe_(result == FrameResult::Damage, std::exchange(phase_, Phase::Plain) == Phase::AfterSettle);
    case FrameKind::Screenshot:
        return updateFromScreenshot_(result, now);
    }
    return false;
}

bool PageFrames::updateFromProbe_(bool damage, bool afterSettle) {
    if(!damage) {
        ++unchangedFrames_;
    } else if(afterSettle) {
        // Changed again right after its picture: the page animates.
        unchangedFrames_ = 0;
    } else {
        unchangedFrames_ = ProbeAfter;
        phase_ = Phase::PictureDue;
    }
    return damage;
}

bool PageFrames::updateFromScreenshot_(FrameResult result, FrameTime now) {
    if(result != FrameResult::NoPicture) {
        firstPicture_ = FirstPicture::Given;
    }
    // Only a quick answer without a picture tells of a page left undrawn: a
    // renderer kept busy answers late, and draws once it yields.
    emptyScreenshots_ += result == FrameResult::NoPicture && now - sentAt_ <= SlowTurn ? 1 : 0;
    bool changed = result == FrameResult::NewPicture;
    bool mayChangeSoon = changed || inputWithin_(now);
    catchUpAt_ = mayChangeSoon ? now + CatchUpDelay : FrameTime::max();
    // A still page that changed once (a click) goes on probing after its
    // picture, instead of taking screenshots until one shows nothing new.
    unchangedFrames_ = changed ? (phase_ == Phase::PictureDue ? ProbeAfter : 0) : unchangedFrames_ + 1;
    phase_ = Phase::AfterScreenshot;
    return changed;
}

bool PageFrames::neverDrew_(FrameTime now) {
    if(firstPicture_ != FirstPicture::Awaited || loadedAt_ == FrameTime::max() ||
       emptyScreenshots_ < EmptyScreenshotsOfAnUndrawnPage || now - loadedAt_ < UndrawnPageAfter) {
        return false;
    }
    firstPicture_ = FirstPicture::ReportedMissing;
    // No frame of the page goes out until it is invalidated.
    due_ = FrameTime::max();
    return true;
}

namespace {

// Whether the page waits for a page that yields less, due before its own turn would be over.
bool heldBack(const PageFrames& page, const std::vector<const PageFrames*>& pages, FrameTime now) {
    if(now >= page.yieldsUntil()) {
        return false;
    }
    return std::any_of(pages.begin(), pages.end(), [&](const PageFrames* other) {
        return other->yieldsUntil() < page.yieldsUntil() && other->due() <= now + page.lastTurn();
    });
}

}

FrameTurn nextTurn(const std::vector<const PageFrames*>& pages, bool lastTurnServedFirst, FrameTime now) {
    FrameTurn ret;
    FrameTime earliest = FrameTime::max();
    int retRank = 0;
    for(size_t index = 0; index < pages.size(); ++index) {
        const PageFrames& page = *pages[index];
        bool held = heldBack(page, pages, now);
        // A page held back is due once its yield ends, at the latest.
        FrameTime due = held ? std::max(page.due(), page.yieldsUntil()) : page.due();
        int rank = held ? 0 : page.rank(lastTurnServedFirst, now);
        if(rank > retRank || (rank == retRank && due < earliest)) {
            earliest = due;
            ret.page = index;
            retRank = rank;
        }
    }
    if(earliest > now) {
        return {std::nullopt, earliest};
    }
    return ret;
}

}
