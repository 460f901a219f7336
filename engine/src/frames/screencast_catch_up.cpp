#include "frames/screencast_catch_up.hpp"

#include "cef_task.hpp"
#include "browsers/browser.hpp"

namespace engine {

namespace {

// Frames of one change come closer together than this.
const int QuietMilliseconds = 200;
// A view size that the page never draws at is not chased for ever.
const int MaxRestarts = 10;

}

void ScreencastCatchUp::expectChange() {
    due_ = true;
    waitForQuiet_();
}

void ScreencastCatchUp::onFrame(bool ofViewSize) {
    if(ofViewSize) {
        restarts_ = 0;
    }
    if(due_) {
        waitForQuiet_();
    }
}

void ScreencastCatchUp::waitForQuiet_() {
    int timer = ++timer_;
    CefRefPtr<Browser> keep = &browser_;
    CefPostDelayedTask(TID_UI, [this, keep, timer]() { onQuiet_(timer); }, QuietMilliseconds);
}

void ScreencastCatchUp::onQuiet_(int timer) {
    if(timer != timer_ || !due_ || !browser_.isOpen() || restarts_ >= MaxRestarts) {
        return;
    }
    due_ = false;
    ++restarts_;
    browser_.restartScreencast();
}

}
