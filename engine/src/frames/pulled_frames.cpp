#include "frames/pulled_frames.hpp"

#include "cef_task.hpp"

namespace engine {

namespace {

// How long a running page's frames wait for its first document at most.
constexpr int64_t FirstDocumentWaitMs = 3000;

}

void PulledFrames::addTargetParams(Json& params) const {
    params["enableBeginFrameControl"] = true;
}

// Not before the page runs: under begin-frame control a frame is not
// answered before the page's renderer has started (seconds while many
// start), and every other page of the process waits behind it.
void PulledFrames::pageRuns() {
    runs_ = true;
    CefRefPtr<FrameSink> keep = &page_;
    std::weak_ptr<bool> owner = framesBegun_;
    CefPostDelayedTask(TID_UI, [this, keep, owner]() {
        if(!owner.expired()) {
            beginFrames_();
        }
    }, FirstDocumentWaitMs);
}

void PulledFrames::beginFrames_() {
    std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock();
    if(*framesBegun_ || !runs_ || !scheduler) {
        return;
    }
    *framesBegun_ = true;
    scheduler->add(&page_, channel_, viewWidth_, viewHeight_);
    scheduler->setFocus(&page_, focused_);
}

void PulledFrames::closePage(std::function<void()> closeTarget, bool rendererStopped) {
    // A page closed, or replaced by a new one of its browser, begins nothing.
    runs_ = false;
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->close(&page_, std::move(closeTarget), rendererStopped);
    } else {
        closeTarget();
    }
}

void PulledFrames::pageGone() {
    runs_ = false;
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->remove(&page_);
    }
}

void PulledFrames::onEvent(const std::string& method, const Json& params) {
    if(method != "Page.frameNavigated" || params.value("frame", Json::object()).contains("parentId")) {
        return;
    }
    beginFrames_();
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->newDocument(&page_);
    }
}

void PulledFrames::pageLoaded() {
    beginFrames_();
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->loaded(&page_);
    }
}

void PulledFrames::pictureMayChange() {
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->expectChange(&page_);
    }
}

void PulledFrames::viewResized(int width, int height) {
    viewWidth_ = width;
    viewHeight_ = height;
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->resize(&page_, width, height);
    }
}

// No picture yet, and a still page may never send one unasked.
void PulledFrames::noPictureYet() {
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->invalidate(&page_);
    }
}

void PulledFrames::rendererAnswered() {
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->rendererAnswered(&page_);
    }
}

void PulledFrames::focusChanged(bool focus) {
    focused_ = focus;
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->setFocus(&page_, focus);
    }
}

// The page is served first, and once it has handled the input a frame follows.
// An error means the renderer never had the input (dropped, or refused). A
// page replaced by a new one of its browser (its channel closed) shares the
// browser as the scheduler's key: its late answer is not the new page's.
DevToolsClient::Reply PulledFrames::inputSent() {
    std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock();
    if(!scheduler) {
        return nullptr;
    }
    scheduler->onInput(&page_);
    CefRefPtr<FrameSink> handled = &page_;
    std::weak_ptr<FrameScheduler> weak = scheduler_;
    return [handled, weak, channel = channel_](const Json&, const std::string& error) {
        std::shared_ptr<FrameScheduler> scheduler = weak.lock();
        if(scheduler && error.empty() && channel.isOpen()) {
            scheduler->onInputHandled(handled.get());
        }
    };
}

}
