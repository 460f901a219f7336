#pragma once

// One remote window: the client's requests, input, images, uploads,
// downloads and history steps of one of the program's windows. API thread
// only.

#include "common.hpp"
#include "image_compressor.hpp"
#include "pages.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ambertallow {

class DelayedTaskTag;
class FileDownload;
class FileUpload;
class HTTPRequest;
class SecretGenerator;

// How a window reports to its owner. Every slot names the window by its
// handle. No virtual destructor: implementations are destroyed through their
// own type.
class WindowEventHandler {
public:
    // The window has closed itself (inactivity); it is already closed.
    virtual void onWindowClose(uint64_t window) = 0;
    // Must call putImage exactly once, before returning, with the window's picture.
    virtual void onWindowFetchImage(uint64_t window, const PutImageFunc& putImage) = 0;
    virtual void onWindowResize(uint64_t window, size_t width, size_t height) = 0;
    virtual void onWindowMouseDown(uint64_t window, int x, int y, int button) = 0;
    virtual void onWindowMouseUp(uint64_t window, int x, int y, int button) = 0;
    virtual void onWindowMouseMove(uint64_t window, int x, int y) = 0;
    virtual void onWindowMouseDoubleClick(uint64_t window, int x, int y, int button) = 0;
    virtual void onWindowMouseWheel(uint64_t window, int x, int y, int delta) = 0;
    virtual void onWindowMouseLeave(uint64_t window, int x, int y) = 0;
    virtual void onWindowKeyDown(uint64_t window, int key) = 0;
    virtual void onWindowKeyUp(uint64_t window, int key) = 0;
    virtual void onWindowLoseFocus(uint64_t window) = 0;
    // -1 back, 0 reload, 1 forward.
    virtual void onWindowNavigate(uint64_t window, int direction) = 0;
    virtual void onWindowNavigateToURI(uint64_t window, std::string uri) = 0;
    virtual void onWindowUploadFile(uint64_t window, std::string name, std::shared_ptr<FileUpload> file) = 0;
    virtual void onWindowCancelFileUpload(uint64_t window) = 0;
};

// The window's clocks. Tests shorten them; the defaults are the protocol's.
struct WindowTimings {
    // A window without client requests closes after this long.
    std::chrono::nanoseconds inactivityTimeout = std::chrono::seconds(30);
    // The same after the client page has announced its unload.
    std::chrono::nanoseconds shortenedInactivityTimeout = std::chrono::seconds(4);
    // A download URL stays valid this long after its page was sent.
    std::chrono::nanoseconds downloadLifetime = std::chrono::seconds(10);
    // A waiting image request is answered after this long at the latest.
    std::chrono::nanoseconds imageSendTimeout = std::chrono::seconds(2);
    // History navigations closer together than this are dropped.
    std::chrono::nanoseconds minNavigateInterval = std::chrono::milliseconds(201);
};

// The longest upload file name passed on, in bytes.
constexpr size_t MaxUploadFileNameLength = 255;

// The client's file name as the host receives it: the last path component
// as UTF-8 (bytes of another encoding read as Latin-1) without NUL bytes, at
// most MaxUploadFileNameLength bytes cut at a character boundary, and
// "upload" in place of "", "." and "..".
std::string cleanUploadFileName(std::string name);

// One of the program's browser windows as the plug-in serves it to one
// client browser, under the path prefix "/<handle>/<secret>". API thread only.
// Its jobs have files of their own: window_routes.cpp (which handler takes a
// request), window_client_events.cpp (the client's input),
// window_upload_mode.cpp, window_downloads.cpp and window_history.cpp (the
// history steps forwarded to the program); window.cpp holds the rest.
class Window : public ImageCompressorEventHandler, public std::enable_shared_from_this<Window> {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    // The caller runs afterConstruct_ on the result before using it.
    static std::shared_ptr<Window> create(
        std::shared_ptr<WindowEventHandler> eventHandler,
        uint64_t handle,
        std::shared_ptr<SecretGenerator> secretGenerator,
        std::string programName,
        bool allowPNG,
        int initialQuality,
        bool navigationForwarding,
        WindowTimings timings = {}
    );

    Window(
        ConstructionKey,
        std::shared_ptr<WindowEventHandler> eventHandler,
        uint64_t handle,
        std::shared_ptr<SecretGenerator> secretGenerator,
        std::string programName,
        bool allowPNG,
        int initialQuality,
        bool navigationForwarding,
        WindowTimings timings
    );
    // The window must have been closed.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Starts the compressor, the inactivity timeout and the first image.
    void afterConstruct_(std::shared_ptr<Window> self);

    // A request whose path begins with "/<handle>/".
    void handleHTTPRequest(std::shared_ptr<HTTPRequest> request);
    // The first answer after the window was created for a client.
    void handleInitialForwardHTTPRequest(std::shared_ptr<HTTPRequest> request);

