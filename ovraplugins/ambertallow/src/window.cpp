#include "window.hpp"

#include "download.hpp"
#include "gui.hpp"
#include "http.hpp"
#include "key.hpp"
#include "secrets.hpp"
#include "task_queue.hpp"
#include "upload.hpp"
#include "window_manager.hpp"
#include "window_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

namespace ambertallow {

namespace {

constexpr int MaxViewSize = 16384;
constexpr int MaxWheelDelta = 180;

void sendText(HTTPRequest& request, int status, std::string text) {
    request.sendTextResponse(status, std::move(text), true, {});
}

template <typename Args>
void sendPage(HTTPRequest& request, void (*writer)(std::ostream&, const Args&), const Args& args) {
    sendHTMLResponse(request, 200, writer, args, true, {});
}

// One visitor from several lambdas.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

bool isEventSeparator(char c) {
    return c == '_' || c == '/';
}

bool isMouseButton(int button) {
    return button >= 0 && button <= 2;
}

// Keeps the longest prefix of valid UTF-8 text that fits, whole characters only.
std::string truncateUTF8(std::string text, size_t maxLength) {
    if(text.size() <= maxLength) {
        return text;
    }
    size_t length = maxLength;
    while(length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80) {
        --length;
    }
    text.resize(length);
    return text;
}

}

std::string cleanUploadFileName(std::string name) {
    name = truncateUTF8(utf8OrLatin1(extractFileBaseName(std::move(name))), MaxUploadFileNameLength);
    if(name.empty() || name == "." || name == "..") {
        return "upload";
    }
    return name;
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
    REQUIRE(initialQuality >= 10 && initialQuality <= 101);
    snakeOilKeyCipherKey_ = secretGenerator_->generateSnakeOilKeyCipherKey();
    pathSecret_ = secretGenerator_->generateCSRFToken();
    pathPrefix_ = "/" + toString(handle_) + "/" + pathSecret_;
    csrfToken_ = secretGenerator_->generateCSRFToken();
}

Window::~Window() {
    REQUIRE(closed_);
}

void Window::afterConstruct_(std::shared_ptr<Window> self) {
    REQUIRE(self.get() == this);
    imageCompressor_ = std::make_shared<ImageCompressor>(
        std::weak_ptr<ImageCompressorEventHandler>(self), timings_.imageSendTimeout, initialQuality_
    );
    imageCompressor_->afterConstruct_(imageCompressor_);
    updateInactivityTimeout_(false);
    notifyViewChanged();
}

// Request dispatch

void Window::handleHTTPRequest(std::shared_ptr<HTTPRequest> request) {
    REQUIRE_API_THREAD;
    std::string path = request->path();
    if(path.size() < pathPrefix_.size() || !constantTimeEquals(path.substr(0, pathPrefix_.size()), pathPrefix_)) {
        sendText(*request, 403, "ERROR: Invalid CSRF token\n");
        return;
    }
    std::string rest = path.substr(pathPrefix_.size());
    if(closed_) {
        sendText(*request, 400, "ERROR: Window has been closed\n");
        return;
    }
    std::string method = request->method();
    if(!dispatch_(request, method, rest)) {
        sendText(*request, 400, "ERROR: Invalid request URI or method");
    }
}

bool Window::dispatch_(const std::shared_ptr<HTTPRequest>& request, const std::string& method, const std::string& rest) {
    std::optional<WindowRoute> route = parseWindowRoute(method, rest);
    if(!route) {
        return false;
    }
    std::visit(Overloaded{
        [&](const route::MainPage&) { handleMainPageRequest_(request); },
        [&](const route::Image& image) {
            handleImageRequest_(
                request, image.mainIdx, image.imgIdx, image.immediate, image.width, image.height, image.startEventIdx,
                image.events
            );
        },
        [&](const route::Iframe& iframe) { handleIframeRequest_(request, iframe.mainIdx); },
        [&](const route::Download& download) { sendDownload_(request, download.downloadIdx); },
        [&](const route::UploadForm&) {
            sendPage(*request, writeUploadFormHTML, UploadFormHTMLArgs{programName_, pathPrefix_, csrfToken_});
        },
        [&](const route::UploadPost&) { handleUploadPost_(request); },
        [&](const route::Close& close) { handleCloseRequest_(request, close.mainIdx); },
        [&](const route::Prev&) { handlePrevRequest_(request); },
        [&](const route::Next&) { handleNextRequest_(request); },
        // The program takes addresses as UTF-8 only.
        [&](const route::Goto& target) { goto_(request, sanitizeUTF8(target.uri)); },
    }, *route);
    return true;
}

void Window::sendDownload_(const std::shared_ptr<HTTPRequest>& request, uint64_t downloadIdx) {
    auto it = downloads_.find(downloadIdx);
    if(it == downloads_.end()) {
        sendText(*request, 400, "ERROR: Outdated download index");
        return;
    }
    std::shared_ptr<FileDownload> file = it->second.file;
    file->serve(request);
}

// Client page

void Window::handleMainPageRequest_(std::shared_ptr<HTTPRequest> request) {
    updateInactivityTimeout_(false);
    if(!forwardedToNext_ && navigationForwarding_) {
        sendPage(*request, writeForwardToNextHTML, WindowHTMLArgs{programName_, pathPrefix_});
        forwardedToNext_ = true;
        return;
    }
    ++mainIdx_;
    if(mainIdx_ > 1 && !navigatedSinceLoad_) {
        navigate_(0);
    }
    navigatedSinceLoad_ = false;
    if(mainIdx_ > 1) {
        releaseHeldInput_();
    }
    snakeOilKeyCipherKey_ = secretGenerator_->generateSnakeOilKeyCipherKey();
    std::string keyMaskLines = snakeOilKeyLines(snakeOilKeyCipherKey_);
    lastImgIdx_ = 0;
    nextEventIdx_ = 0;
    sendPage(*request, writeMainHTML, MainHTMLArgs{programName_, pathPrefix_, mainIdx_, nonCharKeyListString, keyMaskLines});
}

void Window::releaseHeldInput_() {
    REQUIRE(eventHandler_);
    while(!pressedMouseButtons_.empty()) {
        int button = *pressedMouseButtons_.begin();
        pressedMouseButtons_.erase(pressedMouseButtons_.begin());
        eventHandler_->onWindowMouseUp(handle_, 0, 0, button);
    }
    while(!pressedKeys_.empty()) {
        int key = *pressedKeys_.begin();
        pressedKeys_.erase(pressedKeys_.begin());
        eventHandler_->onWindowKeyUp(handle_, key);
    }
    eventHandler_->onWindowMouseLeave(handle_, 0, 0);
    eventHandler_->onWindowLoseFocus(handle_);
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
    if(mainIdx != mainIdx_ || imgIdx <= lastImgIdx_) {
        sendText(*request, 400, "ERROR: Outdated request");
        return;
    }
    updateInactivityTimeout_(false);
    handleEvents_(startEventIdx, events);
    lastImgIdx_ = imgIdx;
    width = std::clamp(width, 1, MaxViewSize);
    height = std::clamp(height, 1, MaxViewSize);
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
    int signal = inFileUploadMode_ ? 1 : cursorSignal;
    std::shared_ptr<Window> self = shared_from_this();
    postTask([self, signal]() {
        if(!self->closed_) {
            self->imageCompressor_->setCursorSignal(signal);
        }
    });
}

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

// Client events

void Window::handleEvents_(uint64_t startEventIdx, const std::string& events) {
    REQUIRE_API_THREAD;
    if(closed_) {
        return;
    }
    if(startEventIdx >= (uint64_t)1 << 63) {
        WARNING_LOG("Too large event index received from client in window ", handle_, ", ignoring");
        return;
    }
    if(startEventIdx > nextEventIdx_) {
        WARNING_LOG(startEventIdx - nextEventIdx_, " events skipped in window ", handle_);
        nextEventIdx_ = startEventIdx;
    }
    uint64_t eventIdx = startEventIdx;
    size_t begin = 0;
    size_t slash;
    while((slash = events.find('/', begin)) != std::string::npos) {
        size_t end = slash + 1;
        if(eventIdx == nextEventIdx_) {
            if(!parseEvent_(eventIdx, events.data() + begin, events.data() + end)) {
                WARNING_LOG("Could not parse event '", events.substr(begin, end - begin), "' in window ", handle_);
            }
            ++nextEventIdx_;
        }
        ++eventIdx;
        begin = end;
    }
}

bool Window::parseEvent_(uint64_t eventIdx, const char* begin, const char* end) {
    REQUIRE(begin < end && *(end - 1) == '/');
    const char* pos = std::find_if(begin, end, isEventSeparator);
    std::string name(begin, pos);
    int args[3] = {0, 0, 0};
    int argCount = 0;
    while(*pos == '_') {
        if(argCount == 3) {
            return false;
        }
        const char* argBegin = pos + 1;
        pos = std::find_if(argBegin, end, isEventSeparator);
        std::optional<int> arg = parseString<int>(std::string(argBegin, pos));
        if(!arg) {
            return false;
        }
        args[argCount++] = *arg;
    }
    return handleEvent_(eventIdx, name, argCount, args);
}

bool Window::handleEvent_(uint64_t eventIdx, const std::string& name, int argCount, const int (&args)[3]) {
    REQUIRE(eventHandler_);
    int x = args[0];
    int y = args[1];
    if((name == "MDN" || name == "MUP") && argCount == 3 && isMouseButton(args[2])) {
        int button = args[2];
        if(name == "MUP" && pressedMouseButtons_.erase(button)) {
            eventHandler_->onWindowMouseUp(handle_, x, y, button);
        }
        if(inFileUploadMode_) {
            return handleUploadModeMouseEvent_(name, x, y, button);
        }
        if(name == "MDN" && pressedMouseButtons_.insert(button).second) {
            eventHandler_->onWindowMouseDown(handle_, x, y, button);
        }
        eventHandler_->onWindowMouseMove(handle_, x, y);
        return true;
    }
    if(name == "MMO" && argCount == 2) {
        if(inFileUploadMode_) {
            return handleUploadModeMouseEvent_(name, x, y, 0);
        }
        eventHandler_->onWindowMouseMove(handle_, x, y);
        return true;
    }
    if(name == "KUP" && argCount == 1) {
        // Widened, so that negating the most negative int cannot overflow.
        int64_t key = -(int64_t)decodeKey_(eventIdx, args[0]);
        if(key < 0 && isValidKey((int)key)) {
            keyUp_((int)key);
        }
        return true;
    }
    if(inFileUploadMode_) {
        return true;
    }
    if(name == "MDBL" && argCount == 2) {
        eventHandler_->onWindowMouseDoubleClick(handle_, x, y, 0);
        return true;
    }
    if(name == "MWH" && argCount == 3) {
        eventHandler_->onWindowMouseWheel(handle_, x, y, std::clamp(args[2], -MaxWheelDelta, MaxWheelDelta));
        return true;
    }
    if(name == "MOUT" && argCount == 2) {
        eventHandler_->onWindowMouseLeave(handle_, x, y);
        return true;
    }
    if(name == "KDN" && argCount == 1) {
        int64_t key = -(int64_t)decodeKey_(eventIdx, args[0]);
        if(key < 0 && isValidKey((int)key)) {
            keyDown_((int)key);
        }
        return true;
    }
    if(name == "KPR" && argCount == 1) {
        int key = decodeKey_(eventIdx, args[0]);
        if(key > 0 && isValidKey(key)) {
            keyDown_(key);
            keyUp_(key);
        }
        return true;
    }
    if(name == "FOUT" && argCount == 0) {
        eventHandler_->onWindowLoseFocus(handle_);
        return true;
    }
    return false;
}

// In upload mode the mouse reaches only the notice's Cancel button.
bool Window::handleUploadModeMouseEvent_(const std::string& name, int x, int y, int button) {
    bool hit = uploadModeCancelButtonHit(x, y, (size_t)viewWidth_, (size_t)viewHeight_);
    if(name == "MDN") {
        if(button == 0 && hit) {
            cancelButtonDown_ = true;
            cancelButtonPressed_ = true;
            notifyViewChanged();
        }
    } else if(name == "MMO") {
        if(cancelButtonDown_ && cancelButtonPressed_ != hit) {
            cancelButtonPressed_ = hit;
            notifyViewChanged();
        }
    } else if(button == 0 && cancelButtonDown_) {
        cancelButtonDown_ = false;
        cancelButtonPressed_ = false;
        notifyViewChanged();
        if(hit) {
            cancelFileUploadByClient_();
        }
    }
    return true;
}

int Window::decodeKey_(uint64_t eventIdx, int encodedKey) {
    REQUIRE(!snakeOilKeyCipherKey_.empty());
    return decodeKey(encodedKey, eventIdx, snakeOilKeyCipherKey_);
}

void Window::keyDown_(int key) {
    pressedKeys_.insert(key);
    eventHandler_->onWindowKeyDown(handle_, key);
}

void Window::keyUp_(int key) {
    if(pressedKeys_.erase(key)) {
        eventHandler_->onWindowKeyUp(handle_, key);
    }
}

// Closing and the inactivity timeout

void Window::handleCloseRequest_(std::shared_ptr<HTTPRequest> request, uint64_t mainIdx) {
    if(mainIdx != mainIdx_) {
        sendText(*request, 400, "ERROR: Outdated request");
        return;
    }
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
    std::shared_ptr<WindowEventHandler> eventHandler = eventHandler_;
    close();
    REQUIRE(eventHandler);
    eventHandler->onWindowClose(handle_);
}

void Window::close() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    closed_ = true;
    imageCompressor_->stopFetching();
    imageCompressor_->flush();
    REQUIRE(eventHandler_);
    eventHandler_.reset();
    while(!iframeQueue_.empty()) {
        IframeAction action = std::move(iframeQueue_.front());
        iframeQueue_.pop_front();
    }
    downloads_.clear();
}

