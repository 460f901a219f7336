#pragma once

// One browser window of the host: an off-screen engine browser, the window's
// image with the host's own control bar drawn into it, the routing of the
// plug-in's input to the widgets, the window's downloads and its upload
// state. Owned through shared pointers by the server and by its engine
// client. UI thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser_area.hpp"
#include "cef_browser.hpp"
#include "cef_callback.hpp"
#include "cef_navigation_entry.hpp"
#include "control_bar.hpp"
#include "download_manager.hpp"
#include "image_slice.hpp"
#include "root_widget.hpp"
#include "widget.hpp"

class CompletedUpload;
class Timeout;
class Window;

// The zoom limits (400 % and 25 %) and one step of 2^(1/6), as engine zoom levels.
extern const double MaxZoomLevel;
extern const double MinZoomLevel;
extern const double ZoomStep;

// The engine zoom level of a page scale factor; the factor is clamped to
// [0.25, 4], and a non-finite one counts as 1.
double zoomLevelFromFactor(double factor);

// Whether the address starts with "file:" in any case.
bool isFileURL(const std::string& url);

// Whether the address leads to one of the browser's own pages, which show
// the host machine's details and are not offered: the schemes of those pages
// (chrome:, devtools:, view-source: and the like) in any case, and about:
// pages other than the blank page and a frame's srcdoc document.
bool isBrowserInternalURL(const std::string& url);

// The host (with its port, if any) of an "https://" address; none for any other address.
std::optional<std::string> getURLHost(const std::string& url);

// The security icon for the page of a navigation entry (null: no page).
SecurityStatus securityStatusOf(CefRefPtr<CefNavigationEntry> entry);

// How a window reports to its owner; every report names the window by its handle.
class WindowEventHandler {
public:
    // The quality labels and the index of the current one.
    using QualitySelector = std::pair<std::vector<std::string>, int>;
    // Makes the granted popup window under the new handle; callable only
    // during onWindowCreatePopupRequest, at most once.
    using PopupAccept = std::function<std::shared_ptr<Window>(uint64_t newHandle)>;

    // The engine closed the browser of an open window.
    virtual void onWindowClose(uint64_t window) = 0;
    // The window's browser is gone; the window may be dropped.
    virtual void onWindowCleanupComplete(uint64_t window) = 0;
    virtual void onWindowViewImageChanged(uint64_t window) = 0;
    virtual void onWindowTitleChanged(uint64_t window) = 0;
    // cursor is a CursorType.
    virtual void onWindowCursorChanged(uint64_t window, int cursor) = 0;
    virtual std::optional<QualitySelector> onWindowQualitySelectorQuery(uint64_t window) = 0;
    virtual void onWindowQualityChanged(uint64_t window, int quality) = 0;
    virtual bool onWindowNeedsClipboardButtonQuery(uint64_t window) = 0;
    virtual void onWindowClipboardButtonPressed(uint64_t window) = 0;
    virtual void onWindowDownloadCompleted(uint64_t window, std::shared_ptr<CompletedDownload> file) = 0;
    // True when the plug-in lets the client upload a file.
    virtual bool onWindowFileUploadRequested(uint64_t window) = 0;
    virtual void onWindowCreatePopupRequest(uint64_t window, PopupAccept accept) = 0;

protected:
    ~WindowEventHandler() = default;
};

