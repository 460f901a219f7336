#include "ovra_context.hpp"

#include <cstring>

#include "common.hpp"
#include "completed_upload.hpp"
#include "download_manager.hpp"
#include "temp_dir.hpp"
#include "timeout.hpp"

thread_local OvraContext* threadActivePumpEventsContext = nullptr;

namespace {

constexpr size_t MaxWindowDimension = 16384;

OvraPluginAPI_MouseCursor toAPICursor(CursorType cursor) {
    if(cursor == HandCursor) {
        return OVRA_PLUGIN_API_MOUSE_CURSOR_HAND;
    }
    if(cursor == TextCursor) {
        return OVRA_PLUGIN_API_MOUSE_CURSOR_TEXT;
    }
    REQUIRE(cursor == NormalCursor);
    return OVRA_PLUGIN_API_MOUSE_CURSOR_NORMAL;
}

// The labels of a quality list: each 1 to 3 printable bytes followed by a newline.
std::vector<std::string> splitQualityLabels(const std::string& labelStr) {
    std::vector<std::string> labels;
    size_t start = 0;
    while(start != labelStr.size()) {
        size_t j = start;
        while(true) {
            REQUIRE(j < labelStr.size());
            if(labelStr[j] == '\n') {
                break;
            }
            ++j;
        }
        size_t len = j - start;
        REQUIRE(len >= (size_t)1 && len <= (size_t)3);
        labels.push_back(labelStr.substr(start, len));
        start = j + 1;
    }
    return labels;
}

std::string copyPluginText(const char* text) {
    return sanitizeUTF8String(std::string(text));
}

}

std::shared_ptr<OvraContext> OvraContext::init(std::shared_ptr<OvraPlugin> plugin, std::vector<std::pair<std::string, std::string>> options) {
    std::vector<const char*> names;
    std::vector<const char*> values;
    for(const auto& [name, value] : options) {
        names.push_back(name.c_str());
        values.push_back(value.c_str());
    }
    char* initErrorMsg = nullptr;
    OvraPluginAPI_Context* ctx = plugin->apiFuncs_->initContext(
        plugin->apiVersion_,
        names.empty() ? nullptr : names.data(),
        values.empty() ? nullptr : values.data(),
        names.size(),
        "Wandelcroft",
        &initErrorMsg
    );
    if(ctx == nullptr) {
        REQUIRE(initErrorMsg != nullptr);
        std::string line = "ERROR: Ovra plugin " + plugin->fileName_ + " initialization failed: " + initErrorMsg + "\n";
        fwrite(line.data(), 1, line.size(), stderr);
        plugin->apiFuncs_->free(initErrorMsg);
        return nullptr;
    }
    return std::shared_ptr<OvraContext>(new OvraContext(std::move(plugin), ctx));
}

OvraContext::OvraContext(std::shared_ptr<OvraPlugin> plugin, OvraPluginAPI_Context* ctx)
    : plugin_(std::move(plugin)),
      ctx_(ctx),
      state_(Pending),
      shutdownPending_(false),
      pumpPendingFlag_(false),
      shutdownCompleteFlag_(false),
      uploadTempDir_(std::make_shared<TempDir>()),
      nextUploadIdx_(1)
{
    if(plugin_->apiFuncs_->PluginNavigationControlSupportQuery_query != nullptr) {
        int32_t value = plugin_->apiFuncs_->PluginNavigationControlSupportQuery_query(ctx_);
        REQUIRE(value == 0 || value == 1);
        pluginNavigationControlSupport_ = value == 1;
    }
}

OvraContext::~OvraContext() {
    REQUIRE(state_ == Pending || state_ == ShutdownComplete);
    plugin_->apiFuncs_->destroyContext(ctx_);
}

std::optional<bool> OvraContext::pluginNavigationControlSupport() const {
    return pluginNavigationControlSupport_;
}