// Iframe actions

void Window::addIframe_(IframeAction action) {
    REQUIRE(!closed_);
    iframeQueue_.push_back(std::move(action));
    imageCompressor_->setIframeSignal(0);
}

void Window::postIframeAction_(IframeAction action, std::function<bool()> stillWanted) {
    std::shared_ptr<Window> self = shared_from_this();
    postTask([self, action = std::move(action), stillWanted = std::move(stillWanted)]() {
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
    int quality = imageCompressor_->quality();
    std::shared_ptr<Window> popup = create(
        eventHandler_, popupHandle, secretGenerator_, programName_, allowPNG_, quality, navigationForwarding_, timings_
    );
    popup->afterConstruct_(popup);
    std::shared_ptr<Window> self = shared_from_this();
    std::string target = navigationForwarding_ ? "prev/" : "";
    postIframeAction_(
        [self, popupPathPrefix = popup->pathPrefix_, target](std::shared_ptr<HTTPRequest> request) {
            sendPage(*request, writePopupOpenerHTML, TargetHTMLArgs{self->programName_, popupPathPrefix, target});
        },
        [popup]() { return !popup->closed_; }
    );
    return popup;
}

// File uploads

bool Window::startFileUpload() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    REQUIRE(!inFileUploadMode_);
    inFileUploadMode_ = true;
    cancelButtonDown_ = false;
    cancelButtonPressed_ = false;
    setCursor(1);
    notifyViewChanged();
    std::shared_ptr<Window> self = shared_from_this();
    postIframeAction_(
        [self](std::shared_ptr<HTTPRequest> request) {
            sendPage(*request, writeUploadOpenerHTML, WindowHTMLArgs{self->programName_, self->pathPrefix_});
        },
        [this]() { return inFileUploadMode_; }
    );
    return true;
}

void Window::cancelFileUpload() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    REQUIRE(inFileUploadMode_);
    inFileUploadMode_ = false;
    notifyViewChanged();
}

