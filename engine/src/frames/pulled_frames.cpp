#include "frames/pulled_frames.hpp"

namespace engine {

void PulledFrames::addTargetParams(Json& params) const {
    params["enableBeginFrameControl"] = true;
}

// Only once the page runs: under begin-frame control a frame is not answered
// before the page's renderer has started (seconds while many start), and
// every other page of the process waits behind it.
void PulledFrames::pageRuns() {
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->add(&page_, channel_, viewWidth_, viewHeight_);
        scheduler->setFocus(&page_, focused_);
    }
}

void PulledFrames::closePage(std::function<void()> closeTarget) {
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->close(&page_, std::move(closeTarget));
    } else {
        closeTarget();
    }
}

void PulledFrames::onEvent(const std::string& method, const Json& params) {
    if(method != "Page.frameNavigated" || params.value("frame", Json::object()).contains("parentId")) {
        return;
    }
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->newDocument(&page_);
    }
}

void PulledFrames::pageLoaded() {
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

void PulledFrames::focusChanged(bool focus) {
    focused_ = focus;
    if(std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock()) {
        scheduler->setFocus(&page_, focus);
    }
}

// The page is served first, and once it has handled the input a frame follows.
DevToolsClient::Reply PulledFrames::inputSent() {
    std::shared_ptr<FrameScheduler> scheduler = scheduler_.lock();
    if(!scheduler) {
        return nullptr;
    }
    scheduler->onInput(&page_);
    CefRefPtr<FrameSink> handled = &page_;
    std::weak_ptr<FrameScheduler> weak = scheduler_;
    return [handled, weak](const Json&, const std::string&) {
        if(std::shared_ptr<FrameScheduler> scheduler = weak.lock()) {
            scheduler->onInputHandled(handled.get());
        }
    };
}

}
