#pragma once

// The host's side of one plugin context: its lifecycle, the event pump on the
// UI thread, the checked calls into the plugin and the callbacks it makes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "widget.hpp"
#include "ovra_plugin.hpp"

class CompletedDownload;
class CompletedUpload;
class TempDir;

// What the plugin asks of the host's windows; called on the UI thread inside
// the plugin's pump, so an operation must not call into the context.
class OvraContextEventHandler {
public:
    // A new window's handle, or 0 with the reason left in reason.
    virtual uint64_t onOvraContextCreateWindowRequest(std::string& reason, std::optional<std::string> uri) = 0;
    virtual void onOvraContextCloseWindow(uint64_t window) = 0;
    virtual void onOvraContextResizeWindow(uint64_t window, size_t width, size_t height) = 0;
    // Must call putImage exactly once with the window's pixels before returning.
    virtual void onOvraContextFetchWindowImage(uint64_t window, std::function<void(const uint8_t*, size_t, size_t, size_t)> putImage) = 0;
    virtual void onOvraContextMouseDown(uint64_t window, int x, int y, int button) = 0;
    virtual void onOvraContextMouseUp(uint64_t window, int x, int y, int button) = 0;
    virtual void onOvraContextMouseMove(uint64_t window, int x, int y) = 0;
    virtual void onOvraContextMouseDoubleClick(uint64_t window, int x, int y, int button) = 0;
    virtual void onOvraContextMouseWheel(uint64_t window, int x, int y, int dx, int dy) = 0;
    virtual void onOvraContextMouseLeave(uint64_t window, int x, int y) = 0;
    virtual void onOvraContextKeyDown(uint64_t window, int key) = 0;
    virtual void onOvraContextKeyUp(uint64_t window, int key) = 0;
    virtual void onOvraContextLoseFocus(uint64_t window) = 0;
    virtual void onOvraContextNavigate(uint64_t window, int direction) = 0;
    virtual void onOvraContextNavigateToURI(uint64_t window, std::string uri) = 0;
    virtual void onOvraContextCopyToClipboard(std::string text) = 0;
    virtual void onOvraContextRequestClipboardContent() = 0;
    virtual void onOvraContextUploadFile(uint64_t window, std::shared_ptr<CompletedUpload> file) = 0;
    virtual void onOvraContextCancelFileUpload(uint64_t window) = 0;
    virtual std::string onOvraContextWindowTitleQuery(uint64_t window) = 0;
    virtual void onOvraContextZoomIn(uint64_t window) = 0;
    virtual void onOvraContextZoomOut(uint64_t window) = 0;
    virtual void onOvraContextZoomReset(uint64_t window) = 0;
    virtual void onOvraContextShutdownComplete() = 0;

protected:
    ~OvraContextEventHandler() = default;
};

class OvraContext;

// The context whose pump runs on this thread, or null.
extern thread_local OvraContext* threadActivePumpEventsContext;

class OvraContext : public std::enable_shared_from_this<OvraContext> {
public:
    enum State {
        Pending = 0,
        Running = 1,
        ShutdownComplete = 2,
    };

    // A new pending context, or null after writing the plugin's refusal to
    // standard error.
    static std::shared_ptr<OvraContext> init(std::shared_ptr<OvraPlugin> plugin, std::vector<std::pair<std::string, std::string>> options);

    // Destroys the plugin's context; it must be pending or shut down.
    ~OvraContext();
    OvraContext(const OvraContext&) = delete;
    OvraContext& operator=(const OvraContext&) = delete;

    std::optional<bool> pluginNavigationControlSupport() const;

    void start(std::shared_ptr<OvraContextEventHandler> eventHandler);
    // Completion is reported through onOvraContextShutdownComplete.
    void shutdown();

