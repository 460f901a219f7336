/*
 * Serves one browser window: it turns HTTP requests into calls on the owner's WindowEventHandler
 * and leaves the image answers to an ImageCompressor. After create(), afterConstruct_() must run
 * before the window is used. Each main page sent raises mainIdx_, and image, iframe and close
 * requests that carry another value are refused, so only the newest page is heard. View and cursor
 * changes reach the compressor through posted tasks that check closed_ again. One-off pages such
 * as popup openers wait in iframeQueue_ until an iframe request takes them.
 */
#include "window.hpp"

#include "gui.hpp"
#include "key.hpp"
#include "secrets.hpp"
#include "task_queue.hpp"
#include "window_answers.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace ambertallow {

namespace {

// Bounds the view size a client can ask for. Even at the limit, 16384 * 16384 = 268435456 pixels
// still fit in an int.
constexpr int MaxViewSize = 16384;

}

std::shared_ptr<Window> Window::create(
    std::shared_ptr<WindowEventHandler> eventHandler,
    uint64_t handle,
    std::shared_ptr<SecretGenerator> secretGenerator,
    std::string programName,
    bool allowPNG,
    int initialQuality,
    bool navigationForwarding,
    WindowTimings timings
) {
    return std::make_shared<Window>(
        ConstructionKey(),
        std::move(eventHandler),
        handle,
        std::move(secretGenerator),
        std::move(programName),
        allowPNG,
        initialQuality,
        navigationForwarding,
        timings
    );
}

Window::Window(
    ConstructionKey,
    std::shared_ptr<WindowEventHandler> eventHandler,
    uint64_t handle,
    std::shared_ptr<SecretGenerator> secretGenerator,
    std::string programName,
    bool allowPNG,
    int initialQuality,
    bool navigationForwarding,
    WindowTimings timings
)
    : programName_(std::move(programName)),
      allowPNG_(allowPNG),
      initialQuality_(initialQuality == 101 && !allowPNG ? 100 : initialQuality),
      navigationForwarding_(navigationForwarding),
      secretGenerator_(std::move(secretGenerator)),
      eventHandler_(std::move(eventHandler)),
      handle_(handle),
      closed_(false),
      viewWidth_(-1),
      viewHeight_(-1),
      prevVisited_(false),
      forwardedToNext_(false),
      navigatedSinceLoad_(false),
      mainIdx_(0),
      lastImgIdx_(0),
      nextEventIdx_(0),
      nextDownloadIdx_(0),
      lastNavigateOperationTime_(std::chrono::steady_clock::now()),
      inFileUploadMode_(false),
      cancelButtonDown_(false),
      cancelButtonPressed_(false),
      timings_(timings)
{
    REQUIRE_API_THREAD;
    REQUIRE(handle);
    // Checks the caller's value. 101 stands for PNG, and the member has already lowered it to 100
    // when PNG is not allowed.
    REQUIRE(initialQuality >= 10 && initialQuality <= 101);
    snakeOilKeyCipherKey_ = secretGenerator_->generateSnakeOilKeyCipherKey();
    pathSecret_ = secretGenerator_->generateCSRFToken();
    pathPrefix_ = "/" + toString(handle_) + "/" + pathSecret_;
    csrfToken_ = secretGenerator_->generateCSRFToken();
}

Window::~Window() {
    REQUIRE(closed_);
}

// Second half of construction: the compressor's weak reference, the timeout and the posted update
// all need a shared pointer to this window, which the constructor cannot provide.
void Window::afterConstruct_(std::shared_ptr<Window> self) {
    REQUIRE(self.get() == this);
    imageCompressor_ = std::make_shared<ImageCompressor>(
        std::weak_ptr<ImageCompressorEventHandler>(self), timings_.imageSendTimeout, initialQuality_
    );
    imageCompressor_->afterConstruct_(imageCompressor_);
    updateInactivityTimeout_(false);
    notifyViewChanged();
}

// Client page

void Window::handleMainPageRequest_(std::shared_ptr<HTTPRequest> request) {
    updateInactivityTimeout_(false);
    // With navigation forwarding, the first request gets only the forwarding page. It leaves
    // mainIdx_ alone, so the next request still counts as the first real load.
    if(!forwardedToNext_ && navigationForwarding_) {
        sendPage(*request, writeForwardToNextHTML, WindowHTMLArgs{programName_, pathPrefix_});
        forwardedToNext_ = true;
        return;
    }
    ++mainIdx_;
    // A later load with no navigation since the previous one is treated as a reload and reported
    // as navigation 0.
    if(mainIdx_ > 1 && !navigatedSinceLoad_) {
        navigate_(0);
    }
    navigatedSinceLoad_ = false;
    if(mainIdx_ > 1) {
        releaseHeldInput_();
    }
    // Each page gets a fresh key, and its image and event counters start over along with it.
    snakeOilKeyCipherKey_ = secretGenerator_->generateSnakeOilKeyCipherKey();
    std::string keyMaskLines = snakeOilKeyLines(snakeOilKeyCipherKey_);
    lastImgIdx_ = 0;
    nextEventIdx_ = 0;
    sendPage(*request, writeMainHTML, MainHTMLArgs{programName_, pathPrefix_, mainIdx_, nonCharKeyListString, keyMaskLines});
}

