/*
 * Runs the plug-in's life between the host program and its own HTTP server, window manager and
 * task queue. A context goes from Pending to Running in start and to ShutdownComplete at the end
 * of a shutdown whose steps each start the next. Host calls enter through guards that admit one
 * call at a time and check the state. Window events travel the other way, from tasks run by
 * pumpEvents out to the host's callbacks. Clipboard requests are handled here, and other HTTP
 * requests go to the window manager.
 */
#include "context.hpp"

#include "download.hpp"
#include "options.hpp"
#include "pages.hpp"
#include "secrets.hpp"
#include "upload.hpp"
#include "upload_gate.hpp"

#include <cstdlib>

namespace ambertallow {

namespace {

// The longest a clipboard request waits for the host's text before it is answered with an empty
// page.
const std::chrono::nanoseconds ClipboardTimeout = std::chrono::seconds(1);

// Gives the host a plain function pointer for a C++ function object: funcPtr is the address that
// onWindowManagerFetchImage passed along with this callback.
void putImageCallback(void* funcPtr, const uint8_t* image, size_t width, size_t height, size_t pitch) {
    REQUIRE(funcPtr != nullptr);
    (*(const PutImageFunc*)funcPtr)(image, width, height, pitch);
}

// Deletes the heap-held reference made in onWindowManagerUploadFile, so the host must call it once
// per upload and not use the file path afterwards.
void fileUploadCleanupCallback(void* data) {
    delete (std::shared_ptr<FileUpload>*)data;
}

// The clipboard page posts a form; the upload gate judges the rest.
RequestBodyRule requestBodyRule(std::shared_ptr<const UploadGate> uploadGate) {
    // The rule holds its own reference to the gate, so the gate lives as long as any copy of the
    // rule does.
    return [uploadGate](const std::string& method, const std::string& target) -> RequestAdmission {
        if(method == "POST" && target == "/clipboard/") {
            return RequestBody::Form;
        }
        return uploadGate->admit(method, target);
    };
}

std::string pathToUTF8(const std::filesystem::path& path) {
    std::string text = path.string();
    // Sanitizing changes nothing exactly when the text is well-formed UTF-8 without NUL bytes, so
    // the comparison serves as the validity test.
    if(sanitizeUTF8(text) != text) {
        PANIC("Could not convert path to UTF-8");
    }
    return text;
}

// The reverse of pathToUTF8, with the same test: a malformed path from the host is fatal rather
// than silently altered.
std::filesystem::path utf8ToPath(const std::string& text) {
    if(sanitizeUTF8(text) != text) {
        PANIC("Could not convert UTF-8 to path");
    }
    return std::filesystem::path(text);
}

}

APILock::APILock(Context* ctx)
    : ctx_(ctx)
{
    REQUIRE(ctx != nullptr);
    // exchange sets the flag and returns its old value in one step, so of two threads arriving
    // together only one gets through. The thread mark taken below catches the other case, a call
    // nested in the same thread, even when it concerns a different context.
    if(ctx_->inAPICall_.exchange(true)) {
        PANIC("Two API calls concerning the same context running concurrently");
    }
    enterAPIThread();
}

APILock::APILock(APILock&& src) {
    REQUIRE(src.ctx_ != nullptr);
    ctx_ = src.ctx_;
    // The emptied source does nothing in its destructor, so the call is released only once, by the
    // new owner.
    src.ctx_ = nullptr;
}

APILock::~APILock() {
    if(ctx_ != nullptr) {
        // Undone in the reverse order of the constructor: once inAPICall_ is false, another thread
        // may enter. The mark belongs to the thread, so the lock must be destroyed on the thread
        // that took it.
        leaveAPIThread();
        REQUIRE(ctx_->inAPICall_.exchange(false));
    }
}

// Takes over a lock that is already held, so the state is read while no other API call can change
// it. Calls before start or after a finished shutdown are fatal.
RunningContextGuard::RunningContextGuard(APILock apiLock, Context* ctx)
    : apiLock_(std::move(apiLock))
{
    if(ctx->state_ == Context::Pending) {
        PANIC("Unexpected API call for context that has not been started");
    }
    if(ctx->state_ == Context::ShutdownComplete) {
        PANIC("Unexpected API call for context that has already been shut down");
    }
    REQUIRE(ctx->state_ == Context::Running);
    REQUIRE(ctx->taskQueue_);
    activeTaskQueueLock_.emplace(ctx->taskQueue_);
}

// The guard for API methods called by the host from outside its callbacks. The new lock moves into
// the base class and is held until the method that created the guard returns.
OutsidePumpGuard::OutsidePumpGuard(Context* ctx)
    : RunningContextGuard(APILock(ctx), ctx)
{
    REQUIRE(!threadRunningPumpEvents);
}

// Only stores the settings. The queue, server and window manager do not exist until start, so a
// context that is never started can simply be destroyed.
Context::Context(
    int defaultQuality,
    SocketAddress httpListenAddr,
    int httpMaxThreads,
    std::string httpAuthCredentials,
    bool allowQualitySelector,
    bool navigationForwarding,
    const std::string& programName
)
    : defaultQuality_(defaultQuality),
      httpListenAddr_(std::move(httpListenAddr)),
      httpMaxThreads_(httpMaxThreads),
      httpAuthCredentials_(std::move(httpAuthCredentials)),
      allowQualitySelector_(allowQualitySelector),
      navigationForwarding_(navigationForwarding),
      programName_(sanitizeProgramName(programName)),
      state_(Pending),
      shutdownPhase_(NoPendingShutdown),
      inAPICall_(false),
      callbacks_{},
      callbackData_(nullptr)
{
    INFO_LOG("Creating ambertallow plugin context");
}

Context::~Context() {
    {
        // Taking the lock makes it fatal to destroy the context during another API call.
        APILock apiLock(this);
        if(state_ == Running) {
            PANIC("Destroying a plugin context that is still running");
        }
        REQUIRE(state_ == Pending || state_ == ShutdownComplete);
        INFO_LOG("Destroying ambertallow plugin context");
    }
}

// Can succeed only once per context, as no path leads back to Pending. The context must be owned
// by a shared_ptr, because shared_from_this is used below.
void Context::start(OvraPluginAPI_Callbacks callbacks, void* callbackData) {
    APILock apiLock(this);
    if(state_ == Running) {
        PANIC("Starting a plugin context that is already running");
    }
    if(state_ == ShutdownComplete) {
        PANIC("Starting a plugin that has already been shut down");
    }
    REQUIRE(state_ == Pending);
    INFO_LOG("Starting plugin");

    callbackData_ = callbackData;
    callbacks_ = callbacks;
    // Set before the guard below is built, because that guard panics unless the state is Running
    // and taskQueue_ exists.
    state_ = Running;

    // The queue gets only a weak pointer, since the context owns it and a strong one would keep
    // both alive forever.
    taskQueue_ = std::make_shared<TaskQueue>(weak_from_this());
    // Passed separately because no shared_ptr to the queue exists yet while its constructor runs.
    taskQueue_->afterConstruct_(taskQueue_);

    // The lock is moved rather than released and taken again, so no other API call can slip in
    // while the context is half built.
    RunningContextGuard guard(std::move(apiLock), this);
    // The server refuses wrong credentials itself, before it reads a request's body.
    std::optional<std::string> requiredCredentials;
    // An empty credentials setting means no authentication, which the server sees as an empty
    // optional.
    if(!httpAuthCredentials_.empty()) {
        requiredCredentials = httpAuthCredentials_;
    }
    // One gate is shared by the server's body rule and the window manager, so both work with the
    // same upload state.
    std::shared_ptr<UploadGate> uploadGate = std::make_shared<UploadGate>(programName_);
    httpServer_ = std::make_shared<HTTPServer>(
        weak_from_this(), httpListenAddr_, httpMaxThreads_, requestBodyRule(uploadGate), requiredCredentials
    );
    secretGenerator_ = std::make_shared<SecretGenerator>();
    windowManager_ = WindowManager::create(
        shared_from_this(), secretGenerator_, programName_, defaultQuality_, navigationForwarding_, uploadGate
    );
    // The same token goes into each clipboard page and is expected back with each clipboard form
    // while this context lives.
    clipboardCSRFToken_ = secretGenerator_->generateCSRFToken();
}

// Only starts the shutdown. The remaining steps run as tasks, so the host must go on calling
// pumpEvents until its shutdownComplete callback is called.
void Context::shutdown() {
    RunningContextGuard guard(APILock(this), this);
    if(shutdownPhase_ != NoPendingShutdown) {
        PANIC("Requested shutdown of a plugin that is already shutting down");
    }
    if(clipboardTimeout_) {
        // The timeout's own task drops clipboardTimeout_: keep the tag alive while it runs.
        std::shared_ptr<DelayedTaskTag> timeout = clipboardTimeout_;
        // Waiting clipboard requests get their empty answer now. This has to come before the
        // reset, because the task requires clipboardTimeout_ to be still set.
        timeout->expedite();
        clipboardTimeout_.reset();
    }
    INFO_LOG("Shutting down plugin");
    shutdownPhase_ = WaitWindowManager;
    // The captured shared_ptr keeps the context alive until the task has run.
    postTask([self = shared_from_this()]() {
        REQUIRE(self->shutdownPhase_ == WaitWindowManager);
        REQUIRE(self->windowManager_);
        self->windowManager_->close();
        // Moved on before the server is told to stop, since onHTTPServerShutdownComplete requires
        // this phase.
        self->shutdownPhase_ = WaitHTTPServer;
        REQUIRE(self->httpServer_);
        self->httpServer_->shutdown();
    });
}

void Context::pumpEvents() {
    OutsidePumpGuard guard(this);
    // The event handlers below check this flag, so they can reach the host only from tasks run
    // here. The API lock is held throughout, so a host callback that calls back into the API
    // panics.
    threadRunningPumpEvents = true;
    taskQueue_->runTasks();
    threadRunningPumpEvents = false;
}

// Must be called before start, and at most once. The functions in this struct later receive the
// callbackData given to start.
void Context::URINavigation_enable(OvraPluginAPI_URINavigation_Callbacks callbacks) {
    APILock apiLock(this);
    REQUIRE(state_ == Pending);
    REQUIRE(!uriNavigationCallbacks_.has_value());
    uriNavigationCallbacks_ = callbacks;
}

int Context::PluginNavigationControlSupportQuery_query() {
    // Takes the bare lock instead of a running guard, so the host may ask in any state, including
    // before start.
    APILock apiLock(this);
    REQUIRE(!threadRunningPumpEvents);
    return 1;
}

// The host's cue to call pumpEvents. Unlike the handlers that follow, it does not require the API
// thread.
void Context::onTaskQueueNeedsRunTasks() {
    REQUIRE(callbacks_.eventNotify != nullptr);
    callbacks_.eventNotify(callbackData_);
}

void Context::onHTTPServerShutdownComplete() {
    REQUIRE_API_THREAD;
    REQUIRE(state_ == Running);
    REQUIRE(shutdownPhase_ == WaitHTTPServer);
    // Set before the queue is told to stop, because onTaskQueueShutdownComplete requires this
    // phase.
    shutdownPhase_ = WaitTaskQueue;
    REQUIRE(taskQueue_);
    taskQueue_->shutdown();
}

void Context::onTaskQueueShutdownComplete() {
    REQUIRE_API_THREAD;
    REQUIRE(state_ == Running);
    REQUIRE(shutdownPhase_ == WaitTaskQueue);
    // The final state is in place before the host is told, so it already holds when the callback
    // runs. The thread still carries the API mark at that point, so the host must return before it
    // makes another API call.
    state_ = ShutdownComplete;
    shutdownPhase_ = NoPendingShutdown;
    INFO_LOG("Plugin shutdown complete");
    REQUIRE(callbacks_.shutdownComplete != nullptr);
    callbacks_.shutdownComplete(callbackData_);
    // Clears the function pointers, so a late event would fail its null check instead of calling
    // the host after shutdown.
    callbacks_ = OvraPluginAPI_Callbacks{};
}

void Context::onHTTPServerRequest(std::shared_ptr<HTTPRequest> request) {
    REQUIRE_API_THREAD;
    REQUIRE(state_ == Running);
    // Credentials are checked before the shutdown phase and the path, so a client without valid
    // ones gets the unauthorized answer even during shutdown. Missing and wrong credentials end
    // the same way.
    if(!httpAuthCredentials_.empty()) {
        std::optional<std::string> credentials = request->getBasicAuthCredentials();
        if(!credentials || !constantTimeEquals(*credentials, httpAuthCredentials_)) {
            sendUnauthorizedResponse(*request);
            return;
        }
    }
    // Covers all shutdown phases, so no new request reaches the window manager or the clipboard
    // code once shutdown has been called.
    if(shutdownPhase_ != NoPendingShutdown) {
        request->sendTextResponse(503, "ERROR: Service is shutting down\n", true, {});
        return;
    }
    if(request->path() == "/clipboard/") {
        handleClipboardRequest_(request);
    } else {
        windowManager_->handleHTTPRequest(request);
    }
}

void Context::handleClipboardRequest_(std::shared_ptr<HTTPRequest> request) {
    REQUIRE(state_ == Running);
    std::string method = request->method();
    if(method == "GET") {
        sendClipboardPage_(request, "");
        return;
    }
    if(method != "POST") {
        request->sendTextResponse(400, "ERROR: Invalid request method", true, {});
        return;
    }
    REQUIRE(!clipboardCSRFToken_.empty());
    // The token is known only from a page this context has sent, so a form posted from another
    // site fails here before it can read or change the clipboard.
    if(!constantTimeEquals(request->getFormParam("csrftoken"), clipboardCSRFToken_)) {
        request->sendTextResponse(403, "ERROR: Invalid CSRF token\n", true, {});
        return;
    }
    std::string mode = request->getFormParam("mode");
    if(mode == "get") {
        REQUIRE(callbacks_.requestClipboardContent != nullptr);
        // 0 means that no content will come, and the page is sent at once with empty text. 1
        // promises a later putClipboardContent call, so the request is kept.
        int result = callbacks_.requestClipboardContent(callbackData_);
        REQUIRE(result == 0 || result == 1);
        if(result == 0) {
            sendClipboardPage_(request, "");
        } else {
            // Adding the request after the callback loses no answer: putClipboardContent cannot
            // run inside the callback, because the API lock is held.
            pendingClipboardRequests_.push_back(request);
            ensureClipboardTimeout_();
        }
    } else if(mode == "set") {
        // Removing NUL bytes matters here, as the host gets a C string and would see the text cut
        // at the first one.
        std::string text = sanitizeUTF8(request->getFormParam("text"));
        REQUIRE(callbacks_.copyToClipboard != nullptr);
        callbacks_.copyToClipboard(callbackData_, text.c_str());
        sendClipboardPage_(request, text);
    } else {
        request->sendTextResponse(400, "ERROR: Invalid request parameters", true, {});
    }
}

void Context::sendClipboardPage_(std::shared_ptr<HTTPRequest> request, const std::string& text) {
    // The text comes from the client or the host's clipboard, so it is escaped before it goes into
    // the markup.
    sendHTMLResponse(*request, 200, writeClipboardHTML, ClipboardHTMLArgs{programName_, escapeHTML(text), clipboardCSRFToken_}, true, {});
}

void Context::answerPendingClipboardRequests_(const std::string& text) {
    std::vector<std::shared_ptr<HTTPRequest>> requests;
    // The list is emptied before the first page is sent, so no request is answered twice and one
    // added meanwhile waits for the next answer.
    requests.swap(pendingClipboardRequests_);
    for(const std::shared_ptr<HTTPRequest>& request : requests) {
        sendClipboardPage_(request, text);
    }
}

void Context::ensureClipboardTimeout_() {
    REQUIRE(state_ == Running);
    // One timeout serves all waiting requests. If it starts at 0 s, a request that arrives at 0.7
    // s waits about 0.3 s at most.
    if(clipboardTimeout_) {
        return;
    }
    clipboardTimeout_ = postDelayedTask(ClipboardTimeout, [self = shared_from_this()]() {
        REQUIRE(self->clipboardTimeout_);
        // Dropped so that the next waiting request can start a new timeout.
        self->clipboardTimeout_.reset();
        self->answerPendingClipboardRequests_("");
    });
}

// Answers all the waiting requests with the same text, and does nothing when none waits. The text
// must not be null, since a std::string is built from it.
void Context::putClipboardContent(const char* text) {
    OutsidePumpGuard guard(this);
    answerPendingClipboardRequests_(sanitizeUTF8(text));
}

// The common precondition of the window events: they run inside pumpEvents on a running context,
// and 0 is not a valid window handle.
void Context::requireWindowEvent_(uint64_t window) {
    REQUIRE(threadRunningPumpEvents);
    REQUIRE(state_ == Running);
    REQUIRE(window);
}

// Turns the host's two-part answer into one result. A nonzero handle must come without a message,
// and 0 must come with one. Any other combination is fatal.
WindowCreationResult Context::takeCreateWindowAnswer_(uint64_t handle, char* msgC) {
    if(handle != 0) {
        REQUIRE(msgC == nullptr);
        return handle;
    }
    REQUIRE(msgC != nullptr);
    // Copied before the free below. The host must have allocated the message with malloc, and
    // ownership passes to the plug-in.
    std::string reason = msgC;
    free(msgC);
    return reason;
}

WindowCreationResult Context::onWindowManagerCreateWindowRequest() {
    REQUIRE(threadRunningPumpEvents);
    REQUIRE(state_ == Running);
    REQUIRE(callbacks_.createWindow != nullptr);
    // Starts as null, so a host that creates the window need not touch it.
    char* msgC = nullptr;
    uint64_t handle = callbacks_.createWindow(callbackData_, &msgC);
    return takeCreateWindowAnswer_(handle, msgC);
}

WindowCreationResult Context::onWindowManagerCreateWindowWithURIRequest(std::string uri) {
    REQUIRE(threadRunningPumpEvents);
    REQUIRE(state_ == Running);
    // The extension is optional, so its absence is an ordinary refusal with a reason, not a panic.
    if(!uriNavigationCallbacks_) {
        return std::string("Program has not enabled URINavigation ovra plugin API extension");
    }
    REQUIRE(uriNavigationCallbacks_->createWindowWithURI != nullptr);
    char* msgC = nullptr;
    uint64_t handle = uriNavigationCallbacks_->createWindowWithURI(callbackData_, &msgC, uri.c_str());
    return takeCreateWindowAnswer_(handle, msgC);
}

void Context::onWindowManagerCloseWindow(uint64_t window) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.closeWindow != nullptr);
    callbacks_.closeWindow(callbackData_, window);
}

