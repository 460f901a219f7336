// The frame scheduler's rules alone, on a clock the test moves: what kind of
// frame a page gets and when, what each answer changes, when a page is taken
// for one that never draws, and which of several pages goes next, also when
// some are slow to answer.

#include "frames/frame_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace enginetest {
namespace {

using namespace std::chrono_literals;
using engine::FrameKind;
using engine::FrameResult;
using engine::FrameTime;
using engine::PageFrames;

// Drives PageFrames and nextTurn with invented answers and a clock moved by hand, so neither a
// browser nor real waiting takes part. OnePage replays a table of steps on a single page and
// checks the frame's kind, its follow-up and the next due time. Process lets several simulated
// pages share one clock and writes down who went when. In both, a frame passes through nextKind,
// frameSent and frameAnswered in that order, and a follow-up with nextAtOnce is obeyed before
// anything else happens. The last tests call the policy directly. Times are reckoned from Start.
const FrameTime Start = FrameTime{} + 1h;

// The next frame after an answer: how many milliseconds later it is due, or
// one of these.
const int AtOnce = -1;  // a settling probe goes at once, before any other page
const int Never = -2;   // none until the page is invalidated
// The due time is not compared. The step still fails if the answer asks for another frame at once,
// since that is checked for every frame.
const int Unchecked = -3;

int msSince(FrameTime from, FrameTime to) {
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

enum class Event { Frame, Input, InputHandled, Focus, Load, ExpectChange, Invalidate, Wait };

// One line of a scenario: a frame with what is expected of it, or something that happens to the
// page between frames. The builders below fill it by position, so the order of the first five
// fields matters to them.
struct Step {
    Event event;
    // Frame: the kind that goes out, what its answer shows, when the next one goes.
    FrameKind kind = FrameKind::Screenshot;
    FrameResult result = FrameResult::NoDamage;
    int next = Unchecked;
    // Frame: that many alike. Wait: milliseconds.
    int times = 1;
    // Frame: input comes after it went out, before its answer.
    bool inputWhileDrawn = false;
    // Frame: its answer gets the page reported as never drawing.
    bool reported = false;
    // Frame: how many milliseconds Chromium takes to answer it.
    int drawMs = 0;
};

Step shot(FrameResult result, int next, int times = 1) {
    return {Event::Frame, FrameKind::Screenshot, result, next, times};
}
Step probe(FrameResult result, int next, int times = 1) {
    return {Event::Frame, FrameKind::Probe, result, next, times};
}
Step settle(FrameResult result, int next) {
    return {Event::Frame, FrameKind::Settle, result, next};
}
Step shotDuringInput(FrameResult result, int next) {
    Step step = shot(result, next);
    step.inputWhileDrawn = true;
    return step;
}
// Takes and returns a whole step, so it can wrap what another builder made, as in drawnFor(101,
// shot(...)).
Step drawnFor(int ms, Step step) {
    step.drawMs = ms;
    return step;
}
// The answer that gets a page reported: no picture, and no further frame due until something wakes
// the page.
Step shotReported() {
    Step step = shot(FrameResult::NoPicture, Never);
    step.reported = true;
    return step;
}
// The milliseconds land in times, which a Wait reads as its length; the other events ignore them.
Step event(Event what, int ms = 0) {
    return {what, FrameKind::Screenshot, FrameResult::NoDamage, Unchecked, ms};
}

// The steps in order, each checked, on one page whose frames are answered at
// once unless a step says otherwise; the next frame's time counts from the answer.
class OnePage {
public:
    void run(const std::vector<Step>& steps, const std::string& name) {
        for(size_t index = 0; index < steps.size(); ++index) {
            const Step& step = steps[index];
            // Only frames repeat. A Wait of 1000 would otherwise be applied a thousand times, each
            // time for a second.
            for(int time = 0; time < (step.event == Event::Frame ? step.times : 1); ++time) {
                // Names the place in a failure message: the second of several alike frames in step
                // 4 is "step 4.2". Steps count from 1.
                std::string where = name + ", step " + std::to_string(index + 1) + (step.times > 1 ? "." + std::to_string(time + 1) : "") +
                                    " at " + std::to_string(msSince(Start, now_)) + " ms";
                apply_(step, where);
            }
        }
    }

private:
    void apply_(const Step& step, const std::string& where) {
        switch(step.event) {
        case Event::Frame:
            frame_(step, where);
            break;
        case Event::Input:
            page_.onInput(now_);
            break;
        case Event::InputHandled:
            page_.onInputHandled(now_);
            break;
        case Event::Focus:
            // Focus is only ever given here, not taken away.
            page_.setFocus(true, now_);
            break;
        case Event::Load:
            page_.loaded(now_);
            break;
        case Event::ExpectChange:
            page_.expectChange(now_);
            break;
        case Event::Invalidate:
            page_.invalidate(now_);
            break;
        case Event::Wait:
            now_ += std::chrono::milliseconds(step.times);
            break;
        }
    }

    // Sends one frame and answers it, checking the page before and after. It stands for the
    // scheduler: it moves the clock to the due time, asks for the kind, reports the frame as sent,
    // and hands the step's result back as the answer.
    void frame_(const Step& step, const std::string& where) {
        // A settling probe goes out without waiting for a due time, so due() is not consulted for
        // it.
        if(!settleNow_) {
            // ASSERT leaves this method only; the run goes on with the next step, so one missing
            // frame can bring further failures after it.
            ASSERT_NE(page_.due(), FrameTime::max()) << where << ": no frame is due";
            // The clock does not go back: after a Wait that went past the due time, the frame goes
            // out late, at the present time.
            now_ = std::max(now_, page_.due());
        }
        FrameKind kind = page_.nextKind(now_);
        // The frame goes on with the kind the page chose, not the expected one, so the page's
        // state stays consistent after a mismatch.
        EXPECT_EQ(kind, step.kind) << where;
        page_.frameSent(kind, now_);
        if(step.inputWhileDrawn) {
            // Between sending and answering, because input at this point may change what the
            // answer means to the page.
            page_.onInput(now_);
        }
        now_ += std::chrono::milliseconds(step.drawMs);
        engine::FrameFollowUp followUp = page_.frameAnswered(kind, step.result, now_);
        settleNow_ = followUp.nextAtOnce;
        EXPECT_EQ(followUp.neverDrew, step.reported) << where;
        // Holds for every frame step: a next of 0 means due now but open to other pages, while
        // AtOnce means within the same turn.
        EXPECT_EQ(followUp.nextAtOnce, step.next == AtOnce) << where;
        if(step.next == Never) {
            EXPECT_EQ(page_.due(), FrameTime::max()) << where;
        } else if(step.next >= 0) {
            // Counted from the answer, not from the sending: a changing page whose frame took 10
            // ms is due 6 ms later, which makes 16 from its start.
            EXPECT_EQ(msSince(now_, page_.due()), step.next) << where;
        }
    }

    FrameTime now_ = Start;
    PageFrames page_{Start};
    // Carries the last answer's nextAtOnce over to the next frame step.
    bool settleNow_ = false;
};

struct PageCase {
    const char* name;
    std::vector<Step> steps;
};

// A page that drew, then stopped changing: after it, the next probe is due in 50 ms.
std::vector<Step> stillPage(std::vector<Step> then) {
    // With frames answered at once, the pictures go out at 0 and 16 ms, the settling probe at 16
    // ms too, and the first probe of the steps that follow is due at 66 ms. Those steps count from
    // 4 in failure messages.
    std::vector<Step> steps = {
        shot(FrameResult::NewPicture, 16),
        shot(FrameResult::SamePicture, AtOnce),
        // The frame after a screenshot always shows damage: not counted.
        settle(FrameResult::Damage, 50),
    };
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

TEST(FramePolicy, APageGetsTheFrameKindsAndTimesItsAnswersCallFor) {
    // The number after a probe's result is the wait it leads to. Two worked cases: after a changed
    // screenshot, probes follow at 50 and 150 ms, and the next frame, at 350 ms, is the first one
    // past 250 ms and takes a screenshot. Input shortens the waits to 8 ms but the longer ones
    // keep growing underneath: two probes stand in for 100 and 200 ms, so the first one after that
    // second leads to 400.
    const PageCase cases[] = {
        {"a changing page gets a screenshot every 16 ms", {shot(FrameResult::NewPicture, 16, 4)}},
        {"a changing page's 16 ms count from the start of its last frame: a slow one is followed at once",
         {drawnFor(10, shot(FrameResult::NewPicture, 6)), drawnFor(40, shot(FrameResult::NewPicture, 0)),
          drawnFor(16, shot(FrameResult::NewPicture, 0))}},
        {"a still page's probes count from the answer",
         stillPage({drawnFor(30, probe(FrameResult::NoDamage, 100)), drawnFor(70, probe(FrameResult::NoDamage, 200))})},
        {"the focused page gets its next frame as soon as Chromium draws", {event(Event::Focus), shot(FrameResult::NewPicture, 0, 3)}},
        {"a still page is probed, from 50 ms up to once a second",
         stillPage({probe(FrameResult::NoDamage, 100), probe(FrameResult::NoDamage, 200), probe(FrameResult::NoDamage, 400),
                    probe(FrameResult::NoDamage, 800), probe(FrameResult::NoDamage, 1000), probe(FrameResult::NoDamage, 1000)})},
        {"every sixteenth frame of a still page has a screenshot",
         stillPage({probe(FrameResult::NoDamage, Unchecked, 15), shot(FrameResult::SamePicture, AtOnce), settle(FrameResult::NoDamage, 1000),
                    probe(FrameResult::NoDamage, 1000)})},
        {"a probe that finds damage is followed by a screenshot at once, and probing goes on",
         stillPage({probe(FrameResult::NoDamage, 100), probe(FrameResult::Damage, 0), shot(FrameResult::NewPicture, AtOnce),
                    settle(FrameResult::Damage, 50), probe(FrameResult::NoDamage, 100)})},
        {"the first probe 250 ms after a changed screenshot takes a screenshot",
         stillPage({probe(FrameResult::NoDamage, 100), probe(FrameResult::Damage, 0), shot(FrameResult::NewPicture, AtOnce),
                    settle(FrameResult::Damage, 50), probe(FrameResult::NoDamage, 100), probe(FrameResult::NoDamage, 200),
                    shot(FrameResult::SamePicture, AtOnce), settle(FrameResult::NoDamage, 400), probe(FrameResult::NoDamage, 800)})},
        {"damage at the first probe after a picture: the page animates",
         stillPage({probe(FrameResult::Damage, 0), shot(FrameResult::NewPicture, 16), shot(FrameResult::NewPicture, 16)})},
        {"input while a screenshot draws makes the settling probe's damage count",
         stillPage({probe(FrameResult::NoDamage, 100), probe(FrameResult::Damage, 0), shotDuringInput(FrameResult::NewPicture, AtOnce),
                    settle(FrameResult::Damage, 0),
                    shot(FrameResult::SamePicture, AtOnce), settle(FrameResult::Damage, 8), probe(FrameResult::NoDamage, 8)})},
        {"input makes a still page probe every 8 ms for a second",
         stillPage({event(Event::Input), probe(FrameResult::NoDamage, 8), probe(FrameResult::NoDamage, 8), event(Event::Wait, 1000),
                    probe(FrameResult::NoDamage, 400)})},
        {"input handled long after it came (a long handler) makes a still page probe every 8 ms for a second from then",
         stillPage({event(Event::Input), event(Event::Wait, 6000), event(Event::InputHandled), probe(FrameResult::NoDamage, 8),
                    probe(FrameResult::NoDamage, 8), event(Event::Wait, 1000), probe(FrameResult::NoDamage, 400)})},
        {"a change to expect brings a probe within 50 ms and a screenshot 250 ms on",
         stillPage({probe(FrameResult::NoDamage, 100), probe(FrameResult::NoDamage, 200), probe(FrameResult::NoDamage, 400),
                    probe(FrameResult::NoDamage, 800), probe(FrameResult::NoDamage, 1000), event(Event::Wait, 100),
                    event(Event::ExpectChange), probe(FrameResult::NoDamage, 100), probe(FrameResult::NoDamage, 200),
                    shot(FrameResult::SamePicture, AtOnce)})},
        {"a failed frame changes nothing: the same kind goes again",
         stillPage({probe(FrameResult::Failed, 50), probe(FrameResult::NoDamage, 100), probe(FrameResult::Damage, 0),
                    shot(FrameResult::Failed, 0), shot(FrameResult::NewPicture, AtOnce), settle(FrameResult::Failed, AtOnce),
                    settle(FrameResult::NoDamage, 50)})},
        {"a page gets screenshots until it gives a picture",
         {shot(FrameResult::NoPicture, 50), shot(FrameResult::NoPicture, 100), shot(FrameResult::NewPicture, 16)}},
    };
    for(const PageCase& entry : cases) {
        // A new page and clock for every case, so that none inherits the waits of the one before.
        OnePage().run(entry.steps, entry.name);
    }
}

TEST(FramePolicy, APageIsTakenForOneThatNeverDrawsOnlyLongAfterItsLoadEvent) {
    // Two conditions must meet: enough time since the load event and three screenshots answered in
    // time. In the case of the busy renderer, the five answers of 2000 ms and the one of 101 ms do
    // not count; the two quick ones and the one of 100 ms do, and the last of these gets the page
    // reported. If the waits grow like a still page's probes, the ninth screenshot after a load
    // goes out at 4550 ms and the tenth at 5550 ms, the first past 5 s.
    const PageCase cases[] = {
        {"never before its load event", {shot(FrameResult::NoPicture, Unchecked, 20)}},
        {"5 s after its load event, with three screenshots without a picture",
         {event(Event::Load), shot(FrameResult::NoPicture, Unchecked, 9), shotReported()}},
        {"screenshots before the load event do not count",
         {shot(FrameResult::NoPicture, Unchecked, 3), event(Event::Wait, 6000), event(Event::Load),
          drawnFor(5000, shot(FrameResult::NoPicture, Unchecked)), shot(FrameResult::NoPicture, Unchecked, 2), shotReported()}},
        {"the time it waits for its frames behind other pages' does not count",
         {event(Event::Load), shot(FrameResult::NoPicture, Unchecked, 3), event(Event::Wait, 10000), shot(FrameResult::NoPicture, Unchecked, 6),
          shotReported()}},
        {"nor does it when input comes while it waits",
         {event(Event::Load), shot(FrameResult::NoPicture, Unchecked, 3), event(Event::Wait, 9000), event(Event::Input), event(Event::Wait, 1000),
          shot(FrameResult::NoPicture, Unchecked, 8), shotReported()}},
        {"never once it has given a picture",
         {event(Event::Load), shot(FrameResult::NoPicture, Unchecked, 2), shot(FrameResult::NewPicture, 16), event(Event::Wait, 6000),
          shot(FrameResult::NoPicture, AtOnce)}},
        {"screenshots answered late, by a renderer kept busy, do not count",
         {event(Event::Load), drawnFor(2000, shot(FrameResult::NoPicture, Unchecked, 5)), shot(FrameResult::NoPicture, Unchecked, 2),
          drawnFor(101, shot(FrameResult::NoPicture, Unchecked)), drawnFor(100, shotReported())}},
        {"once only: kept, it gets screenshots again when invalidated",
         {event(Event::Load), shot(FrameResult::NoPicture, Unchecked, 9), shotReported(), event(Event::Invalidate),
          shot(FrameResult::NoPicture, Unchecked, 10), shot(FrameResult::NewPicture, 16)}},
    };
    for(const PageCase& entry : cases) {
        OnePage().run(entry.steps, entry.name);
    }
}

// Several pages of one process, each frame answered in 4 ms unless the page
// says otherwise; still pages change once on input.
struct SimulatedPage {
    // Every screenshot has a new picture and every probe finds damage.
    bool animating = false;
    bool focused = false;
    // How long Chromium takes to answer each of its frames.
    int drawMs = 4;
    // Its screenshots have no picture.
    bool undrawn = false;
};

// Input for one page, by its index in the case. A case lists its inputs in order of time, since
// they are handed out from front to back.
struct Input {
    size_t page;
    int atMs;
};

struct TurnCase {
    const char* name;
    std::vector<SimulatedPage> pages;
    std::vector<Input> inputs;
    // The turns from this time on, as "page@ms" (when its frame went out).
    int fromMs;
    // Its entries also set how many turns are simulated: one for each "@".
    const char* turns;
};

// Plays the part of a scheduler with pages that answer by rule. It holds the clock, the policy's
// state of each page, and what each page has yet to show.
class Process {
public:
    explicit Process(const TurnCase& entry) : entry_(entry) {
        for(const SimulatedPage& page : entry.pages) {
            frames_.emplace_back(Start);
            frames_.back().setFocus(page.focused, Start);
        }
        drew_.assign(entry.pages.size(), false);
        changePending_.assign(entry.pages.size(), false);
    }

    // The turns taken until as many as expected are seen (or 10 s have passed).
    std::string turns(size_t count) {
        // Each round hands over the inputs that have come due and asks nextTurn for a page. It
        // then either serves that page's whole turn or moves the clock to the next moment at which
        // something can happen.
        std::vector<std::string> seen;
        size_t inputs = 0;
        bool lastTurnServedFirst = false;
        while(seen.size() < count && now_ < Start + 10s) {
            for(; inputs < entry_.inputs.size() && Start + std::chrono::milliseconds(entry_.inputs[inputs].atMs) <= now_; ++inputs) {
                // Input that comes while a frame is drawn reaches the page when that frame is
                // done. With frames of 4 ms, input at 50 ms is handed over at 52 ms, which is when
                // the woken page goes.
                frames_[entry_.inputs[inputs].page].onInput(now_);
                changePending_[entry_.inputs[inputs].page] = true;
            }
            std::vector<const PageFrames*> pages;
            for(const PageFrames& frames : frames_) {
                pages.push_back(&frames);
            }
            engine::FrameTurn turn = engine::nextTurn(pages, lastTurnServedFirst, now_);
            // The answer's page is an index into the list just built, which has the order of the
            // case's pages.
            if(!turn.page) {
                // With no input left this is the latest possible time, so that the minimum below
                // falls to wakeAt. If that is the latest time as well, the clock passes the 10 s
                // and the loop ends.
                FrameTime nextInput = inputs < entry_.inputs.size() ? Start + std::chrono::milliseconds(entry_.inputs[inputs].atMs) : FrameTime::max();
                now_ = std::min(turn.wakeAt, nextInput);
                continue;
            }
            bool settleNow = false;
            // Frames that must follow at once stay in this inner loop, so no other page is chosen
            // and no input handed over between them.
            do {
                PageFrames& frames = frames_[*turn.page];
                FrameKind kind = frames.nextKind(now_);
                frames.frameSent(kind, now_);
                // Handed to the next nextTurn, which needs it to give the other pages every second
                // turn. Read after frameSent and before the answer.
                lastTurnServedFirst = frames.servedFirst(now_);
                // Turns before fromMs are simulated but left out, so a case can look at a later
                // stretch without listing all that led to it.
                if(msSince(Start, now_) >= entry_.fromMs) {
                    seen.push_back(std::to_string(*turn.page) + "@" + std::to_string(msSince(Start, now_)));
                }
                const SimulatedPage& page = entry_.pages[*turn.page];
                now_ += std::chrono::milliseconds(page.drawMs);
                settleNow = frames.frameAnswered(kind, answer_(*turn.page, kind), now_).nextAtOnce;
            } while(settleNow);
        }
        std::ostringstream ret;
        for(size_t index = 0; index < seen.size(); ++index) {
            ret << (index == 0 ? "" : " ") << seen[index];
        }
        return ret.str();
    }

private:
    // Answers a frame as Chromium would for such a page. The order of the checks matters: a
    // settling probe shows damage on any page, and a probe is answered before the question of a
    // picture comes up.
    FrameResult answer_(size_t page, FrameKind kind) {
        if(kind == FrameKind::Settle) {
            return FrameResult::Damage;
        }
        if(entry_.pages[page].animating) {
            return kind == FrameKind::Screenshot ? FrameResult::NewPicture : FrameResult::Damage;
        }
        if(kind == FrameKind::Probe) {
            // A probe does not use up the change; it stays pending until a screenshot has shown
            // it.
            return changePending_[page] ? FrameResult::Damage : FrameResult::NoDamage;
        }
        if(entry_.pages[page].undrawn) {
            return FrameResult::NoPicture;
        }
        // A still page's first screenshot is new, and so is the first one after input; those in
        // between are the same picture.
        bool changed = !drew_[page] || changePending_[page];
        drew_[page] = true;
        changePending_[page] = false;
        return changed ? FrameResult::NewPicture : FrameResult::SamePicture;
    }

    // A reference, so the case must outlive the simulation; the test's table does.
    const TurnCase& entry_;
    std::vector<PageFrames> frames_;
    std::vector<bool> drew_;
    std::vector<bool> changePending_;
    FrameTime now_ = Start;
};

TEST(FramePolicy, PagesTakeTurnsByFocusInputAndTimeDue) {
    const SimulatedPage animating{true, false};
    const SimulatedPage focusedAnimating{true, true};
    const SimulatedPage still{false, false};
    const SimulatedPage slowAnimating{true, false, 300};
    // A page that took a turn of 300 ms lets the others go first for 900 ms: its frame sent at 4
    // ms is answered at 304, and it goes again at 1204, as the case after it shows. The same sum
    // with a screenshot and a settling probe of 60 ms each: the turn runs from 68 to 188 ms, and
    // 360 ms later, at 548, the page has its next.
    const TurnCase cases[] = {
        {"pages not served first take turns, each beginning a frame at most every 16 ms", {animating, animating}, {}, 0,
         "0@0 1@4 0@16 1@20 0@32 1@36"},
        {"the focused page takes the turns the others leave, and every second one when they are due",
         {animating, focusedAnimating}, {}, 0, "1@0 0@4 1@8 1@12 1@16 0@20 1@24 1@28 1@32 0@36 1@40 1@44"},
        {"a probed page woken by input goes next, and then leaves every second turn", {focusedAnimating, still}, {{1, 50}}, 50,
         "1@52 0@56 1@60 0@64 1@68 1@72"},
        {"a page slow to answer lets the others go first for three times its turn, then takes its turn", {animating, slowAnimating}, {},
         0, "0@0 1@4 0@304 0@320"},
        {"... and so holds the process a quarter of the time", {animating, slowAnimating}, {}, 1180, "0@1184 0@1200 1@1204 0@1504 0@1520"},
        {"of two slow pages, the slower lets the other go first", {{true, false, 150}, {true, false, 450}}, {}, 0,
         "0@0 1@150 0@600 0@750 0@900 0@1050 0@1200 0@1350 1@1500 0@1950"},
        {"beside a still page, a slow page goes unless the still one is due within its turn", {still, slowAnimating}, {}, 674,
         "1@674 0@1074 1@1078 1@1378 0@1878 1@1882 1@2182 1@2482"},
        {"a screenshot and the settling probe right after it are one turn: 60 ms each, 120 ms together", {animating, {false, false, 60}},
         {}, 0, "0@0 1@4 0@64 1@68 1@128 0@188 0@204"},
        {"... which lets the other page go first for 360 ms", {animating, {false, false, 60}}, {}, 530, "0@540 1@548 0@608"},
        {"a slow page alone keeps its own pace", {slowAnimating}, {}, 0, "0@0 0@300 0@600 0@900"},
        {"a slow focused page with input lets the others go first too", {animating, {true, true, 300}}, {{1, 400}}, 400,
         "0@412 0@428"},
        {"a slow page that has not drawn yet keeps its own pace beside others, so that its time to draw is its own",
         {animating, {false, false, 300, true}}, {}, 0, "0@0 1@4 0@304 0@320 0@336 0@352 1@356"},
    };
    for(const TurnCase& entry : cases) {
        std::string expected = entry.turns;
        // Counts the expected turns in the string itself, so the table cannot state a number that
        // disagrees with it.
        size_t count = std::count(expected.begin(), expected.end(), '@');
        EXPECT_EQ(Process(entry).turns(count), expected) << entry.name;
    }
}

// A turn of 300 ms of the slow page, then 4 ms of the fast one.
void slowThenFastTurn(PageFrames& slow, PageFrames& fast) {
    slow.frameSent(FrameKind::Screenshot, Start);
    slow.frameAnswered(FrameKind::Screenshot, FrameResult::NewPicture, Start + 300ms);
    fast.frameSent(FrameKind::Screenshot, Start + 300ms);
    fast.frameAnswered(FrameKind::Screenshot, FrameResult::NewPicture, Start + 304ms);
}

TEST(FramePolicy, ANewDocumentEndsTheWaitOfAPageThatWasSlow) {
    PageFrames fast(Start);
    PageFrames slow(Start);
    slowThenFastTurn(slow, fast);
    // The fast page is 0 and the slow one 1 in the answers of nextTurn.
    const std::vector<const PageFrames*> pages = {&fast, &slow};
    // Both due, the slow page longer; it lets the other go first.
    EXPECT_EQ(engine::nextTurn(pages, false, Start + 320ms).page, std::optional<size_t>(0));
    slow.newDocument();
    // The same moment as before, so the different choice comes from newDocument alone.
    EXPECT_EQ(engine::nextTurn(pages, false, Start + 320ms).page, std::optional<size_t>(1));
}

// A probe that waited long for its renderer (a click handler of 6 s) and
// found damage: the page's picture goes at once, in the same turn, before
// the page lets the others go first for the whole turn.
TEST(FramePolicy, ASlowProbeThatFindsDamageHasItsPictureBeforeThePageLetsOthersGoFirst) {
    PageFrames fast(Start);
    PageFrames slow(Start);
    FrameTime now = Start;
    // Brings a page to rest: a picture, the same picture again, the settling probe, and one probe
    // that finds nothing.
    const std::pair<FrameKind, FrameResult> drawn[] = {{FrameKind::Screenshot, FrameResult::NewPicture},
                                                       {FrameKind::Screenshot, FrameResult::SamePicture},
                                                       {FrameKind::Settle, FrameResult::NoDamage},
                                                       {FrameKind::Probe, FrameResult::NoDamage}};
    for(auto [kind, result] : drawn) {
        // Checks that the page itself asks for this sequence; a change in the policy would
        // otherwise go unnoticed and leave it in another state.
        ASSERT_EQ(slow.nextKind(now), kind);
        slow.frameSent(kind, now);
        slow.frameAnswered(kind, result, now += 10ms);
    }
    now += 2s;
    slow.onInput(now);
    ASSERT_EQ(slow.nextKind(now), FrameKind::Probe);
    slow.frameSent(FrameKind::Probe, now);
    engine::FrameFollowUp followUp = slow.frameAnswered(FrameKind::Probe, FrameResult::Damage, now += 6s);
    // Unlike after a quick probe, the picture does not wait for a turn of its own.
    EXPECT_TRUE(followUp.nextAtOnce);
    EXPECT_EQ(slow.nextKind(now), FrameKind::Screenshot);
    slow.frameSent(FrameKind::Screenshot, now);
    slow.frameAnswered(FrameKind::Screenshot, FrameResult::NewPicture, now += 40ms);
    // The turn holds the probe's 6 s and the picture's 40 ms. Had the picture begun a new turn,
    // this would be 40 ms, and the page would make way for others far too briefly.
    EXPECT_GT(slow.lastTurn(), 6s) << "the picture began a turn of its own";
    fast.frameSent(FrameKind::Screenshot, now);
    fast.frameAnswered(FrameKind::Screenshot, FrameResult::NewPicture, now += 4ms);
    const std::vector<const PageFrames*> pages = {&fast, &slow};
    // 20 ms on, the fast page is due again, as its frame began 24 ms before that. At three times
    // its turn, the slow page makes way for about 18 s.
    EXPECT_EQ(engine::nextTurn(pages, false, now + 20ms).page, std::optional<size_t>(0)) << "the slow page did not let the other go first";

    // A quick probe's damage is a turn of its own, as before.
    PageFrames quick(Start);
    for(auto [kind, result] : drawn) {
        quick.frameSent(kind, now);
        quick.frameAnswered(kind, result, now += 10ms);
    }
    quick.frameSent(FrameKind::Probe, now);
    // A probe answered in 10 ms leaves the picture due now but lets other pages go in between.
    EXPECT_FALSE(quick.frameAnswered(FrameKind::Probe, FrameResult::Damage, now += 10ms).nextAtOnce);
}

}
}