// Image requests and view signals

void Window::handleImageRequest_(
    std::shared_ptr<HTTPRequest> request,
    uint64_t mainIdx,
    uint64_t imgIdx,
    int immediate,
    int width,
    int height,
    uint64_t startEventIdx,
    const std::string& events
) {
    // Image numbers must rise within a page: once 5 is accepted, a late 4 or a repeated 5 gets
    // 400. As lastImgIdx_ starts at 0, the first accepted number is at least 1.
    if(mainIdx != mainIdx_ || imgIdx <= lastImgIdx_) {
        sendText(*request, 400, "ERROR: Outdated request");
        return;
    }
    updateInactivityTimeout_(false);
    // Input comes before the image is requested, so that the image can already show its effect.
    handleEvents_(startEventIdx, events);
    lastImgIdx_ = imgIdx;
    width = std::clamp(width, 1, MaxViewSize);
    height = std::clamp(height, 1, MaxViewSize);
    // The stored size starts at -1 and the clamped one is at least 1, so the first image request
    // always reports a resize.
    if(width != viewWidth_ || height != viewHeight_) {
        viewWidth_ = width;
        viewHeight_ = height;
        REQUIRE(eventHandler_);
        eventHandler_->onWindowResize(handle_, (size_t)width, (size_t)height);
        if(inFileUploadMode_) {
            notifyViewChanged();
        }
    }
    if(immediate) {
        imageCompressor_->sendCompressedImageNow(std::move(request));
    } else {
        imageCompressor_->sendCompressedImageWait(std::move(request));
    }
}

void Window::notifyViewChanged() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    std::shared_ptr<Window> self = shared_from_this();
    // Posted rather than called directly, so the compressor is not entered from within the
    // caller's own callback. The window may close before the task runs, hence the second check.
    postTask([self]() {
        if(!self->closed_) {
            self->imageCompressor_->updateNotify();
        }
    });
}

void Window::setCursor(int cursorSignal) {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    REQUIRE(cursorSignal >= 0 && cursorSignal < ImageCompressor::CursorSignalCount);
    // Upload mode overrides the program's cursor with signal 1. The choice is made at the call,
    // not when the task runs.
    int signal = inFileUploadMode_ ? 1 : cursorSignal;
    std::shared_ptr<Window> self = shared_from_this();
    postTask([self, signal]() {
        if(!self->closed_) {
            self->imageCompressor_->setCursorSignal(signal);
        }
    });
}

// Index 0 is quality 10, index 90 is 100, and index 91 is 101, meaning PNG, which is accepted only
// when allowed. The change is posted, so it takes effect in a later task.
void Window::setQuality(int qualityIndex) {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    // Wide enough that no index from the program can overflow.
    int64_t quality = (int64_t)qualityIndex + 10;
    REQUIRE(quality >= 10);
    REQUIRE(quality <= (allowPNG_ ? 101 : 100));
    std::shared_ptr<ImageCompressor> imageCompressor = imageCompressor_;
    postTask([imageCompressor, quality]() {
        imageCompressor->setQuality((int)quality);
    });
}

// The labels follow the index order of setQuality(): "10" to "100" at 0 to 90, then "PNG" at 91. A
// current quality of 85 thus selects index 75.
std::optional<std::pair<std::vector<std::string>, size_t>> Window::qualitySelectorQuery() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    std::vector<std::string> labels;
    for(int quality = 10; quality <= 100; ++quality) {
        labels.push_back(toString(quality));
    }
    if(allowPNG_) {
        labels.push_back("PNG");
    }
    return std::make_pair(std::move(labels), (size_t)(imageCompressor_->quality() - 10));
}