void Context::onWindowManagerFetchImage(uint64_t window, const PutImageFunc& putImage) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.fetchWindowImage != nullptr);
    // Passes the address of the caller's function object, which is good only during this call. The
    // host must deliver the image before it returns and must not keep the pointer.
    callbacks_.fetchWindowImage(callbackData_, window, putImageCallback, (void*)&putImage);
}

void Context::onWindowManagerResizeWindow(uint64_t window, size_t width, size_t height) {
    requireWindowEvent_(window);
    // The host never gets a zero dimension: a request for 0 by 600 arrives as 1 by 600.
    width = std::max(width, (size_t)1);
    height = std::max(height, (size_t)1);
    REQUIRE(callbacks_.resizeWindow != nullptr);
    callbacks_.resizeWindow(callbackData_, window, width, height);
}

void Context::onWindowManagerMouseDown(uint64_t window, int x, int y, int button) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.mouseDown != nullptr);
    callbacks_.mouseDown(callbackData_, window, x, y, button);
}

void Context::onWindowManagerMouseUp(uint64_t window, int x, int y, int button) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.mouseUp != nullptr);
    callbacks_.mouseUp(callbackData_, window, x, y, button);
}

void Context::onWindowManagerMouseMove(uint64_t window, int x, int y) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.mouseMove != nullptr);
    callbacks_.mouseMove(callbackData_, window, x, y);
}

