#pragma once

// The frames of one page pulled by its process's frame scheduler, under
// begin-frame control: the page is created with it, and its frames begin
// once it runs and its first document has committed (or has loaded, or a
// while after it runs, for a navigation that never commits): the headless
// shell now and then never draws a page whose first frame was in flight as
// its first document committed.

#include <memory>
#include <utility>

#include "frames/frame_scheduler.hpp"
#include "frames/frame_source.hpp"

namespace engine {

class PulledFrames : public FrameSource {
public:
    PulledFrames(FrameSink& page, PageChannel channel, std::weak_ptr<FrameScheduler> scheduler)
        : page_(page), channel_(std::move(channel)), scheduler_(std::move(scheduler)) {}

    void addTargetParams(Json& params) const override;
    void pageSetUp() override {}
    void pageRuns() override;
    void closePage(std::function<void()> closeTarget, bool rendererStopped) override;
    void pageGone() override;
    void onEvent(const std::string& method, const Json& params) override;
    void pageLoaded() override;
    void pictureMayChange() override;
    void viewResized(int width, int height) override;
    void zoomChanged() override {}
    void noPictureYet() override;
    void focusChanged(bool focus) override;
    DevToolsClient::Reply inputSent() override;
    void rendererAnswered() override;

private:
    // The page's frames begin, once.
    void beginFrames_();

    FrameSink& page_;
    const PageChannel channel_;
    const std::weak_ptr<FrameScheduler> scheduler_;
    bool runs_ = false;
    // Whether its frames have begun; its owner's life for a delayed start.
    const std::shared_ptr<bool> framesBegun_ = std::make_shared<bool>(false);
    bool focused_ = false;
    int viewWidth_ = 0;
    int viewHeight_ = 0;
};

}