void OvraContext::start(std::shared_ptr<OvraContextEventHandler> eventHandler) {
    REQUIRE(state_ == Pending);
    REQUIRE(eventHandler);
    state_ = Running;
    eventHandler_ = std::move(eventHandler);
    self_ = shared_from_this();

    const OvraPlugin::APIFuncs& funcs = *plugin_->apiFuncs_;
    if(funcs.URINavigation_enable != nullptr) {
        funcs.URINavigation_enable(ctx_, {createWindowWithURICallback, navigateWindowToURICallback});
    }
    if(funcs.WindowTitle_enable != nullptr) {
        funcs.WindowTitle_enable(ctx_, createWindowTitleCallback);
    }
    if(funcs.ZoomInput_enable != nullptr) {
        INFO_LOG("Initializing ZoomInput plugin");
        funcs.ZoomInput_enable(ctx_, zoomInputCallback);
    }
    OvraPluginAPI_Callbacks callbacks = {
        eventNotifyCallback,
        shutdownCompleteCallback,
        createWindowCallback,
        closeWindowCallback,
        resizeWindowCallback,
        fetchWindowImageCallback,
        mouseDownCallback,
        mouseUpCallback,
        mouseMoveCallback,
        mouseDoubleClickCallback,
        mouseWheelCallback,
        mouseLeaveCallback,
        keyDownCallback,
        keyUpCallback,
        loseFocusCallback,
        navigateCallback,
        copyToClipboardCallback,
        requestClipboardContentCallback,
        uploadFileCallback,
        cancelFileUploadCallback,
    };
    funcs.start(ctx_, callbacks, this);
}

void OvraContext::shutdown() {
    REQUIRE(state_ == Running);
    REQUIRE(!shutdownPending_);
    shutdownPending_ = true;
    plugin_->apiFuncs_->shutdown(ctx_);
}

void OvraContext::pump() {
    REQUIRE_UI_THREAD();
    REQUIRE(threadActivePumpEventsContext == nullptr);
    if(state_ != Running) {
        return;
    }
    pumpPendingFlag_.store(false);
    threadActivePumpEventsContext = this;
    plugin_->apiFuncs_->pumpEvents(ctx_);
    threadActivePumpEventsContext = nullptr;
}

void OvraContext::handleShutdownComplete() {
    REQUIRE(state_ == Running);
    REQUIRE(shutdownPending_);
    state_ = ShutdownComplete;
    shutdownPending_ = false;
    shutdownCompleteFlag_.store(true);
    self_.reset();
    REQUIRE(eventHandler_);
    postTask([eventHandler = eventHandler_]() { eventHandler->onOvraContextShutdownComplete(); });
    eventHandler_.reset();
}

// The calls into the plugin.

void OvraContext::requireCallable_() const {
    REQUIRE_UI_THREAD();
    REQUIRE(state_ == Running);
    REQUIRE(threadActivePumpEventsContext == nullptr);
}

void OvraContext::requireOpen_(uint64_t window) const {
    REQUIRE(openWindows_.count(window));
}

void OvraContext::closeWindow(uint64_t window) {
    requireCallable_();
    REQUIRE(openWindows_.erase(window));
    uploadModeWindows_.erase(window);
    plugin_->apiFuncs_->closeWindow(ctx_, window);
}

void OvraContext::cancelFileUpload(uint64_t window) {
    requireCallable_();
    requireOpen_(window);
    REQUIRE(uploadModeWindows_.erase(window));
    plugin_->apiFuncs_->cancelFileUpload(ctx_, window);
}

void OvraContext::notifyWindowViewChanged(uint64_t window) {
    requireCallable_();
    requireOpen_(window);
    plugin_->apiFuncs_->notifyWindowViewChanged(ctx_, window);
}

void OvraContext::notifyWindowTitleChanged(uint64_t window) {
    requireCallable_();
    requireOpen_(window);
    if(plugin_->apiFuncs_->WindowTitle_enable == nullptr) {
        return;
    }
    REQUIRE(plugin_->apiFuncs_->WindowTitle_notifyWindowTitleChanged != nullptr);
    plugin_->apiFuncs_->WindowTitle_notifyWindowTitleChanged(ctx_, window);
}

void OvraContext::setWindowCursor(uint64_t window, CursorType cursor) {
    requireCallable_();
    requireOpen_(window);
    plugin_->apiFuncs_->setWindowCursor(ctx_, window, toAPICursor(cursor));
}