void Context::onWindowManagerMouseDoubleClick(uint64_t window, int x, int y, int button) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.mouseDoubleClick != nullptr);
    callbacks_.mouseDoubleClick(callbackData_, window, x, y, button);
}

void Context::onWindowManagerMouseWheel(uint64_t window, int x, int y, int delta) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.mouseWheel != nullptr);
    // The first of the two wheel amounts is fixed at 0, and the second is delta with its sign
    // reversed, so 120 reaches the host as -120.
    callbacks_.mouseWheel(callbackData_, window, x, y, 0, -delta);
}

void Context::onWindowManagerMouseLeave(uint64_t window, int x, int y) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.mouseLeave != nullptr);
    callbacks_.mouseLeave(callbackData_, window, x, y);
}

void Context::onWindowManagerKeyDown(uint64_t window, int key) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.keyDown != nullptr);
    callbacks_.keyDown(callbackData_, window, key);
}

void Context::onWindowManagerKeyUp(uint64_t window, int key) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.keyUp != nullptr);
    callbacks_.keyUp(callbackData_, window, key);
}

void Context::onWindowManagerLoseFocus(uint64_t window) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.loseFocus != nullptr);
    callbacks_.loseFocus(callbackData_, window);
}

void Context::onWindowManagerNavigate(uint64_t window, int direction) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.navigate != nullptr);
    callbacks_.navigate(callbackData_, window, direction);
}

