#pragma once

// Pulls the frames of the pages of one Chromium process that runs under
// begin-frame control (the headless shell), by the rules of
// frames/frame_policy.hpp: sends HeadlessExperimental.beginFrame on the page
// whose turn it is, one frame in flight for the whole process, since a frame
// sent while another is unanswered ends Chromium's GPU process (measured),
// until Chromium answers it or its page's target is gone, also when the
// engine has closed its page meanwhile. A frame is never given up: while it
// holds other pages, its page owes its renderer's answer
// (FrameSink::frameOwed), so that a renderer that stops answering has its
// page ended, whose target then goes; every page due behind it owes an
// answer too, from when it began to wait until its turn is over, so that
// all the hung pages of a process are found within the hung time of their
// own hangs. A page whose renderer has a question of its watch unanswered
// (FrameSink::awaitsRendererAnswer) gets no frame while the process has
// other pages: its frame would wait on that renderer, and hold them; it
// waits, owing, until its renderer answers, so that the pages that answer
// are served first and a hung page holds the others at most once.
// A frame still unanswered five times the hung time has its page
// ended all the same, and after as long again its Chromium process
// (onStuck). A page slow to answer lets the others go first
// (frame_policy.hpp); wakes up when the next page is due; keeps each page's
// last screenshot, so that only changed frames reach the page. A page that
// never draws is told so, and goes on being pulled if it keeps its page. It
// holds each page it pulls, and drops it when it goes or its channel has
// closed. UI thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chromium/devtools_client.hpp"
#include "frames/frame_policy.hpp"
#include "frames/frame_source.hpp"

namespace engine {

class FrameScheduler : public std::enable_shared_from_this<FrameScheduler> {
public:
    using Clock = FrameClock;

    // A frame unanswered this long has its page ended, and then its process
    // (onStuck): only a renderer that answers its page's questions but never
    // the frame is left this long (a page busy under heavy load kept its
    // first frame over 15 s, a view of 4096x4096 took over 5 s to draw).
    explicit FrameScheduler(int stuckFrameMs = 300000, std::function<void()> onStuck = nullptr)
        : stuckFrameMs_(stuckFrameMs), processStuck_(std::move(onStuck)) {}

    // The switches that put Chromium under begin-frame control.
    static std::vector<std::string> switches();

    // Frames for the page from now on, sent through its channel, until
    // remove or close; it is drawn at this size.
    void add(FrameSink* page, PageChannel channel, int viewWidth, int viewHeight);
    // The page has gone, or its browser: no more frames. Its frame in flight
    // is over when answered or when its target has gone.
    void remove(FrameSink* page);
    // The page is to be closed: no more frames, and closeTarget runs once
    // its frame in flight has been answered (at once if none), or a moment
    // later: its renderer may be busy for another page that shares it (a
    // popup's opener), whose script goes on; at once when the page's renderer
    // has stopped, which never answers. The frame is over when answered or
    // when the target has gone.
    void close(FrameSink* page, std::function<void()> closeTarget, bool rendererStopped);
    // The target has gone in Chromium, which never answers its frame now.
    void targetGone(const std::string& targetId);
    void setFocus(FrameSink* page, bool focus);
    // Input went to the page: a frame of it at once, before any other
    // page's, and it is served first for a while.
    void onInput(FrameSink* page);
    // The page has handled that input: again a frame at once, before any
    // other, and it is served first for a while from now.
    void onInputHandled(FrameSink* page);
    // The page is drawn at a new size: a new frame soon, shown even if alike.
    void resize(FrameSink* page, int viewWidth, int viewHeight);
    // A new frame soon, shown even if alike.
    void invalidate(FrameSink* page);
    // The page may have changed unseen (a commit, a finished load): a
    // screenshot follows soon even if no probe finds damage.
    void expectChange(FrameSink* page);
    // The page has fired its load event: one that has never drawn is given
    // a while from now to draw before it is taken for a page that never will.
    void loaded(FrameSink* page);
    // The page shows a new document: it no longer lets others go first for the old one's slowness.
    void newDocument(FrameSink* page);
    // The page's renderer has answered its watch: a page held back for its silence may go.
    void rendererAnswered(FrameSink* page);

private:
    struct Page {
        // Held while the page is pulled: nothing here outlives it.
        CefRefPtr<FrameSink> sink;
        PageChannel channel;
        PageFrames frames;
        int viewWidth = 0;
        int viewHeight = 0;
        std::shared_ptr<const std::string> lastScreenshot;
        // What the page owes while it waits behind other pages' frames.
        std::shared_ptr<void> waitingDebt;
    };

    // The page's entry; null when it has none.
    Page* find_(FrameSink* page);
    // The page gets no more frames: whether its frame was in flight.
    bool forget_(FrameSink* page);
    // Pages whose channel has closed have gone, whichever way they went.
    void removeClosedPages_();
    // Its renderer is silent while others would wait behind its frame.
    bool heldBack_(const Page& page) const;
    FrameSink* next_(Clock::time_point now, Clock::time_point& wakeAt) const;
    // With no frame in flight, only the due pages held back wait, and owe;
    // wakeAt becomes the first due time of the others held back.
    void oweWhileHeldBack_(Clock::time_point now, Clock::time_point& wakeAt);
    void pumpLater_();
    void pump_();
    void wakeUpAt_(Clock::time_point when);
    void beginFrame_(FrameSink* sink);
    // While the frame in flight holds other pages of the process, its page
    // owes its answer, and each page due behind it owes one too, from the
    // moment it began to wait until it is served: through frames that follow
    // one another at once, and into its own frame when its turn comes. A
    // page alone holds nobody, and may take as long as it likes to draw.
    void oweWhileHeld_();
    void onFrame_(int frame, FrameKind kind, const Json& result, const std::string& error);
    // What the frame's answer showed; a new screenshot is kept.
    static FrameResult resultOf_(Page& page, FrameKind kind, const Json& result);
    // Tells the page, later, that it has never drawn.
    void reportNeverDrew_(FrameSink* sink);
    // The frame in flight is still unanswered long after it was sent, or
    // after its page was ended for that: whether it ended the page (and not
    // the process).
    bool onStuck_();
    // The one check of the frame in flight, posted once at a time.
    void checkStuckLater_(Clock::duration delay);
    void checkStuck_();
    // Closes the target of the closed page whose frame is in flight, once.
    void closeInFlightTarget_();
    // The frame in flight is over: the process may draw the next.
    void frameOver_();

    const int stuckFrameMs_;
    const std::function<void()> processStuck_;
    std::map<FrameSink*, Page> pages_;
    // The frame in flight (0: none), its page's key (null once the page has
    // gone or closed), its target and what its page owes meanwhile.
    int inFlight_ = 0;
    FrameSink* inFlightPage_ = nullptr;
    std::string inFlightTarget_;
    std::shared_ptr<void> inFlightDebt_;
    // Since when the frame in flight has been unanswered, or since its page was ended.
    Clock::time_point stuckSince_;
    bool stuckCheckPosted_ = false;
    // Closes the target of the closed page whose frame is in flight.
    std::function<void()> inFlightTargetCloser_;
    int lastFrame_ = 0;
    bool lastTurnServedFirst_ = false;
    bool pumpPosted_ = false;
    Clock::time_point wakeUp_ = Clock::time_point::max();
};

}