std::optional<std::pair<std::vector<std::string>, size_t>> OvraContext::windowQualitySelectorQuery(uint64_t window) {
    requireCallable_();
    requireOpen_(window);
    char* qualityList = nullptr;
    size_t currentQuality = (size_t)-1;
    int32_t result = plugin_->apiFuncs_->windowQualitySelectorQuery(ctx_, window, &qualityList, &currentQuality);
    if(result == 0) {
        return std::nullopt;
    }
    REQUIRE(result == 0 || result == 1);
    REQUIRE(qualityList != nullptr);
    std::string labelStr(qualityList);
    plugin_->apiFuncs_->free(qualityList);

    std::vector<std::string> labels = splitQualityLabels(labelStr);
    REQUIRE(!labels.empty());
    REQUIRE(currentQuality < labels.size());
    for(const std::string& label : labels) {
        for(signed char c : label) {
            REQUIRE((int)c >= 33 && (int)c <= 126);
        }
    }
    return std::make_pair(std::move(labels), currentQuality);
}

void OvraContext::windowQualityChanged(uint64_t window, int qualityIdx) {
    requireCallable_();
    requireOpen_(window);
    plugin_->apiFuncs_->windowQualityChanged(ctx_, window, qualityIdx);
}

bool OvraContext::windowNeedsClipboardButtonQuery(uint64_t window) {
    requireCallable_();
    requireOpen_(window);
    int32_t result = plugin_->apiFuncs_->windowNeedsClipboardButtonQuery(ctx_, window);
    REQUIRE(result == 0 || result == 1);
    return result == 1;
}

void OvraContext::windowClipboardButtonPressed(uint64_t window) {
    requireCallable_();
    requireOpen_(window);
    plugin_->apiFuncs_->windowClipboardButtonPressed(ctx_, window);
}

void OvraContext::putClipboardContent(std::string text) {
    requireCallable_();
    plugin_->apiFuncs_->putClipboardContent(ctx_, text.c_str());
}

void OvraContext::putFileDownload(uint64_t window, std::shared_ptr<CompletedDownload> file) {
    requireCallable_();
    requireOpen_(window);
    REQUIRE(file);
    std::string name = file->name();
    std::string pathStr = pathToUTF8(file->path());
    auto* cleanupData = new std::shared_ptr<CompletedDownload>(std::move(file));
    plugin_->apiFuncs_->putFileDownload(ctx_, window, name.c_str(), pathStr.c_str(), downloadCleanupCallback, cleanupData);
}

bool OvraContext::startFileUpload(uint64_t window) {
    requireCallable_();
    requireOpen_(window);
    REQUIRE(!uploadModeWindows_.count(window));
    int32_t result = plugin_->apiFuncs_->startFileUpload(ctx_, window);
    if(result == 0) {
        return false;
    }
    REQUIRE(result == 0 || result == 1);
    REQUIRE(uploadModeWindows_.insert(window).second);
    return true;
}

bool OvraContext::createPopupWindow(uint64_t parentWindow, uint64_t popupWindow, std::string& msg) {
    requireCallable_();
    REQUIRE(openWindows_.count(parentWindow));
    REQUIRE(popupWindow);
    REQUIRE(!openWindows_.count(popupWindow));
    char* msgC = nullptr;
    int32_t result = plugin_->apiFuncs_->createPopupWindow(ctx_, parentWindow, popupWindow, &msgC);
    if(result == 1) {
        REQUIRE(msgC == nullptr);
        REQUIRE(openWindows_.insert(popupWindow).second);
        return true;
    }
    REQUIRE(result == 0 || result == 1);
    REQUIRE(msgC != nullptr);
    msg = msgC;
    plugin_->apiFuncs_->free(msgC);
    return false;
}

char* createPluginMallocString(std::string text, OvraPluginAPI_malloc_Func mallocFunc) {
    size_t size = text.size() + 1;
    REQUIRE(mallocFunc != nullptr);
    char* ret = static_cast<char*>(mallocFunc(size));
    REQUIRE(ret != nullptr);
    std::memcpy(ret, text.c_str(), size);
    return ret;
}

// The callbacks from the plugin.

std::shared_ptr<OvraContext> OvraContext::fromCallbackData(void* callbackData) {
    if(callbackData == nullptr) {
        PANIC("Ovra plugin sent unexpected NULL pointer as callback data");
    }
    return static_cast<OvraContext*>(callbackData)->shared_from_this();
}