void Context::onWindowManagerNavigateToURI(uint64_t window, std::string uri) {
    requireWindowEvent_(window);
    // The request is dropped with a warning, as navigation started on the client's side must not
    // bring the host down.
    if(!uriNavigationCallbacks_) {
        WARNING_LOG("Window navigation to URI denied because the program has not enabled URINavigation ovra plugin API extension");
        return;
    }
    REQUIRE(uriNavigationCallbacks_->navigateWindowToURI != nullptr);
    uriNavigationCallbacks_->navigateWindowToURI(callbackData_, window, uri.c_str());
}

void Context::onWindowManagerUploadFile(uint64_t window, std::string name, std::shared_ptr<FileUpload> file) {
    requireWindowEvent_(window);
    std::string path = pathToUTF8(file->path());
    REQUIRE(callbacks_.uploadFile != nullptr);
    // A reference of its own on the heap keeps the upload alive until the host calls the cleanup
    // function, which may be long after this call. The name and path strings, by contrast, last
    // only for the call, so the host must copy what it wants to keep.
    std::shared_ptr<FileUpload>* cleanupData = new std::shared_ptr<FileUpload>(file);
    callbacks_.uploadFile(callbackData_, window, name.c_str(), path.c_str(), fileUploadCleanupCallback, cleanupData);
}

