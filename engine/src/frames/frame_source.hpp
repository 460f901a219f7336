#pragma once

// Where a page's pictures come from: one frame source a page, of the kind
// that the engine chose when it started for all its pages. The page tells
// its source what happens to it; the source sends it its frames, and tells it
// when it has never drawn, through the page's FrameSink, and sends its
// commands through the page's channel. UI thread only.

#include <functional>
#include <memory>
#include <string>

#include "cef_base.hpp"
#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"

namespace engine {

// The two frame sources.
enum class FrameSourceKind {
    // Page.startScreencast for every page, begun anew when its frames fall silent.
    Screencast,
    // Frames pulled under begin-frame control by the process's frame scheduler.
    Pulled,
};

// What a frame source needs of its page (held by reference count).
class FrameSink : public virtual CefBaseRefCounted {
public:
    enum class FrameShown { Painted, Unchanged, OfAnotherSize };
    // A frame as base64 PNG: painted when it is of the view's size and changed.
    virtual FrameShown showFrame(const std::string& png) = 0;
    // The page has never given a picture long after its load event: whether
    // it is opened again in a new page; if not, its frames go on.
    virtual bool pageNeverDrew() = 0;
    // The page's renderer has stopped answering: the page is ended, and
    // its target closed, which ends its frame.
    virtual void rendererHung() = 0;
    // Its renderer owes an answer while the result is held: the page's frame
    // holds other pages of its process, or the page waits behind another's
    // frame (null: nothing is watched).
    virtual std::shared_ptr<void> frameOwed() { return nullptr; }
    // Its renderer has a question of the watch unanswered so far: it is
    // busy, or has stopped.
    virtual bool awaitsRendererAnswer() const { return false; }
    // The page's main frame (its target).
    virtual const std::string& mainFrameId() const = 0;
    virtual bool isOpen() const = 0;
};

class FrameSource {
public:
    virtual ~FrameSource() = default;

    // What the page target is created with (Target.createTarget).
    virtual void addTargetParams(Json& params) const = 0;
    // The page's session is set up, the page still paused at its start.
    virtual void pageSetUp() = 0;
    // The page runs: its set-up has been answered.
    virtual void pageRuns() = 0;
    // The page is to be closed (a new one of the same browser may follow):
    // its frames end, and closeTarget runs once none of them is left in
    // flight: at once, when Chromium answers it, or a moment later (never by
    // stopping or crashing its renderer, which a popup's opener may share).
    // Chromium never answers the frame of a page that has closed, and may
    // still draw it until the target has gone: a frame sent earlier would
    // overlap it (measured). A page whose renderer has stopped never answers
    // it: its target is closed at once.
    virtual void closePage(std::function<void()> closeTarget, bool rendererStopped) = 0;
    // The page has gone (closed by itself, its browser let go, or Chromium
    // ended): no more frames; one in flight ends with its answer or its target.
    virtual void pageGone() = 0;
    // An event of the page's session.
    virtual void onEvent(const std::string& method, const Json& params) = 0;
    // The page has fired its load event.
    virtual void pageLoaded() = 0;
    // The page may draw something new unasked (a navigation, a load, input).
    virtual void pictureMayChange() = 0;
    // The page is now drawn at this size (its device metrics are sent).
    virtual void viewResized(int width, int height) = 0;
    // The zoom changed, after the view was drawn at its new metrics.
    virtual void zoomChanged() = 0;
    // The view is to be painted but no picture has come yet.
    virtual void noPictureYet() = 0;
    virtual void focusChanged(bool focus) = 0;
    // Input is sent to the page: the reply to send with it, for when the
    // page has handled it (none when the source need not know).
    virtual DevToolsClient::Reply inputSent() = 0;
    // The page's renderer has answered the watch's question (only a source
    // that holds a silent page's frames back needs to know).
    virtual void rendererAnswered() {}
};

}
