#pragma once

// The plug-in's side of one context handle, and the guards that every API
// call holds. Each call runs on the caller's thread, which the lock makes the
// API thread for the call.

#include "common.hpp"
#include "http.hpp"
#include "task_queue.hpp"
#include "window_manager.hpp"

#include "ovra_plugin_api.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ambertallow {

class Context;
class SecretGenerator;

// Held for every API call that concerns a context: refuses overlapping calls
// on the context and nested calls on the thread, and makes the thread the API
// thread for the call.
class APILock {
public:
    explicit APILock(Context* ctx);
    APILock(APILock&& src);
    ~APILock();
    APILock(const APILock&) = delete;
    APILock& operator=(const APILock&) = delete;
    APILock& operator=(APILock&&) = delete;

private:
    Context* ctx_;
};

// Held for every API call on a started context: the context must be running,
// and its task queue is the thread's active queue for the call.
class RunningContextGuard {
public:
    explicit RunningContextGuard(APILock apiLock, Context* ctx);
    RunningContextGuard(const RunningContextGuard&) = delete;
    RunningContextGuard& operator=(const RunningContextGuard&) = delete;

private:
    APILock apiLock_;
    std::optional<ActiveTaskQueueLock> activeTaskQueueLock_;
};

// The running-context guard of the calls that must not come from inside a
// callback of the pump (every call on a started context but the shutdown).
class OutsidePumpGuard : public RunningContextGuard {
public:
    explicit OutsidePumpGuard(Context* ctx);
};

// The plug-in's side of one context handle: owns the task queue, the HTTP
// server, the secret generator and the window manager of the context, guards
// every API call and turns window events into the host's callbacks.
class Context :
    public HTTPServerEventHandler,
    public TaskQueueEventHandler,
    public WindowManagerEventHandler,
    public std::enable_shared_from_this<Context>
{
public:
    enum State { Pending = 0, Running = 1, ShutdownComplete = 2 };
    enum ShutdownPhase { NoPendingShutdown = 0, WaitWindowManager = 1, WaitHTTPServer = 2, WaitTaskQueue = 3 };

    Context(
        int defaultQuality,
        SocketAddress httpListenAddr,
        int httpMaxThreads,
        std::string httpAuthCredentials,
        bool allowQualitySelector,
        bool navigationForwarding,
        const std::string& programName
    );
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Lifecycle.
    void start(OvraPluginAPI_Callbacks callbacks, void* callbackData);
    void shutdown();
    void pumpEvents();
    void URINavigation_enable(OvraPluginAPI_URINavigation_Callbacks callbacks);
    int PluginNavigationControlSupportQuery_query();

    // Window functions.
    int createPopupWindow(uint64_t parentWindow, uint64_t popupWindow, char** msgOut);
    void closeWindow(uint64_t window);
    void notifyWindowViewChanged(uint64_t window);
    void setWindowCursor(uint64_t window, OvraPluginAPI_MouseCursor cursor);
    int windowQualitySelectorQuery(uint64_t window, char** qualityListOut, size_t* currentQualityOut);
    void windowQualityChanged(uint64_t window, int qualityIdx);
    int windowNeedsClipboardButtonQuery(uint64_t window);
    void windowClipboardButtonPressed(uint64_t window);
    void putClipboardContent(const char* text);
    void putFileDownload(uint64_t window, const char* name, const char* path, OvraPluginAPI_CleanupCallback cleanup, void* cleanupData);
    int startFileUpload(uint64_t window);
    void cancelFileUpload(uint64_t window);

    // HTTPServerEventHandler
    void onHTTPServerRequest(std::shared_ptr<HTTPRequest> request) override;
    void onHTTPServerShutdownComplete() override;

    // TaskQueueEventHandler
    void onTaskQueueNeedsRunTasks() override;
    void onTaskQueueShutdownComplete() override;

    // WindowManagerEventHandler
    WindowCreationResult onWindowManagerCreateWindowRequest() override;
    WindowCreationResult onWindowManagerCreateWindowWithURIRequest(std::string uri) override;
    void onWindowManagerCloseWindow(uint64_t window) override;
    void onWindowManagerFetchImage(uint64_t window, const PutImageFunc& putImage) override;
    void onWindowManagerResizeWindow(uint64_t window, size_t width, size_t height) override;
    void onWindowManagerMouseDown(uint64_t window, int x, int y, int button) override;
    void onWindowManagerMouseUp(uint64_t window, int x, int y, int button) override;
    void onWindowManagerMouseMove(uint64_t window, int x, int y) override;
    void onWindowManagerMouseDoubleClick(uint64_t window, int x, int y, int button) override;
    void onWindowManagerMouseWheel(uint64_t window, int x, int y, int delta) override;
    void onWindowManagerMouseLeave(uint64_t window, int x, int y) override;
    void onWindowManagerKeyDown(uint64_t window, int key) override;
    void onWindowManagerKeyUp(uint64_t window, int key) override;
    void onWindowManagerLoseFocus(uint64_t window) override;
    void onWindowManagerNavigate(uint64_t window, int direction) override;
    void onWindowManagerNavigateToURI(uint64_t window, std::string uri) override;
    void onWindowManagerUploadFile(uint64_t window, std::string name, std::shared_ptr<FileUpload> file) override;
    void onWindowManagerCancelFileUpload(uint64_t window) override;

private:
    friend class APILock;
    friend class RunningContextGuard;

    void handleClipboardRequest_(std::shared_ptr<HTTPRequest> request);
    void sendClipboardPage_(std::shared_ptr<HTTPRequest> request, const std::string& text);
    void answerPendingClipboardRequests_(const std::string& text);
    void ensureClipboardTimeout_();
    void requireWindowEvent_(uint64_t window);
    WindowCreationResult takeCreateWindowAnswer_(uint64_t handle, char* msgC);

    int defaultQuality_;
    SocketAddress httpListenAddr_;
    int httpMaxThreads_;
    std::string httpAuthCredentials_;
    bool allowQualitySelector_;
    bool navigationForwarding_;
    std::string programName_;
    State state_;
    ShutdownPhase shutdownPhase_;
    std::atomic<bool> inAPICall_;
    OvraPluginAPI_Callbacks callbacks_;
    void* callbackData_;
    std::optional<OvraPluginAPI_URINavigation_Callbacks> uriNavigationCallbacks_;
    std::shared_ptr<TaskQueue> taskQueue_;
    std::shared_ptr<HTTPServer> httpServer_;
    std::shared_ptr<SecretGenerator> secretGenerator_;
    std::shared_ptr<WindowManager> windowManager_;
    std::string clipboardCSRFToken_;
    std::vector<std::shared_ptr<HTTPRequest>> pendingClipboardRequests_;
    std::shared_ptr<DelayedTaskTag> clipboardTimeout_;
};

}