void Window::handleUploadPost_(std::shared_ptr<HTTPRequest> request) {
    if(!constantTimeEquals(request->getFormParam("csrftoken"), csrfToken_)) {
        sendText(*request, 403, "ERROR: Invalid CSRF token\n");
        return;
    }
    std::string mode = request->getFormParam("mode");
    ProgramNameHTMLArgs nameArgs{programName_};
    if(mode == "upload") {
        if(!inFileUploadMode_) {
            sendPage(*request, writeUploadCanceledHTML, nameArgs);
            return;
        }
        std::shared_ptr<FileUpload> file = request->getFormFile("file");
        if(!file) {
            sendPage(*request, writeUploadFormHTML, UploadFormHTMLArgs{programName_, pathPrefix_, csrfToken_});
            return;
        }
        std::string name = request->getFormParam("filename");
        if(name.empty()) {
            name = file->name();
        }
        uploadFile_(std::move(name), std::move(file));
        sendPage(*request, writeUploadCompleteHTML, nameArgs);
    } else if(mode == "cancel") {
        if(inFileUploadMode_) {
            cancelFileUploadByClient_();
        }
        sendPage(*request, writeUploadCanceledHTML, nameArgs);
    } else {
        sendText(*request, 400, "ERROR: Invalid request parameters");
    }
}