    void close();

    // "/<handle>/<secret>", before every path of the window.
    const std::string& pathPrefix() const;

    // The program's picture of the window has changed.
    void notifyViewChanged();
    // 0 hand, 1 normal, 2 text.
    void setCursor(int cursorSignal);
    // An entry of the quality list: quality index + 10.
    void setQuality(int qualityIndex);
    // The labels "10" to "100" (and "PNG") and the index of the current quality.
    std::optional<std::pair<std::vector<std::string>, size_t>> qualitySelectorQuery();

    std::shared_ptr<Window> createPopup(uint64_t popupHandle);

    bool startFileUpload();
    void cancelFileUpload();

    void putFileDownload(std::shared_ptr<FileDownload> file);

    void clipboardButtonPressed();

    void onImageCompressorFetchImage(const PutImageFunc& putImage) override;
    void onImageCompressorRenderGUI(std::vector<uint8_t>& data, size_t width, size_t height) override;

private:
    struct Download {
        std::shared_ptr<FileDownload> file;
        std::shared_ptr<DelayedTaskTag> tag;
    };

    // window_routes.cpp
    bool dispatch_(const std::shared_ptr<HTTPRequest>& request, const std::string& method, const std::string& rest);

    // window.cpp: the client page, its images, the inactivity timeout and the iframe queue
    void handleMainPageRequest_(std::shared_ptr<HTTPRequest> request);
    void handleImageRequest_(
        std::shared_ptr<HTTPRequest> request,
        uint64_t mainIdx,
        uint64_t imgIdx,
        int immediate,
        int width,
        int height,
        uint64_t startEventIdx,
        const std::string& events
    );
    void handleIframeRequest_(std::shared_ptr<HTTPRequest> request, uint64_t mainIdx);
    void handleCloseRequest_(std::shared_ptr<HTTPRequest> request, uint64_t mainIdx);
    void updateInactivityTimeout_(bool shortened);
    void inactivityTimeoutReached_(bool shortened);
    void selfClose_();
    void addIframe_(IframeAction action);
    // Queues the action from a later task, unless the window has closed by
    // then or the action is no longer wanted.
    void postIframeAction_(IframeAction action, std::function<bool()> stillWanted);

    // window_client_events.cpp
    void handleEvents_(uint64_t startEventIdx, const std::string& events);
    bool parseEvent_(uint64_t eventIdx, const char* begin, const char* end);
    bool handleEvent_(uint64_t eventIdx, const std::string& name, int argCount, const int (&args)[3]);
    int decodeKey_(uint64_t eventIdx, int encodedKey);
    void keyDown_(int key);
    void keyUp_(int key);
    void releaseHeldInput_();

    // window_upload_mode.cpp
    bool handleUploadModeMouseEvent_(const std::string& name, int x, int y, int button);
    void handleUploadPost_(std::shared_ptr<HTTPRequest> request);
    void uploadFile_(std::string name, std::shared_ptr<FileUpload> file);
    void cancelFileUploadByClient_();

    // window_downloads.cpp
    void sendDownload_(const std::shared_ptr<HTTPRequest>& request, uint64_t downloadIdx);

    // window_history.cpp
    void handlePrevRequest_(std::shared_ptr<HTTPRequest> request);
    void handleNextRequest_(std::shared_ptr<HTTPRequest> request);
    void goto_(std::shared_ptr<HTTPRequest> request, std::string uri);
    void sendRedirect_(HTTPRequest& request);
    void navigate_(int direction);

    std::string programName_;
    bool allowPNG_;
    int initialQuality_;
    bool navigationForwarding_;
    std::shared_ptr<SecretGenerator> secretGenerator_;
    std::vector<int> snakeOilKeyCipherKey_;
    std::shared_ptr<WindowEventHandler> eventHandler_;
    uint64_t handle_;
    std::string pathSecret_;
    std::string pathPrefix_;
    std::string csrfToken_;
    bool closed_;
    std::shared_ptr<ImageCompressor> imageCompressor_;
    int viewWidth_;
    int viewHeight_;
    std::set<int> pressedMouseButtons_;
    std::set<int> pressedKeys_;
    bool prevVisited_;
    bool forwardedToNext_;
    bool navigatedSinceLoad_;
    uint64_t mainIdx_;
    uint64_t lastImgIdx_;
    uint64_t nextEventIdx_;
    std::map<uint64_t, Download> downloads_;
    uint64_t nextDownloadIdx_;
    std::shared_ptr<DelayedTaskTag> inactivityTimeoutTag_;
    std::chrono::steady_clock::time_point lastNavigateOperationTime_;
    std::deque<IframeAction> iframeQueue_;
    bool inFileUploadMode_;
    bool cancelButtonDown_;
    bool cancelButtonPressed_;
    WindowTimings timings_;
};

}