class Window :
    public WidgetParent,
    public ControlBarEventHandler,
    public BrowserAreaEventHandler,
    public DownloadManagerEventHandler,
    public std::enable_shared_from_this<Window>
{
    // Only the window's own code can make a window.
    struct ConstructionTag {
        explicit ConstructionTag() = default;
    };

public:
    // The window's engine client; defined in window_client.hpp.
    class Client;
    // Defined by the tests, which drive a window without an engine.
    class TestPeer;

    enum State : int {
        // Serves the plug-in: operations may be called, events are reported.
        Open = 0,
        // The browser is closing or will close as soon as it exists.
        Closed = 1,
        // The browser is gone (or never came) and the owner has been told.
        CleanupComplete = 2,
    };

    // The start page when uri is missing or empty. Null when the engine
    // refuses to create the browser; nothing is reported then.
    static std::shared_ptr<Window> tryCreate(std::shared_ptr<WindowEventHandler> eventHandler, uint64_t handle,
                                             std::optional<std::string> uri, bool showSoftNavigationButtons);

    explicit Window(ConstructionTag);
    // The window must have completed its clean-up.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Only while open; the browser is force-closed, now or once it exists.
    void close();

    // The operations below are for an open window only.

    // The whole image, sharing its pixels; the next change is reported again.
    ImageSlice fetchViewImage();
    std::string fetchTitle();
    // Each side clamped to [64, 4096].
    void resize(int width, int height);

    // Points in image pixels, clamped to 1000 pixels around the image.
    // Buttons: 0 left, 1 middle, 2 right; others are dropped.
    void sendMouseDownEvent(int x, int y, int button);
    void sendMouseUpEvent(int x, int y, int button);
    void sendMouseMoveEvent(int x, int y);
    // Only the left button counts.
    void sendMouseDoubleClickEvent(int x, int y, int button);
    // A positive dy scrolls down; dx is ignored.
    void sendMouseWheelEvent(int x, int y, int dx, int dy);
    void sendMouseLeaveEvent(int x, int y);
    // Invalid key codes are dropped.
    void sendKeyDownEvent(int key);
    void sendKeyUpEvent(int key);
    void sendLoseFocusEvent();

    // -1 back, 0 reload, 1 forward.
    void navigate(int direction);
    // Loads the text as the engine reads it; nothing for an empty text.
    void navigateToURI(std::string uri);
    void zoomIn();
    void zoomOut();
    // Back to the configured initial zoom.
    void zoomReset();

    // Completes the page's waiting file dialog with the file, which the
    // window keeps until its browser is gone.
    void uploadFile(std::shared_ptr<CompletedUpload> file);
    void cancelFileUpload();

    void onWidgetViewDirty() override;
    void onWidgetCursorChanged() override;
    void onWidgetTakesFocus(Widget* child) override;
    void onGlobalHotkeyPressed(GlobalHotkey key) override;

    void onAddressSubmitted(std::string url) override;
    void onQualityChanged(int quality) override;
    void onPendingDownloadAccepted() override;
    void onFind(std::string text, bool forward, bool findNext) override;
    void onStopFind(bool clearSelection) override;
    void onClipboardButtonPressed() override;
    void onOpenBookmarksButtonPressed() override;
    void onNavigationButtonPressed(int direction) override;
    void onHomeButtonPressed() override;

    void onBrowserAreaViewDirty() override;

    void onPendingDownloadCountChanged(int count) override;
    void onDownloadProgressChanged(std::vector<int> progress) override;
    void onDownloadCompleted(std::shared_ptr<CompletedDownload> file) override;

private:
    friend class Client;

    void init(std::shared_ptr<WindowEventHandler> eventHandler, uint64_t handle, bool showSoftNavigationButtons);
    void afterConstruct_();
    void afterClose_();
    void watchdog_();
    void setUpControlBar_();
    void onHotkey_(GlobalHotkey key);
    void dispatchKey_(bool down, int key);
    void dispatchKeysAfterHotkeys_();

    void signalImageChanged_();
    void signalTitleChanged_();

    void loadInMainFrame_(const std::string& uri);
    void updateSecurityStatus_();
    void updateZoom_();
    void setZoomLevel_(double level);
    std::shared_ptr<Window> createBookmarkPopup_(uint64_t newHandle);

    uint64_t handle_;
    State state_;
    std::shared_ptr<WindowEventHandler> eventHandler_;
    bool showSoftNavigationButtons_;
    bool imageChangeSignaled_;
    bool titleChangeSignaled_;
    // The title changed since the owner last fetched it.
    bool titleChangeUnfetched_;
    std::string title_;
    CefRefPtr<CefBrowser> browser_;
    ImageSlice viewImage_;
    std::shared_ptr<RootWidget> rootWidget_;
    std::shared_ptr<DownloadManager> downloadManager_;
    std::shared_ptr<Timeout> watchdogTimeout_;
    CefRefPtr<CefFileDialogCallback> fileUploadCallback_;
    std::vector<std::shared_ptr<CompletedUpload>> uploadedFiles_;
    double zoomLevel_;
    // Keys that arrive while a hotkey's task is pending wait for it, so that
    // they reach the widget it gives the focus to (Ctrl+L, then the address).
    struct HeldKey {
        bool down;
        int key;
    };
    int pendingHotkeys_ = 0;
    std::deque<HeldKey> keysAfterHotkeys_;
};