void Window::uploadFile_(std::string name, std::shared_ptr<FileUpload> file) {
    REQUIRE(!closed_);
    REQUIRE(inFileUploadMode_);
    inFileUploadMode_ = false;
    notifyViewChanged();
    std::string baseName = cleanUploadFileName(std::move(name));
    REQUIRE(eventHandler_);
    eventHandler_->onWindowUploadFile(handle_, std::move(baseName), std::move(file));
}

void Window::cancelFileUploadByClient_() {
    REQUIRE(!closed_);
    REQUIRE(inFileUploadMode_);
    inFileUploadMode_ = false;
    notifyViewChanged();
    REQUIRE(eventHandler_);
    eventHandler_->onWindowCancelFileUpload(handle_);
}

// File downloads

void Window::putFileDownload(std::shared_ptr<FileDownload> file) {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    std::shared_ptr<Window> self = shared_from_this();
    postIframeAction_(
        [self, file](std::shared_ptr<HTTPRequest> request) {
            uint64_t downloadIdx = ++self->nextDownloadIdx_;
            std::shared_ptr<DelayedTaskTag> tag = postDelayedTask(self->timings_.downloadLifetime, [self, downloadIdx]() {
                self->downloads_.erase(downloadIdx);
            });
            REQUIRE(self->downloads_.insert({downloadIdx, {file, tag}}).second);
            sendPage(
                *request,
                writeDownloadHTML,
                DownloadHTMLArgs{self->programName_, self->pathPrefix_, downloadIdx, file->name()}
            );
        },
        []() { return true; }
    );
}