    // Checked calls into the plugin, on the UI thread while running and never
    // from inside a callback.
    void closeWindow(uint64_t window);
    void cancelFileUpload(uint64_t window);
    void notifyWindowViewChanged(uint64_t window);
    void notifyWindowTitleChanged(uint64_t window);
    void setWindowCursor(uint64_t window, CursorType cursor);
    std::optional<std::pair<std::vector<std::string>, size_t>> windowQualitySelectorQuery(uint64_t window);
    void windowQualityChanged(uint64_t window, int qualityIdx);
    bool windowNeedsClipboardButtonQuery(uint64_t window);
    void windowClipboardButtonPressed(uint64_t window);
    void putClipboardContent(std::string text);
    // The plugin holds a reference to file until it calls the clean-up.
    void putFileDownload(uint64_t window, std::shared_ptr<CompletedDownload> file);
    bool startFileUpload(uint64_t window);
    // On refusal msg holds the plugin's reason.
    bool createPopupWindow(uint64_t parentWindow, uint64_t popupWindow, std::string& msg);

    // The functions handed to the plugin.
    static void eventNotifyCallback(void* callbackData);
    static void shutdownCompleteCallback(void* callbackData);
    static uint64_t createWindowCallback(void* callbackData, char** msg);
    static void closeWindowCallback(void* callbackData, uint64_t window);
    static void resizeWindowCallback(void* callbackData, uint64_t window, size_t width, size_t height);
    static void fetchWindowImageCallback(void* callbackData, uint64_t window, OvraPluginAPI_PutImageCallback putImage, void* putImageData);
    static void mouseDownCallback(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t button);
    static void mouseUpCallback(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t button);
    static void mouseMoveCallback(void* callbackData, uint64_t window, int32_t x, int32_t y);
    static void mouseDoubleClickCallback(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t button);
    static void mouseWheelCallback(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t dx, int32_t dy);
    static void mouseLeaveCallback(void* callbackData, uint64_t window, int32_t x, int32_t y);
    static void keyDownCallback(void* callbackData, uint64_t window, int32_t key);
    static void keyUpCallback(void* callbackData, uint64_t window, int32_t key);
    static void loseFocusCallback(void* callbackData, uint64_t window);
    static void navigateCallback(void* callbackData, uint64_t window, int32_t direction);
    static void copyToClipboardCallback(void* callbackData, const char* text);
    static int32_t requestClipboardContentCallback(void* callbackData);
    static void uploadFileCallback(void* callbackData, uint64_t window, const char* name, const char* path, OvraPluginAPI_CleanupCallback cleanup, void* cleanupData);
    static void cancelFileUploadCallback(void* callbackData, uint64_t window);
    static uint64_t createWindowWithURICallback(void* callbackData, char** msg, const char* uri);
    static void navigateWindowToURICallback(void* callbackData, uint64_t window, const char* uri);
    static char* createWindowTitleCallback(void* callbackData, uint64_t window);
    static void zoomInputCallback(void* callbackData, uint64_t window, OvraPluginAPI_ZoomInputCommand command);
    static void downloadCleanupCallback(void* cleanupData);

private:
    OvraContext(std::shared_ptr<OvraPlugin> plugin, OvraPluginAPI_Context* ctx);

    static std::shared_ptr<OvraContext> fromCallbackData(void* callbackData);
    template <typename Body>
    static auto guardCallback(const char* file, int line, void* callbackData, bool pumpThreadRequired, Body body);
    void pump();
    void handleShutdownComplete();
    void requireCallable_() const;
    void requireOpen_(uint64_t window) const;
    static uint64_t createWindow_(const std::shared_ptr<OvraContext>& self, char** msg, std::optional<std::string> uri);
    void uploadFile_(uint64_t window, const char* name, const char* path, OvraPluginAPI_CleanupCallback cleanup, void* cleanupData);

    std::shared_ptr<OvraPlugin> plugin_;
    OvraPluginAPI_Context* ctx_;
    std::optional<bool> pluginNavigationControlSupport_;
    State state_;
    bool shutdownPending_;
    std::atomic<bool> pumpPendingFlag_;
    std::atomic<bool> shutdownCompleteFlag_;
    std::shared_ptr<OvraContextEventHandler> eventHandler_;
    std::shared_ptr<OvraContext> self_;
    std::set<uint64_t> openWindows_;
    std::set<uint64_t> uploadModeWindows_;
    std::shared_ptr<TempDir> uploadTempDir_;
    uint64_t nextUploadIdx_;
};

// A copy of the text in memory from the plugin's allocator, for the plugin to free.
char* createPluginMallocString(std::string text, OvraPluginAPI_malloc_Func mallocFunc);