template <typename Body>
auto OvraContext::guardCallback(const char* file, int line, void* callbackData, bool pumpThreadRequired, Body body) {
    return catchAtPluginAPIBoundary(file, line, [&]() {
        std::shared_ptr<OvraContext> self = fromCallbackData(callbackData);
        if(pumpThreadRequired && threadActivePumpEventsContext != self.get()) {
            PanicWriter(file, line).panic("Ovra plugin unexpectedly called a callback in a thread that is not currently executing ovraPluginAPI_pumpEvents");
        }
        return body(self);
    });
}

// Opens a callback's guarded body, which names the context self and is closed
// with "});": panics report the callback's own source line.
#define GUARD(callbackData, pumpThreadRequired) \
    guardCallback(__FILE__, __LINE__, callbackData, pumpThreadRequired, [&](const std::shared_ptr<OvraContext>& self)

void OvraContext::eventNotifyCallback(void* callbackData) {
    GUARD(callbackData, false) {
        REQUIRE(!self->shutdownCompleteFlag_.load());
        if(!self->pumpPendingFlag_.exchange(true)) {
            postTask([self]() { self->pump(); });
        }
    });
}

void OvraContext::shutdownCompleteCallback(void* callbackData) {
    GUARD(callbackData, true) {
        self->handleShutdownComplete();
    });
}

uint64_t OvraContext::createWindowCallback(void* callbackData, char** msg) {
    return GUARD(callbackData, true) {
        return createWindow_(self, msg, std::nullopt);
    });
}

uint64_t OvraContext::createWindowWithURICallback(void* callbackData, char** msg, const char* uri) {
    return GUARD(callbackData, true) {
        REQUIRE(uri != nullptr);
        return createWindow_(self, msg, copyPluginText(uri));
    });
}

uint64_t OvraContext::createWindow_(const std::shared_ptr<OvraContext>& self, char** msg, std::optional<std::string> uri) {
    REQUIRE(self->eventHandler_);
    std::string reason = "Unknown reason";
    uint64_t window = self->eventHandler_->onOvraContextCreateWindowRequest(reason, std::move(uri));
    if(window != 0) {
        REQUIRE(self->openWindows_.insert(window).second);
        return window;
    }
    if(msg != nullptr) {
        *msg = createPluginMallocString(reason, self->plugin_->apiFuncs_->malloc);
    }
    return 0;
}

void OvraContext::closeWindowCallback(void* callbackData, uint64_t window) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.erase(window));
        self->uploadModeWindows_.erase(window);
        self->eventHandler_->onOvraContextCloseWindow(window);
    });
}

void OvraContext::resizeWindowCallback(void* callbackData, uint64_t window, size_t width, size_t height) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        REQUIRE(width);
        REQUIRE(height);
        self->eventHandler_->onOvraContextResizeWindow(window, std::min(width, MaxWindowDimension), std::min(height, MaxWindowDimension));
    });
}

void OvraContext::fetchWindowImageCallback(void* callbackData, uint64_t window, OvraPluginAPI_PutImageCallback putImage, void* putImageData) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        REQUIRE(putImage != nullptr);
        bool putImageCalled = false;
        self->eventHandler_->onOvraContextFetchWindowImage(window, [&](const uint8_t* pixels, size_t width, size_t height, size_t pitch) {
            REQUIRE(!putImageCalled);
            putImageCalled = true;
            REQUIRE(width);
            REQUIRE(height);
            putImage(putImageData, pixels, width, height, pitch);
        });
        REQUIRE(putImageCalled);
    });
}

void OvraContext::mouseDownCallback(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t button) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        self->eventHandler_->onOvraContextMouseDown(window, x, y, button);
    });
}

void OvraContext::mouseUpCallback(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t button) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        self->eventHandler_->onOvraContextMouseUp(window, x, y, button);
    });
}

void OvraContext::mouseMoveCallback(void* callbackData, uint64_t window, int32_t x, int32_t y) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        self->eventHandler_->onOvraContextMouseMove(window, x, y);
    });
}

void OvraContext::mouseDoubleClickCallback(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t button) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        self->eventHandler_->onOvraContextMouseDoubleClick(window, x, y, button);
    });
}

void OvraContext::mouseWheelCallback(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t dx, int32_t dy) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        self->eventHandler_->onOvraContextMouseWheel(window, x, y, dx, dy);
    });
}