// Clipboard

void Window::clipboardButtonPressed() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    std::shared_ptr<Window> self = shared_from_this();
    postIframeAction_(
        [self](std::shared_ptr<HTTPRequest> request) {
            sendPage(*request, writeClipboardOpenerHTML, ProgramNameHTMLArgs{self->programName_});
        },
        []() { return true; }
    );
}

// History navigation

void Window::handleInitialForwardHTTPRequest(std::shared_ptr<HTTPRequest> request) {
    REQUIRE_API_THREAD;
    if(closed_) {
        sendText(*request, 400, "ERROR: Window has been closed\n");
        return;
    }
    sendRedirect_(*request);
}

void Window::sendRedirect_(HTTPRequest& request) {
    std::string target = navigationForwarding_ ? "prev/" : "";
    sendPage(request, writeRedirectHTML, TargetHTMLArgs{programName_, pathPrefix_, target});
}

void Window::handlePrevRequest_(std::shared_ptr<HTTPRequest> request) {
    updateInactivityTimeout_(false);
    if(mainIdx_ > 0 && !navigatedSinceLoad_) {
        navigatedSinceLoad_ = true;
        navigate_(-1);
    }
    if(prevVisited_) {
        sendPage(*request, writeHistoryForwardHTML, ProgramNameHTMLArgs{programName_});
    } else {
        sendPage(*request, writeDelayedReloadHTML, WindowHTMLArgs{programName_, pathPrefix_});
        prevVisited_ = true;
    }
}

void Window::handleNextRequest_(std::shared_ptr<HTTPRequest> request) {
    updateInactivityTimeout_(false);
    if(mainIdx_ > 0 && !navigatedSinceLoad_) {
        navigatedSinceLoad_ = true;
        navigate_(1);
    }
    sendPage(*request, writeBackThenReloadHTML, WindowHTMLArgs{programName_, pathPrefix_});
}

void Window::goto_(std::shared_ptr<HTTPRequest> request, std::string uri) {
    updateInactivityTimeout_(false);
    if(!closed_) {
        REQUIRE(eventHandler_);
        eventHandler_->onWindowNavigateToURI(handle_, std::move(uri));
    }
    forwardedToNext_ = false;
    prevVisited_ = false;
    navigatedSinceLoad_ = true;
    sendRedirect_(*request);
}

void Window::navigate_(int direction) {
    REQUIRE(direction >= -1 && direction <= 1);
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if(now < lastNavigateOperationTime_ || now - lastNavigateOperationTime_ < timings_.minNavigateInterval) {
        return;
    }
    lastNavigateOperationTime_ = now;
    if(closed_) {
        return;
    }
    REQUIRE(eventHandler_);
    eventHandler_->onWindowNavigate(handle_, direction);
}

}
