#pragma once

// What the engine's tests share: one Chromium per test binary (restarted after
// a test ended it), a page server on loopback, and a client that records every
// callback it receives.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cef_app.hpp"
#include "cef_client.hpp"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}

namespace enginetest {

// Answers one request of the page server, on one of the server's threads.
using Route = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;
// The application's own scheme, registered by the tests' App.
constexpr const char* OwnScheme = "wandelcroft";

// Serves fixed pages on 127.0.0.1 at an ephemeral port.
class PageServer {
public:
    PageServer();
    ~PageServer();

    // Adds or replaces the page at path (text/html).
    void setPage(const std::string& path, const std::string& html);
    // Requests for path go to the route instead.
    void setRoute(const std::string& path, Route route);
    // Answers path with a redirect (302) to location.
    void setRedirect(const std::string& path, const std::string& location);
    std::string url(const std::string& path) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A pixel of a frame: blue, green, red.
struct Pixel {
    int b;
    int g;
    int r;
};

// Records callbacks by name ("OnAfterCreated", "OnLoadStart http://...") and
// keeps the last frame.
class RecordingClient : public CefClient,
                        public CefLifeSpanHandler,
                        public CefLoadHandler,
                        public CefDisplayHandler,
                        public CefRequestHandler,
                        public CefKeyboardHandler,
                        public CefRenderHandler {
public:
    RecordingClient(int width, int height) : width_(width), height_(height) {}

    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
    CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override { return this; }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

    bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                       const CefString& targetFrameName, WindowOpenDisposition targetDisposition, bool userGesture,
                       const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client,
                       CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue>& extraInfo, bool* noJavascriptAccess) override;
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;
    void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack, bool canGoForward) override;
    void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, TransitionType transitionType) override;
    void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode) override;
    void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode errorCode,
                     const CefString& errorText, const CefString& failedUrl) override;
    void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) override;
    void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
    bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                        bool userGesture, bool isRedirect) override;
    bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle osEvent,
                       bool* isKeyboardShortcut) override;
    void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
    void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects, const void* buffer,
                 int width, int height) override;

    void setViewSize(int width, int height);
    // Navigations to addresses containing this text are cancelled.
    void blockAddressesContaining(const std::string& text) { blocked_ = text; }
    // Backspace outside editable fields goes back, as the host does.
    void navigateOnBackspace() { navigateOnBackspace_ = true; }
    // Popups get a new RecordingClient (kept in popups) or are denied.
    void acceptPopups(bool accept) { acceptPopups_ = accept; }
    // Popups get a view of this size instead of this client's.
    void setPopupViewSize(int width, int height) { popupViewSize_ = {width, height}; }

    const std::vector<std::string>& log() const { return log_; }
    const std::vector<std::string>& errorTexts() const { return errorTexts_; }
    bool logged(const std::string& entry) const;
    size_t count(const std::string& entry) const;
    CefRefPtr<CefBrowser> browser() const { return browser_; }
    bool closed() const { return closed_; }
    const std::string& title() const { return title_; }
    int paints() const { return paints_; }
    int frameWidth() const { return frameWidth_; }
    int frameHeight() const { return frameHeight_; }
    Pixel pixel(int x, int y) const;
    const std::vector<CefRefPtr<RecordingClient>>& popups() const { return popups_; }

private:
    void record_(const std::string& entry) { log_.push_back(entry); }

    int width_;
    int height_;
    std::string blocked_;
    bool navigateOnBackspace_ = false;
    bool acceptPopups_ = false;
    std::optional<std::pair<int, int>> popupViewSize_;
    std::vector<std::string> log_;
    CefRefPtr<CefBrowser> browser_;
    bool closed_ = false;
    std::string title_;
    int paints_ = 0;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    std::vector<uint8_t> frame_;
    std::vector<CefRefPtr<RecordingClient>> popups_;
    std::vector<std::string> errorTexts_;

    IMPLEMENT_REFCOUNTING(RecordingClient);
};

// Runs the message loop until done() holds; fails the test (and returns
// false) when that has not happened after a generous time.
[[nodiscard]] bool runUntil(const std::function<bool()>& done, int seconds = 30);

// The client's log and title, for failure messages.
std::string describe(const CefRefPtr<RecordingClient>& client);

// Starts Chromium unless it runs; the test's App keeps it on loopback.
void ensureEngine();
// Starts the engine anew, with Chromium's profile in cachePath when given.
void restartEngine(const std::string& cachePath = "");

// The process id of the Chromium process that the browser lives in; 0 when it has ended.
int chromiumPidOf(CefRefPtr<CefBrowser> browser);
// Chromium's GPU process, which draws every page: a child of one of its zygotes; 0 when none.
pid_t gpuProcessOf(pid_t chromium);

// Runs the message loop for the time.
void idle(int milliseconds);

bool isWhite(Pixel pixel);
bool isGreen(Pixel pixel);
bool isBlue(Pixel pixel);

// The page server's address under another site's name, so that its pages get a renderer of their own.
std::string otherSite(std::string url);

// Sets an environment variable for the guard's life.
class EnvironmentSetting {
public:
    EnvironmentSetting(const char* name, const std::string& value);
    ~EnvironmentSetting();

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Asks for a browser for the client at url, without waiting for it.
bool startBrowser(CefRefPtr<RecordingClient> client, const std::string& url);

// Creates a browser for the client at url and waits for OnAfterCreated.
CefRefPtr<CefBrowser> openBrowser(CefRefPtr<RecordingClient> client, const std::string& url);

// A left click at the point.
void clickAt(CefRefPtr<CefBrowserHost> host, int x, int y);

// A key without a character (such as Ctrl+C) pressed and released.
void pressKey(CefRefPtr<CefBrowserHost> host, int windowsKeyCode, uint32_t modifiers);

// Closes the browser and waits for OnBeforeClose.
void closeBrowser(CefRefPtr<RecordingClient> client);

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { ensureEngine(); }

    PageServer server_;
};

// A test that starts an engine of its own; after it, the browsers it opened
// close and the engine ends (the next test starts one as it needs).
class OwnEngineTest : public EngineTest {
protected:
    void SetUp() override {}
    void TearDown() override;

    std::vector<CefRefPtr<RecordingClient>> clients_;
};

}
