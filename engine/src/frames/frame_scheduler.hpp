#pragma once

// Pulls frames from a Chromium that runs under begin-frame control (the
// headless shell): one frame in flight for the whole process, since two at
// once crash it (measured). Input wakes its browser: its next frame goes
// before every other. The focused browser and browsers with recent input are
// served first and as often as Chromium draws, taking at least every second
// turn; the others in turn, each up to 60 frames a second. A browser whose
// frames stopped changing is only probed for damage, without a screenshot,
// less and less often, so that idle pages cost next to nothing. Only changed
// frames reach the browser. UI thread only.
//
// A page that has answered screenshots for a while without ever giving a
// picture is one that the headless shell now and then leaves undrawn among
// many new ones; its browser is asked to open it again in a new page.
//
// Measured: the frame after one with a screenshot always reports damage, so
// a settling probe follows every screenshot at once and its damage is not
// counted, unless input came while the screenshot drew; a page changing in
// just that moment on its own is caught by a screenshot taken now and then
// while probing.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cef_base.hpp"
#include "chromium/devtools_client.hpp"

namespace engine {

class Browser;

class FrameScheduler : public std::enable_shared_from_this<FrameScheduler> {
public:
    using Clock = std::chrono::steady_clock;

    // Whether the Chromium binary can run under begin-frame control.
    static bool supports(const std::string& binary);
    // The switches that put it under begin-frame control.
    static std::vector<std::string> switches();

    explicit FrameScheduler(std::shared_ptr<DevToolsClient> client);

    // Frames for the browser's page session from now on, until remove.
    void add(Browser* browser, const std::string& sessionId);
    void remove(Browser* browser);
    void setFocus(Browser* browser, bool focus);
    // Input went to the browser: a frame of it at once, before any other
    // browser's, and it is served first for a while.
    void onInput(Browser* browser);
    // The page has handled that input: again a frame at once, before any other.
    void onInputHandled(Browser* browser);
    // The view changed (its size): a new frame soon, shown even if alike.
    void invalidate(Browser* browser);
    // The page may have changed unseen (a commit, a finished load): a
    // screenshot follows soon even if no probe finds damage.
    void expectChange(Browser* browser);
    // The page has fired its load event: one that has never drawn is given
    // a while from now to draw before it is taken for a page that never will.
    void loaded(Browser* browser);

private:
    // A frame with a screenshot, a probe for damage, or the probe right after a screenshot.
    enum class Kind { Screenshot, Probe, Settle };

    struct Entry {
        std::string sessionId;
        bool focused = false;
        Clock::time_point lastInput;
        Clock::time_point due;
        // When its last frame began.
        Clock::time_point begunAt;
        // Frames in a row that showed nothing new.
        int unchangedFrames = 0;
        // The last frame had a screenshot.
        bool settling = false;
        // The last frame was a settling probe.
        bool justSettled = false;
        // A probe found damage: a screenshot next.
        bool pictureDue = false;
        // When a probe takes a screenshot after all (after a settling probe).
        Clock::time_point catchUpAt = Clock::time_point::max();
        // Input came since the last screenshot: its next frame goes before all others.
        bool woken = false;
        std::string lastScreenshot;
        // Until its first picture: screenshots answered without one since
        // the page's load event, and when that came.
        bool drew = false;
        int emptyScreenshots = 0;
        Clock::time_point loadedAt = Clock::time_point::max();
        bool reopenAsked = false;
    };

    void wake_(Entry& entry);
    static bool servedFirst_(const Entry& entry, Clock::time_point now);
    int rank_(const Entry& entry, Clock::time_point now) const;
    static bool probing_(const Entry& entry);
    static Kind kindOf_(const Entry& entry, Clock::time_point now);
    static Clock::duration interval_(const Entry& entry, Clock::time_point now);
    static Clock::time_point nextDue_(const Entry& entry, Clock::time_point now);
    Browser* next_(Clock::time_point now, Clock::time_point& wakeAt) const;
    void pumpLater_();
    void pump_();
    void wakeUpAt_(Clock::time_point when);
    void beginFrame_(Browser* browser);
    void onFrame_(int frame, Kind kind, const Json& result, const std::string& error);
    // Whether the frame showed something new.
    static bool update_(Entry& entry, Kind kind, const Json& result);
    static bool updateFromProbe_(Entry& entry, bool damage);
    // Asks the browser to open its page again when it has never drawn.
    void checkDrew_(Browser* browser, Entry& entry, Clock::time_point now);
    void onLost_(int frame);

    std::shared_ptr<DevToolsClient> client_;
    std::map<Browser*, Entry> entries_;
    // The frame in flight (0: none) and its browser.
    int inFlight_ = 0;
    Browser* inFlightBrowser_ = nullptr;
    int lastFrame_ = 0;
    bool lastTurnServedFirst_ = false;
    bool pumpPosted_ = false;
    Clock::time_point wakeUp_ = Clock::time_point::max();
};

}