void Context::onWindowManagerCancelFileUpload(uint64_t window) {
    requireWindowEvent_(window);
    REQUIRE(callbacks_.cancelFileUpload != nullptr);
    callbacks_.cancelFileUpload(callbackData_, window);
}

int Context::createPopupWindow(uint64_t parentWindow, uint64_t popupWindow, char** msgOut) {
    OutsidePumpGuard guard(this);
    // Stands as the reason if the window manager refuses without setting one.
    std::string reason = "Unknown reason";
    if(windowManager_->createPopupWindow(parentWindow, popupWindow, reason)) {
        return 1;
    }
    // The host may pass null when it does not want the reason. On success msgOut is left
    // untouched.
    if(msgOut != nullptr) {
        *msgOut = createMallocString(reason);
    }
    return 0;
}

void Context::closeWindow(uint64_t window) {
    OutsidePumpGuard guard(this);
    windowManager_->closeWindow(window);
}

void Context::notifyWindowViewChanged(uint64_t window) {
    OutsidePumpGuard guard(this);
    windowManager_->notifyViewChanged(window);
}

void Context::setWindowCursor(uint64_t window, OvraPluginAPI_MouseCursor cursor) {
    OutsidePumpGuard guard(this);
    // The codes follow the window manager's numbering: normal is 1, hand is 0 and text is 2. Any
    // other cursor value is fatal.
    int signal;
    if(cursor == OVRA_PLUGIN_API_MOUSE_CURSOR_NORMAL) {
        signal = 1;
    } else if(cursor == OVRA_PLUGIN_API_MOUSE_CURSOR_HAND) {
        signal = 0;
    } else {
        REQUIRE(cursor == OVRA_PLUGIN_API_MOUSE_CURSOR_TEXT);
        signal = 2;
    }
    windowManager_->setCursor(window, signal);
}

