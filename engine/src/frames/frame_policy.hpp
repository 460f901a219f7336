#pragma once

// The rules by which the frame scheduler serves the pages of one Chromium
// process under begin-frame control, as functions of each page's state and
// the time given to them: which page gets the next frame, what kind of frame,
// and what its answer changes. No protocol, no timers.
//
// Input wakes its page: its next frame goes before every other. The focused
// page and pages with recent input are served first and as often as Chromium
// draws, taking at least every second turn; the others in turn, each up to
// 60 frames a second. A page whose frames stopped changing is only probed for
// damage, without a screenshot, less and less often, so that idle pages cost
// next to nothing.
//
// Measured: the frame after one with a screenshot always reports damage, so
// a settling probe follows every screenshot at once and its damage is not
// counted, unless input came while the screenshot drew; a page changing in
// just that moment on its own is caught by a screenshot taken now and then
// while probing.
//
// A page that has answered screenshots for a while after its load event
// without ever giving a picture, each at once, is one that the headless shell
// now and then leaves undrawn among many new ones: it is reported once. A
// renderer kept busy answers late instead, and draws once it yields. The time
// a page waits for its frames behind other pages' (a hung one's) is not
// counted: it could not draw meanwhile.
//
// A page slow to answer (its renderer busy with long script tasks, or a large
// view) holds the process's one frame while it draws. After a turn that
// held it for long, the page lets the pages that yield less go first for
// three times that long, so that it holds the process at most a quarter of
// the time they want it; with none of them due, it keeps its own pace. A new
// document ends its yield. A page whose answers have not given a picture yet
// does not yield (a lost frame still makes it): the time it gets to draw
// before it counts as undrawn is not shortened by load alone.
//
// A frame is never given up: Chromium ends its GPU process for a frame sent
// while another of its process is unanswered (measured). A probe that waited
// long for its renderer and found damage is followed by its picture at once,
// in the same turn, before the page lets others go first: its renderer has
// just answered, so what it drew (the result of a long click handler) shows.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace engine {

using FrameClock = std::chrono::steady_clock;
using FrameTime = FrameClock::time_point;

// A frame with a screenshot, a probe for damage, or the probe right after a screenshot.
enum class FrameKind { Screenshot, Probe, Settle };

// What the answer to a frame showed. A probe: whether anything was drawn. A
// screenshot: no picture, the same picture as the last one, or a new one.
// Failed: an error came instead.
enum class FrameResult { Failed, NoDamage, Damage, NoPicture, SamePicture, NewPicture };

// What follows from a frame's answer besides the page's next turn.
struct FrameFollowUp {
    // The page's next frame goes at once, before any other page's, in the
    // same turn: the settling probe, or the picture of a slow probe's damage.
    bool nextAtOnce = false;
    // The page has never drawn: it is reported now, once, and gets no frame
    // until it is invalidated.
    bool neverDrew = false;
};

// One page's state between its frames.
class PageFrames {
public:
    // A page whose frames begin now.
    explicit PageFrames(FrameTime now) : due_(now), dueAfterAnswer_(now), sentAt_(now), turnStartedAt_(now) {}

    void setFocus(bool focus, FrameTime now);
    // Input went to the page: a frame of it at once, before any other page's,
    // and it is served first for a while.
    void onInput(FrameTime now);
    // The page has handled that input: again a frame at once, before any
    // other, and it is served first for a while from now.
    void onInputHandled(FrameTime now);
    // The view changed: a new frame at once.
    void invalidate(FrameTime now);
    // The page may have changed unseen (a commit, a finished load): a
    // screenshot follows soon even if no probe finds damage.
    void expectChange(FrameTime now);
    // The page has fired its load event: one that has never drawn is given a
    // while from now to draw before it is taken for a page that never will.
    void loaded(FrameTime now);
    // The page shows a new document: what made it slow went with the old one.
    void newDocument() { yieldsUntil_ = FrameTime::min(); }

