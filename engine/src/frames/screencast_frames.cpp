#include "frames/screencast_frames.hpp"

#include "cef_task.hpp"
#include "page/isolated_script.hpp"

namespace engine {

namespace {

// Frames of one change come closer together than this.
const int QuietMilliseconds = 200;
// A view size that the page never draws at is not chased for ever.
const int MaxRestarts = 10;
// Where the engine waits for the page's animation frames, out of its reach.
const char* const WaitWorld = "wandelcroft-frames";

}

void ScreencastFrames::pageSetUp() {
    start_();
}

void ScreencastFrames::start_() {
    started_ = true;
    // Lossless, so that the host gets the page's own pixels.
    channel_.send("Page.startScreencast", {{"format", "png"}, {"maxWidth", 4096}, {"maxHeight", 4096}, {"everyNthFrame", 1}});
}

void ScreencastFrames::restart_() {
    channel_.send("Page.stopScreencast", Json::object());
    start_();
}

void ScreencastFrames::onEvent(const std::string& method, const Json& params) {
    if(method == "Page.screencastFrame") {
        onFrame_(params);
    }
}

void ScreencastFrames::onFrame_(const Json& params) {
    channel_.send("Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}});
    FrameSink::FrameShown shown = page_.showFrame(params.value("data", ""));
    if(shown != FrameSink::FrameShown::OfAnotherSize) {
        restarts_ = 0;
    }
    if(catchUpDue_) {
        waitForQuiet_();
    }
    if(shown != FrameSink::FrameShown::Unchanged) {
        pictureMayChange();
    }
}

// The picture may change (a new frame, a navigation, a load, input, a new
// view size): the screencast begins anew once frames have paused.
void ScreencastFrames::pictureMayChange() {
    if(!page_.isOpen()) {
        return;
    }
    catchUpDue_ = true;
    waitForQuiet_();
}

// A resized static page may send no new frame (measured); a new screencast always does.
void ScreencastFrames::viewResized(int, int) {
    if(started_) {
        restart_();
        pictureMayChange();
    }
}

// The screencast just begun may show only the old layout (measured): begin
// it again once the page has drawn a frame in the new one.
void ScreencastFrames::zoomChanged() {
    CefRefPtr<FrameSink> keep = &page_;
    Json params = {{"expression", "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))"}, {"awaitPromise", true}};
    evaluateInWorld(channel_, page_.mainFrameId(), WaitWorld, std::move(params), [this, keep](const Json&, const std::string&) {
        if(page_.isOpen() && started_) {
            restart_();
            pictureMayChange();
        }
    });
}

void ScreencastFrames::waitForQuiet_() {
    int timer = ++timer_;
    CefRefPtr<FrameSink> keep = &page_;
    CefPostDelayedTask(TID_UI, [this, keep, timer]() { onQuiet_(timer); }, QuietMilliseconds);
}

void ScreencastFrames::onQuiet_(int timer) {
    if(timer != timer_ || !catchUpDue_ || !page_.isOpen() || restarts_ >= MaxRestarts) {
        return;
    }
    catchUpDue_ = false;
    ++restarts_;
    restart_();
}

}
