#pragma once

// The frames of one page from its screencast (Page.startScreencast), each
// acknowledged before it is decoded.
//
// The screencast drops frames while earlier ones wait for their
// acknowledgement, and sends nothing more once the page stops changing, so
// the last picture of a change can be lost: on a loaded machine a page then
// stays stale or never shows. So after anything that may change the picture,
// once no frame has come for a moment, the screencast begins anew (the
// catch-up), and a new screencast sends the page as it is.

#include "frames/frame_source.hpp"

namespace engine {

class ScreencastFrames : public FrameSource {
public:
    ScreencastFrames(FrameSink& page, PageChannel channel) : page_(page), channel_(std::move(channel)) {}

    void addTargetParams(Json&) const override {}
    void pageSetUp() override;
    void pageRuns() override {}
    void closePage(std::function<void()> closeTarget, bool) override { closeTarget(); }
    // Its timers and replies find the page closed.
    void pageGone() override {}
    void onEvent(const std::string& method, const Json& params) override;
    void pageLoaded() override {}
    void pictureMayChange() override;
    void viewResized(int width, int height) override;
    void zoomChanged() override;
    void noPictureYet() override {}
    void focusChanged(bool) override {}
    DevToolsClient::Reply inputSent() override { return nullptr; }

private:
    void start_();
    // A new screencast sends the page as it is now.
    void restart_();
    void onFrame_(const Json& params);
    void waitForQuiet_();
    void onQuiet_(int timer);

    FrameSink& page_;
    const PageChannel channel_;
    bool started_ = false;
    // The screencast begins anew once frames have paused.
    bool catchUpDue_ = false;
    int timer_ = 0;
    // New screencasts since the last frame of the view's size.
    int restarts_ = 0;
};

}