// Returns 1 with both outputs filled, or 0 with neither touched, when the selector is not allowed
// or the window manager has no answer.
int Context::windowQualitySelectorQuery(uint64_t window, char** qualityListOut, size_t* currentQualityOut) {
    OutsidePumpGuard guard(this);
    REQUIRE(qualityListOut != nullptr);
    REQUIRE(currentQualityOut != nullptr);
    if(!allowQualitySelector_) {
        return 0;
    }
    std::optional<std::pair<std::vector<std::string>, size_t>> answer = windowManager_->qualitySelectorQuery(window);
    if(!answer) {
        return 0;
    }
    const std::vector<std::string>& labels = answer->first;
    size_t currentValue = answer->second;
    REQUIRE(!labels.empty());
    std::string list;
    for(const std::string& label : labels) {
        REQUIRE(label.size() >= (size_t)1 && label.size() <= (size_t)3);
        for(char c : label) {
            // Leaves out spaces and line breaks, so a label can never contain the separator added
            // below.
            REQUIRE((int)c >= 33 && (int)c <= 126);
        }
        // Each label is ended by a line break, the last one too: "10" and "PNG" give "10\nPNG\n".
        list += label;
        list += '\n';
    }
    // The current quality is an index into the list. It is checked before either output is
    // written.
    REQUIRE(currentValue < labels.size());
    *qualityListOut = createMallocString(list);
    *currentQualityOut = currentValue;
    return 1;
}