    // When the page is due for its next frame (max: not until invalidated).
    FrameTime due() const { return due_; }
    // Served first: focused, or with input in the last second.
    bool servedFirst(FrameTime now) const;
    // Its rank among the pages due: 2 woken by input until its picture is
    // taken (a page that keeps changing under input still leaves every second
    // turn to the others), 1 served first (unless the last turn was), 0 the others.
    int rank(bool lastTurnServedFirst, FrameTime now) const;
    // The kind of frame the page gets next.
    FrameKind nextKind(FrameTime now) const;

    // A frame of this kind went out.
    void frameSent(FrameKind kind, FrameTime now);
    // Its answer came: the page's next turn and what follows.
    FrameFollowUp frameAnswered(FrameKind kind, FrameResult result, FrameTime now);

    // Until when the page lets others go first (past: it does not).
    FrameTime yieldsUntil() const { return yieldsUntil_; }
    // How long its last turn held the process.
    FrameClock::duration lastTurn() const { return lastTurn_; }

private:
    // Where the page stands after its last answered frame.
    enum class Phase {
        // Nothing follows from it by itself (a probe, or no frame yet).
        Plain,
        // It had a screenshot: a settling probe follows.
        AfterScreenshot,
        // It was the settling probe: damage at the next probe means the page animates.
        AfterSettle,
        // Damage was found: a screenshot follows.
        PictureDue,
    };
    // Whether the page has given a picture, or has been reported as never drawing.
    enum class FirstPicture { Awaited, Given, ReportedMissing };

    bool inputWithin_(FrameTime now) const;
    bool probing_() const;
    FrameClock::duration interval_(FrameTime now) const;
    // When the next frame is due after an answer that showed no damage to follow at once.
    FrameTime nextDue_(FrameTime now) const;
    // Whether the frame showed something new.
    bool update_(FrameKind kind, FrameResult result, FrameTime now);
    bool updateFromProbe_(bool damage, bool afterSettle);
    bool updateFromScreenshot_(FrameResult result, FrameTime now);
    bool neverDrew_(FrameTime now);
    // The time it waited past its due time for this frame is not counted since its load event.
    void leaveOutWait_(FrameTime now);
    // Its turn is over: a long one makes it let others go first, if it may.
    void turnOver_(FrameTime now, bool mayYield);

    bool focused_ = false;
    std::optional<FrameTime> lastInput_;
    // Input came since the last screenshot: its next frame goes before all others.
    bool woken_ = false;
    FrameTime due_;
    // When its last answer made it due.
    FrameTime dueAfterAnswer_;
    // When its last frame went out.
    FrameTime sentAt_;
    // When its turn began: its last frame, or the screenshot before a settling probe.
    FrameTime turnStartedAt_;
    FrameClock::duration lastTurn_ = FrameClock::duration::zero();
    FrameTime yieldsUntil_ = FrameTime::min();
    // Its next frame goes on the turn of its last one.
    bool turnGoesOn_ = false;
    // Frames in a row that showed nothing new.
    int unchangedFrames_ = 0;
    Phase phase_ = Phase::Plain;
    // When a probe takes a screenshot after all (after a settling probe).
    FrameTime catchUpAt_ = FrameTime::max();
    FirstPicture firstPicture_ = FirstPicture::Awaited;
    // Screenshots answered without a picture since the page's load event, and
    // when that came, later by the time the page has since waited for its frames.
    int emptyScreenshots_ = 0;
    FrameTime loadedAt_ = FrameTime::max();
};

// Whose frame goes next among the pages of one process.
struct FrameTurn {
    // The index of the page; none when no page is due.
    std::optional<size_t> page;
    // When none is due: when the first one is (max: never).
    FrameTime wakeAt = FrameTime::max();
};

// The due page of the highest rank that is due longest (the first one on a
// tie). After a turn of a page not served first, a due page that is served
// first goes next, so that it gets at least every second turn; a page woken
// by input goes before all. But a page that lets others go first waits,
// until its yield ends, while a page that yields less is due before its own
// turn would be over (its last turn's time from now).
FrameTurn nextTurn(const std::vector<const PageFrames*>& pages, bool lastTurnServedFirst, FrameTime now);

}