void Window::onImageCompressorFetchImage(const PutImageFunc& putImage) {
    REQUIRE_API_THREAD;
    // After close() there is no handler left to ask, but the fetch still has to deliver an image,
    // so it gets a single white pixel.
    if(closed_) {
        static const uint8_t whitePixel[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        putImage(whitePixel, 1, 1, 1);
        return;
    }
    REQUIRE(eventHandler_);
    eventHandler_->onWindowFetchImage(handle_, putImage);
}

void Window::onImageCompressorRenderGUI(std::vector<uint8_t>& data, size_t width, size_t height) {
    REQUIRE_API_THREAD;
    if(!closed_ && inFileUploadMode_) {
        drawUploadModeOverlay(data, width, height, cancelButtonPressed_);
    }
}

// Closing and the inactivity timeout

void Window::handleCloseRequest_(std::shared_ptr<HTTPRequest> request, uint64_t mainIdx) {
    if(mainIdx != mainIdx_) {
        sendText(*request, 400, "ERROR: Outdated request");
        return;
    }
    // Makes all further requests of the closing page outdated. The window stays open for the
    // shortened timeout, so that a reload can still reach it and restore the full one.
    ++mainIdx_;
    lastImgIdx_ = 0;
    nextEventIdx_ = 0;
    updateInactivityTimeout_(true);
    sendText(*request, 200, "OK");
}

void Window::updateInactivityTimeout_(bool shortened) {
    REQUIRE_API_THREAD;
    if(closed_) {
        return;
    }
    std::weak_ptr<Window> weakSelf = weak_from_this();
    // Replacing the tag drops the previous one, which cancels its task, so one timeout at most is
    // pending. The weak pointer keeps a pending timeout from holding the window alive.
    inactivityTimeoutTag_ = postDelayedTask(
        shortened ? timings_.shortenedInactivityTimeout : timings_.inactivityTimeout,
        [weakSelf, shortened]() {
            if(std::shared_ptr<Window> self = weakSelf.lock()) {
                self->inactivityTimeoutReached_(shortened);
            }
        }
    );
}

void Window::inactivityTimeoutReached_(bool shortened) {
    REQUIRE_API_THREAD;
    if(closed_) {
        return;
    }
    INFO_LOG(
        "Closing window ", handle_, " due to inactivity timeout",
        shortened ? " (shortened due to client close signal)" : ""
    );
    selfClose_();
}

void Window::selfClose_() {
    // close() resets eventHandler_ and does not report the closing itself, so a copy is kept to
    // tell the owner afterwards.
    std::shared_ptr<WindowEventHandler> eventHandler = eventHandler_;
    close();
    REQUIRE(eventHandler);
    eventHandler->onWindowClose(handle_);
}

void Window::close() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    // Set first, so that an image fetch during the flush gets the white pixel instead of reaching
    // the handler.
    closed_ = true;
    imageCompressor_->stopFetching();
    imageCompressor_->flush();
    REQUIRE(eventHandler_);
    eventHandler_.reset();
    // Queued actions hold shared pointers to this window, a cycle that would keep it alive if they
    // stayed. Each is destroyed only after its pop, when the queue is consistent again.
    while(!iframeQueue_.empty()) {
        IframeAction action = std::move(iframeQueue_.front());
        iframeQueue_.pop_front();
    }
    downloads_.clear();
}

const std::string& Window::pathPrefix() const {
    return pathPrefix_;
}

// Iframe actions

void Window::addIframe_(IframeAction action) {
    REQUIRE(!closed_);
    iframeQueue_.push_back(std::move(action));
    // Signal 0 goes with a waiting action; handleIframeRequest_() sets 1 once the queue is empty.
    imageCompressor_->setIframeSignal(0);
}

void Window::postIframeAction_(IframeAction action, std::function<bool()> stillWanted) {
    std::shared_ptr<Window> self = shared_from_this();
    postTask([self, action = std::move(action), stillWanted = std::move(stillWanted)]() {
        // stillWanted is asked when the task runs, not at the call and not again once the action
        // is queued.
        if(!self->closed_ && stillWanted()) {
            self->addIframe_(action);
        }
    });
}

void Window::handleIframeRequest_(std::shared_ptr<HTTPRequest> request, uint64_t mainIdx) {
    if(mainIdx != mainIdx_) {
        sendText(*request, 400, "ERROR: Outdated request");
        return;
    }
    if(iframeQueue_.empty()) {
        sendText(*request, 200, "OK");
        return;
    }
    updateInactivityTimeout_(false);
    IframeAction action = std::move(iframeQueue_.front());
    // Removed before it runs, so the queue and the signal are already up to date if the action
    // adds another.
    iframeQueue_.pop_front();
    if(iframeQueue_.empty()) {
        imageCompressor_->setIframeSignal(1);
    }
    action(std::move(request));
}

// Popups

std::shared_ptr<Window> Window::createPopup(uint64_t popupHandle) {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    REQUIRE(popupHandle);
    REQUIRE(eventHandler_);
    // The popup starts with the quality in use now, not with this window's initial one.
    int quality = imageCompressor_->quality();
    std::shared_ptr<Window> popup = create(
        eventHandler_, popupHandle, secretGenerator_, programName_, allowPNG_, quality, navigationForwarding_, timings_
    );
    popup->afterConstruct_(popup);
    std::shared_ptr<Window> self = shared_from_this();
    std::string target = navigationForwarding_ ? "prev/" : "";
    // The queued action keeps only a copy of the popup's path prefix. If the popup closes before
    // the posted task runs, no opener page is queued.
    postIframeAction_(
        [self, popupPathPrefix = popup->pathPrefix_, target](std::shared_ptr<HTTPRequest> request) {
            sendPage(*request, writePopupOpenerHTML, TargetHTMLArgs{self->programName_, popupPathPrefix, target});
        },
        [popup]() { return !popup->closed_; }
    );
    return popup;
}

// Clipboard

void Window::clipboardButtonPressed() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    std::shared_ptr<Window> self = shared_from_this();
    // Nothing can make this action unwanted except the window's own closing, which
    // postIframeAction_() checks.
    postIframeAction_(
        [self](std::shared_ptr<HTTPRequest> request) {
            sendPage(*request, writeClipboardOpenerHTML, ProgramNameHTMLArgs{self->programName_});
        },
        []() { return true; }
    );
}

}
