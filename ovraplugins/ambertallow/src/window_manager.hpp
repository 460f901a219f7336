#pragma once

// The table of remote windows and the first router of the HTTP interface:
// new windows, requests to a window, and the window's reports passed on to
// the owner. API thread only.

#include "common.hpp"
#include "upload_gate.hpp"
#include "window.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ambertallow {

// A new window's handle, or the reason why there is none.
using WindowCreationResult = std::variant<uint64_t, std::string>;

// How the window manager asks and reports to its owner. Slots 2 to 17 mirror
// the slots of WindowEventHandler. No virtual destructor.
class WindowManagerEventHandler {
public:
    virtual WindowCreationResult onWindowManagerCreateWindowRequest() = 0;
    virtual WindowCreationResult onWindowManagerCreateWindowWithURIRequest(std::string uri) = 0;
    virtual void onWindowManagerCloseWindow(uint64_t window) = 0;
    virtual void onWindowManagerFetchImage(uint64_t window, const PutImageFunc& putImage) = 0;
    virtual void onWindowManagerResizeWindow(uint64_t window, size_t width, size_t height) = 0;
    virtual void onWindowManagerMouseDown(uint64_t window, int x, int y, int button) = 0;
    virtual void onWindowManagerMouseUp(uint64_t window, int x, int y, int button) = 0;
    virtual void onWindowManagerMouseMove(uint64_t window, int x, int y) = 0;
    virtual void onWindowManagerMouseDoubleClick(uint64_t window, int x, int y, int button) = 0;
    virtual void onWindowManagerMouseWheel(uint64_t window, int x, int y, int delta) = 0;
    virtual void onWindowManagerMouseLeave(uint64_t window, int x, int y) = 0;
    virtual void onWindowManagerKeyDown(uint64_t window, int key) = 0;
    virtual void onWindowManagerKeyUp(uint64_t window, int key) = 0;
    virtual void onWindowManagerLoseFocus(uint64_t window) = 0;
    virtual void onWindowManagerNavigate(uint64_t window, int direction) = 0;
    virtual void onWindowManagerNavigateToURI(uint64_t window, std::string uri) = 0;
    virtual void onWindowManagerUploadFile(uint64_t window, std::string name, std::shared_ptr<FileUpload> file) = 0;
    virtual void onWindowManagerCancelFileUpload(uint64_t window) = 0;
};

// The plug-in's table of remote windows and the first router of its HTTP
// interface. API thread only.
class WindowManager : public WindowEventHandler, public std::enable_shared_from_this<WindowManager> {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    // defaultQuality: 10 to 100 for JPEG, 101 for PNG. uploadGate is kept
    // told which windows there are and which of them take an upload.
    static std::shared_ptr<WindowManager> create(
        std::shared_ptr<WindowManagerEventHandler> eventHandler,
        std::shared_ptr<SecretGenerator> secretGenerator,
        std::string programName,
        int defaultQuality,
        bool navigationForwarding,
        std::shared_ptr<UploadGate> uploadGate,
        WindowTimings windowTimings = {}
    );

    WindowManager(
        ConstructionKey,
        std::shared_ptr<WindowManagerEventHandler> eventHandler,
        std::shared_ptr<SecretGenerator> secretGenerator,
        std::string programName,
        int defaultQuality,
        bool navigationForwarding,
        std::shared_ptr<UploadGate> uploadGate,
        WindowTimings windowTimings
    );
    // close must have been called.
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    void handleHTTPRequest(std::shared_ptr<HTTPRequest> request);

    // False with the reason set when refused.
    bool createPopupWindow(uint64_t parentWindow, uint64_t popupWindow, std::string& reason);

    // The program closes a window; the owner is not told.
    void closeWindow(uint64_t window);

    // The plug-in shuts down: every window is closed and the owner told.
    void close();

    void notifyViewChanged(uint64_t window);
    void setCursor(uint64_t window, int cursorSignal);
    std::optional<std::pair<std::vector<std::string>, size_t>> qualitySelectorQuery(uint64_t window);
    void qualityChanged(uint64_t window, int qualityIndex);
    bool needsClipboardButtonQuery(uint64_t window);
    void clipboardButtonPressed(uint64_t window);
    void putFileDownload(uint64_t window, std::shared_ptr<FileDownload> file);
    bool startFileUpload(uint64_t window);
    void cancelFileUpload(uint64_t window);

    void onWindowClose(uint64_t window) override;
    void onWindowFetchImage(uint64_t window, const PutImageFunc& putImage) override;
    void onWindowResize(uint64_t window, size_t width, size_t height) override;
    void onWindowMouseDown(uint64_t window, int x, int y, int button) override;
    void onWindowMouseUp(uint64_t window, int x, int y, int button) override;
    void onWindowMouseMove(uint64_t window, int x, int y) override;
    void onWindowMouseDoubleClick(uint64_t window, int x, int y, int button) override;
    void onWindowMouseWheel(uint64_t window, int x, int y, int delta) override;
    void onWindowMouseLeave(uint64_t window, int x, int y) override;
    void onWindowKeyDown(uint64_t window, int key) override;
    void onWindowKeyUp(uint64_t window, int key) override;
    void onWindowLoseFocus(uint64_t window) override;
    void onWindowNavigate(uint64_t window, int direction) override;
    void onWindowNavigateToURI(uint64_t window, std::string uri) override;
    void onWindowUploadFile(uint64_t window, std::string name, std::shared_ptr<FileUpload> file) override;
    void onWindowCancelFileUpload(uint64_t window) override;

private:
    std::shared_ptr<Window> findWindow_(uint64_t window);
    // The owner to forward a window event to.
    WindowManagerEventHandler& forwardTarget_(uint64_t window);
    void handleNewWindowRequest_(std::shared_ptr<HTTPRequest> request, std::optional<std::string> uri);
    void denyWindowCreation_(HTTPRequest& request, const std::string& reason);
    void createWindow_(std::shared_ptr<HTTPRequest> request, uint64_t handle);

    std::shared_ptr<WindowManagerEventHandler> eventHandler_;
    bool closed_;
    std::map<uint64_t, std::shared_ptr<Window>> windows_;
    std::shared_ptr<SecretGenerator> secretGenerator_;
    std::string programName_;
    int defaultQuality_;
    bool navigationForwarding_;
    std::shared_ptr<UploadGate> uploadGate_;
    WindowTimings windowTimings_;
};

}