void Context::windowQualityChanged(uint64_t window, int qualityIdx) {
    OutsidePumpGuard guard(this);
    // The host may report a change only if the selector is allowed, the same setting that makes
    // windowQualitySelectorQuery return 0.
    REQUIRE(allowQualitySelector_);
    windowManager_->qualityChanged(window, qualityIdx);
}

int Context::windowNeedsClipboardButtonQuery(uint64_t window) {
    OutsidePumpGuard guard(this);
    return windowManager_->needsClipboardButtonQuery(window) ? 1 : 0;
}

void Context::windowClipboardButtonPressed(uint64_t window) {
    OutsidePumpGuard guard(this);
    windowManager_->clipboardButtonPressed(window);
}

void Context::putFileDownload(
    uint64_t window,
    const char* name,
    const char* path,
    OvraPluginAPI_CleanupCallback cleanup,
    void* cleanupData
) {
    OutsidePumpGuard guard(this);
    REQUIRE(name != nullptr);
    REQUIRE(path != nullptr);
    REQUIRE(cleanup != nullptr);
    // Binds the host's function and its data into one callable, which the FileDownload receives.
    // cleanupData is only passed through, so it may be null.
    std::function<void()> cleanupFunc = [cleanup, cleanupData]() { cleanup(cleanupData); };
    // The host gives the path as UTF-8, and malformed text panics here before a download is
    // created.
    std::filesystem::path widePath = utf8ToPath(path);
    windowManager_->putFileDownload(window, std::make_shared<FileDownload>(name, widePath, cleanupFunc));
}

int Context::startFileUpload(uint64_t window) {
    OutsidePumpGuard guard(this);
    return windowManager_->startFileUpload(window) ? 1 : 0;
}

// The host's side of cancelling. onWindowManagerCancelFileUpload carries the opposite direction,
// from the window manager to the host.
void Context::cancelFileUpload(uint64_t window) {
    OutsidePumpGuard guard(this);
    windowManager_->cancelFileUpload(window);
}

}