void OvraContext::mouseLeaveCallback(void* callbackData, uint64_t window, int32_t x, int32_t y) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        self->eventHandler_->onOvraContextMouseLeave(window, x, y);
    });
}

void OvraContext::keyDownCallback(void* callbackData, uint64_t window, int32_t key) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        self->eventHandler_->onOvraContextKeyDown(window, key);
    });
}

void OvraContext::keyUpCallback(void* callbackData, uint64_t window, int32_t key) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        self->eventHandler_->onOvraContextKeyUp(window, key);
    });
}

void OvraContext::loseFocusCallback(void* callbackData, uint64_t window) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        self->eventHandler_->onOvraContextLoseFocus(window);
    });
}

void OvraContext::navigateCallback(void* callbackData, uint64_t window, int32_t direction) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        REQUIRE(direction >= -1 && direction <= 1);
        self->eventHandler_->onOvraContextNavigate(window, direction);
    });
}

void OvraContext::navigateWindowToURICallback(void* callbackData, uint64_t window, const char* uri) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        REQUIRE(uri != nullptr);
        self->eventHandler_->onOvraContextNavigateToURI(window, copyPluginText(uri));
    });
}

void OvraContext::copyToClipboardCallback(void* callbackData, const char* text) {
    GUARD(callbackData, true) {
        REQUIRE(text != nullptr);
        REQUIRE(self->eventHandler_);
        self->eventHandler_->onOvraContextCopyToClipboard(copyPluginText(text));
    });
}

int32_t OvraContext::requestClipboardContentCallback(void* callbackData) {
    return GUARD(callbackData, true) {
        REQUIRE(self->eventHandler_);
        self->eventHandler_->onOvraContextRequestClipboardContent();
        return (int32_t)1;
    });
}

void OvraContext::uploadFileCallback(void* callbackData, uint64_t window, const char* name, const char* path, OvraPluginAPI_CleanupCallback cleanup, void* cleanupData) {
    GUARD(callbackData, true) {
        REQUIRE(path != nullptr);
        REQUIRE(cleanup != nullptr);
        REQUIRE(self->openWindows_.count(window));
        REQUIRE(self->uploadModeWindows_.erase(window));
        REQUIRE(name != nullptr);
        self->uploadFile_(window, name, path, cleanup, cleanupData);
    });
}

// A file that cannot be copied is a failed upload: the page's file dialog is
// cancelled and the plugin gets its file back.
void OvraContext::uploadFile_(uint64_t window, const char* name, const char* path, OvraPluginAPI_CleanupCallback cleanup, void* cleanupData) {
    std::function<void()> cleanupFunc = [cleanup, cleanupData]() { cleanup(cleanupData); };
    std::filesystem::path srcPath = utf8ToPath(path);
    uint64_t index = nextUploadIdx_++;
    std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(uploadTempDir_, index, name, std::move(srcPath), std::move(cleanupFunc));
    if(upload) {
        eventHandler_->onOvraContextUploadFile(window, std::move(upload));
    } else {
        eventHandler_->onOvraContextCancelFileUpload(window);
    }
}

void OvraContext::cancelFileUploadCallback(void* callbackData, uint64_t window) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        REQUIRE(self->uploadModeWindows_.erase(window));
        self->eventHandler_->onOvraContextCancelFileUpload(window);
    });
}

char* OvraContext::createWindowTitleCallback(void* callbackData, uint64_t window) {
    return GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        return createPluginMallocString(self->eventHandler_->onOvraContextWindowTitleQuery(window), self->plugin_->apiFuncs_->malloc);
    });
}

void OvraContext::zoomInputCallback(void* callbackData, uint64_t window, OvraPluginAPI_ZoomInputCommand command) {
    GUARD(callbackData, true) {
        REQUIRE(self->openWindows_.count(window));
        if(command == OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_IN) {
            self->eventHandler_->onOvraContextZoomIn(window);
        } else if(command == OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_OUT) {
            self->eventHandler_->onOvraContextZoomOut(window);
        } else {
            REQUIRE(command == OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_RESET);
            self->eventHandler_->onOvraContextZoomReset(window);
        }
    });
}

#undef GUARD

void OvraContext::downloadCleanupCallback(void* cleanupData) {
    REQUIRE(cleanupData != nullptr);
    delete static_cast<std::shared_ptr<CompletedDownload>*>(cleanupData);
}
