#include "screencast_catch_up.hpp"

#include "cef_task.hpp"
#include "engine_browser.hpp"

namespace engine {

namespace {

// Frames of one change come closer together than this.
const int QuietMilliseconds = 200;
// A screenshot asked for while a navigation commits can stay unanswered.
const int ScreenshotGiveUpMilliseconds = 5000;
// A view size that the page never draws at is not chased for ever.
const int MaxMisses = 10;

}

void ScreencastCatchUp::expectChange() {
    due_ = true;
    misses_ = 0;
    waitForQuiet_();
}

void ScreencastCatchUp::onUnchangedFrame() {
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
    if(timer != timer_ || !due_ || !browser_.isOpen()) {
        return;
    }
    if(shotPending_) {
        waitForQuiet_();
        return;
    }
    due_ = false;
    takeScreenshot_();
}

void ScreencastCatchUp::takeScreenshot_() {
    int shot = ++shot_;
    shotPending_ = true;
    CefRefPtr<Browser> keep = &browser_;
    browser_.command("Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 90}},
                     [this, keep, shot](const Json& result, const std::string& error) {
        onScreenshot_(shot, error.empty() ? result.value("data", std::string()) : std::string());
    });
    CefPostDelayedTask(TID_UI, [this, keep, shot]() {
        if(shot == shot_ && shotPending_) {
            shotPending_ = false;
        }
    }, ScreenshotGiveUpMilliseconds);
}

void ScreencastCatchUp::onScreenshot_(int shot, const std::string& jpeg) {
    if(shot != shot_ || !browser_.isOpen()) {
        return;
    }
    shotPending_ = false;
    // A screenshot taken before new view metrics took hold: try again soon.
    if(!jpeg.empty() && browser_.showFrame(jpeg) == Browser::FrameShown::OfAnotherSize && ++misses_ < MaxMisses && !due_) {
        due_ = true;
        waitForQuiet_();
    }
}

}
