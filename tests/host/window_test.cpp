// The window's helpers, and what a window does when the engine gives it no
// browser. The window with a real browser is tested with the engine.

#include <chrono>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "completed_upload.hpp"
#include "control_bar_icons.hpp"
#include "temp_dir.hpp"
#include "timeout.hpp"
#include "window_client.hpp"

#include "widget_test_support.hpp"
#include "window.hpp"
#include "window_test_support.hpp"

class Window::TestPeer {
public:
    // A window and its client as a new window has them before the engine
    // delivers the browser.
    static std::shared_ptr<Window> make(std::shared_ptr<WindowEventHandler> handler, uint64_t handle,
                                        CefRefPtr<Window::Client>& client) {
        auto window = std::make_shared<Window>(ConstructionTag());
        window->init(std::move(handler), handle, false);
        client = new Client(window);
        window->afterConstruct_();
        return window;
    }

    static State state(const std::shared_ptr<Window>& window) { return window->state_; }
    static void waitForFile(const std::shared_ptr<Window>& window, CefRefPtr<CefFileDialogCallback> callback) {
        window->fileUploadCallback_ = std::move(callback);
    }
};

namespace {

TEST(WindowZoom, FactorsBecomeLevelsWithinTheLimits) {
    struct Case {
        double factor;
        double level;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {1.0, 0.0},
        {1.2, 1.0},
        {4.0, MaxZoomLevel},
        {10.0, MaxZoomLevel},
        {0.25, MinZoomLevel},
        {0.1, MinZoomLevel},
        {inf, 0.0},
        {-inf, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for(const Case& c : cases) {
        EXPECT_NEAR(zoomLevelFromFactor(c.factor), c.level, 1e-12) << c.factor;
    }
}

TEST(WindowZoom, TwelveStepsLeadFromFullSizeToEitherLimit) {
    EXPECT_NEAR(MaxZoomLevel, 7.6035680338478615, 1e-12);
    EXPECT_NEAR(MinZoomLevel, -7.6035680338478615, 1e-12);
    EXPECT_NEAR(ZoomStep, 0.633630669487322, 1e-12);
    EXPECT_NEAR(12 * ZoomStep, MaxZoomLevel, 1e-9);
}

TEST(WindowAddress, FileAddressesAreRecognisedInAnyCase) {
    struct Case {
        std::string url;
        bool file;
    };
    const std::vector<Case> cases = {
        {"file:///etc/passwd", true},
        {"FILE:///C:/", true},
        {"fIlE:", true},
        {"file", false},
        {" file:///", false},
        {"files:", false},
        {"http://file:80/", false},
        {"", false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(isFileURL(c.url), c.file) << c.url;
    }
}

TEST(WindowAddress, BrowserInternalAddressesAreRecognisedInAnyCase) {
    struct Case {
        std::string url;
        bool internal;
    };
    const std::vector<Case> cases = {
        {"chrome://version/", true},
        {"Chrome://net-export", true},
        {"chrome:version", true},
        {"chrome-untrusted://print/", true},
        {"chrome-extension://abc/", true},
        {"chrome-search://local-ntp/", true},
        {"chrome-devtools://devtools/", true},
        {"devtools://devtools/bundled/inspector.html", true},
        {"view-source:http://127.0.0.1/", true},
        {"chrome-error://chromewebdata/", true},
        {"about:version", true},
        {"ABOUT:settings", true},
        {"about:blankx", true},
        {"about:blank", false},
        {"About:Blank", false},
        {"about:blank#blocked", false},
        {"about:blank?x", false},
        {"about:srcdoc", false},
        {"http://chrome/", false},
        {"https://127.0.0.1/chrome://version", false},
        {"data:text/html,chrome://version", false},
        {"wandelcroft://bookmarks/", false},
        {"file:///etc/passwd", false},
        {"chrome", false},
        {"", false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(isBrowserInternalURL(c.url), c.internal) << c.url;
    }
}

TEST(WindowAddress, OnlyHttpsAddressesHaveAHost) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        {"https://a", "a"},
        {"https://example.com/path?q=1", "example.com"},
        {"https://example.com:8443/", "example.com:8443"},
        {"https://user:secret@example.com/", "user:secret@example.com"},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"HTTPS://example.com/", std::nullopt},
        {"http://example.com/", std::nullopt},
        {"", std::nullopt},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(getURLHost(c.url), c.host) << c.url;
    }
}

class FakeSSLStatus : public CefSSLStatus {
public:
    FakeSSLStatus(bool secure, int certStatus, int contentStatus)
        : secure_(secure), certStatus_(certStatus), contentStatus_(contentStatus) {}

    bool IsSecureConnection() override { return secure_; }
    cef_cert_status_t GetCertStatus() override { return (cef_cert_status_t)certStatus_; }
    cef_ssl_content_status_t GetContentStatus() override { return (cef_ssl_content_status_t)contentStatus_; }

private:
    bool secure_;
    int certStatus_;
    int contentStatus_;

    IMPLEMENT_REFCOUNTING(FakeSSLStatus);
};

class FakeEntry : public CefNavigationEntry {
public:
    explicit FakeEntry(CefRefPtr<CefSSLStatus> ssl) : ssl_(std::move(ssl)) {}

    bool IsValid() override { return true; }
    CefString GetURL() override { return "https://example.com/"; }
    CefRefPtr<CefSSLStatus> GetSSLStatus() override { return ssl_; }

private:
    CefRefPtr<CefSSLStatus> ssl_;

    IMPLEMENT_REFCOUNTING(FakeEntry);
};

TEST(WindowSecurityStatus, OnlyACleanSecureConnectionIsSecure) {
    struct Case {
        std::string name;
        CefRefPtr<CefNavigationEntry> entry;
        SecurityStatus status;
    };
    auto https = [](int certStatus, int contentStatus) -> CefRefPtr<CefNavigationEntry> {
        return new FakeEntry(new FakeSSLStatus(true, certStatus, contentStatus));
    };
    const std::vector<Case> cases = {
        {"no page", nullptr, SecurityStatus::Insecure},
        {"plain http", new FakeEntry(nullptr), SecurityStatus::Insecure},
        {"not a secure connection", new FakeEntry(new FakeSSLStatus(false, 0, 0)), SecurityStatus::Insecure},
        {"https", https(0, 0), SecurityStatus::Secure},
        {"EV with revocation checking", https(1 << 16 | 1 << 17, 0), SecurityStatus::Secure},
        {"SHA-1 and CT failure", https(1 << 19 | 1 << 20, 0), SecurityStatus::Secure},
        {"displayed insecure content", https(1 << 16 | 1 << 17, 1), SecurityStatus::Warning},
        {"ran insecure content", https(0, 2), SecurityStatus::Warning},
        {"authority invalid", https(1 << 2, 0), SecurityStatus::Insecure},
        {"bit 18", https(1 << 18, 0), SecurityStatus::Insecure},
        {"name invalid with EV", https(1 << 0 | 1 << 16, 1), SecurityStatus::Insecure},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(securityStatusOf(c.entry), c.status) << c.name;
    }
}

using WindowWithoutEngine = WidgetTest;

TEST_F(WindowWithoutEngine, RefusedBrowserGivesNoWindowAndNoReport) {
    auto handler = std::make_shared<RecordingWindowHandler>();
    testing::internal::CaptureStderr();
    std::shared_ptr<Window> window = Window::tryCreate(handler, 7, std::nullopt, false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(window);
    EXPECT_NE(log.find("Creating window 7"), std::string::npos) << log;
    EXPECT_NE(log.find("Opening CEF browser for window 7 failed, aborting window creation"), std::string::npos) << log;
    drainTasks();
    EXPECT_TRUE(handler->log.empty()) << handler->describe();
    EXPECT_EQ(handler.use_count(), 1) << "the failed window let its handler go";
}

TEST(WindowDeathTest, CreatingWithoutHandlerOrHandleIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Window::tryCreate(nullptr, 1, std::nullopt, false), "Requirement 'eventHandler' failed");
    EXPECT_DEATH(Window::tryCreate(std::make_shared<RecordingWindowHandler>(), 0, std::nullopt, false), "Requirement 'handle' failed");
}

// Records what the window asks of the engine's browser.
struct BrowserLog {
    std::vector<std::string> calls;
    int zoomQueries = 0;

    bool has(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
    std::string describe() const {
        std::string text;
        for(const std::string& call : calls) {
            text += call + "; ";
        }
        return text;
    }
};

class FakeHost : public CefBrowserHost {
public:
    explicit FakeHost(BrowserLog& log) : log_(log) {}

    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void CloseBrowser(bool forceClose) override { log_.calls.push_back(forceClose ? "force close" : "close"); }
    void WasResized() override {}
    void Invalidate(PaintElementType) override {}
    void SetFocus(bool) override {}
    void SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType, bool mouseUp, int) override {
        log_.calls.push_back((mouseUp ? "up " : "down ") + point(event));
    }
    void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) override {
        log_.calls.push_back((mouseLeave ? "leave " : "move ") + point(event));
    }
    void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) override {
        log_.calls.push_back("wheel " + point(event) + " " + std::to_string(deltaX) + " " + std::to_string(deltaY));
    }
    void SendKeyEvent(const CefKeyEvent& event) override {
        log_.calls.push_back("key " + std::to_string(event.windows_key_code));
    }
    double GetZoomLevel() override {
        ++log_.zoomQueries;
        return zoomLevel;
    }
    void SetZoomLevel(double level) override {
        log_.calls.push_back("zoom");
        zoomLevel = level;
    }
    void Find(const CefString& text, bool forward, bool matchCase, bool findNext) override {
        log_.calls.push_back("find " + text.ToString() + " forward " + std::to_string(forward) + " case " +
                             std::to_string(matchCase) + " next " + std::to_string(findNext));
    }
    void StopFinding(bool clearSelection) override { log_.calls.push_back("stop find " + std::to_string(clearSelection)); }
    CefRefPtr<CefNavigationEntry> GetVisibleNavigationEntry() override { return entry; }

    double zoomLevel = 0.0;
    CefRefPtr<CefNavigationEntry> entry;

private:
    static std::string point(const CefMouseEvent& event) { return std::to_string(event.x) + "," + std::to_string(event.y); }

    BrowserLog& log_;

    IMPLEMENT_REFCOUNTING(FakeHost);
};

class FakeFrame : public CefFrame {
public:
    FakeFrame(BrowserLog& log, std::string url) : log_(log), url_(std::move(url)) {}

    bool IsValid() override { return true; }
    bool IsMain() override { return true; }
    CefString GetURL() override { return url_; }
    void LoadURL(const CefString& url) override { log_.calls.push_back("load " + url.ToString()); }
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void Cut() override {}
    void Copy() override {}
    void Paste() override {}

private:
    BrowserLog& log_;
    std::string url_;

    IMPLEMENT_REFCOUNTING(FakeFrame);
};

class FakeBrowser : public CefBrowser {
public:
    FakeBrowser(BrowserLog& log, std::optional<std::string> mainFrameURL)
        : log_(log), host(new FakeHost(log)), mainFrame(mainFrameURL ? new FakeFrame(log, *mainFrameURL) : nullptr) {}

    CefRefPtr<CefBrowserHost> GetHost() override { return host; }
    int GetIdentifier() override { return 1; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that.get() == this; }
    CefRefPtr<CefFrame> GetMainFrame() override { return mainFrame; }
    CefRefPtr<CefFrame> GetFocusedFrame() override { return mainFrame; }
    bool CanGoBack() override { return false; }
    bool CanGoForward() override { return false; }
    void GoBack() override { log_.calls.push_back("back"); }
    void GoForward() override { log_.calls.push_back("forward"); }
    void Reload() override { log_.calls.push_back("reload"); }
    void StopLoad() override {}
    bool IsLoading() override { return false; }

private:
    BrowserLog& log_;

public:
    CefRefPtr<FakeHost> host;
    CefRefPtr<FakeFrame> mainFrame;

private:
    IMPLEMENT_REFCOUNTING(FakeBrowser);
};

class FakeFileDialog : public CefFileDialogCallback {
public:
    explicit FakeFileDialog(BrowserLog& log) : log_(log) {}

    void Continue(const std::vector<CefString>& filePaths) override {
        std::string text = "continue";
        for(const CefString& path : filePaths) {
            text += " " + path.ToString();
        }
        log_.calls.push_back(text);
    }
    void Cancel() override { log_.calls.push_back("cancel"); }

private:
    BrowserLog& log_;

    IMPLEMENT_REFCOUNTING(FakeFileDialog);
};

using Peer = Window::TestPeer;

// A window whose client is handed a stand-in browser as the engine would hand
// it the real one; cleaned up as the engine would at the end.
class WindowWithFakeBrowser : public WidgetTest {
protected:
    explicit WindowWithFakeBrowser(Config config = Config()) : WidgetTest(std::move(config)) {}

    ~WindowWithFakeBrowser() override {
        if(Peer::state(window_) != Window::CleanupComplete) {
            if(!attached_) {
                attach();
            }
            if(Peer::state(window_) == Window::Open) {
                window_->close();
            }
            client_->OnBeforeClose(browser_);
        }
        drainTasks();
    }

    void attach(std::optional<std::string> mainFrameURL = std::string("http://example.com/")) {
        browser_ = new FakeBrowser(browserLog_, std::move(mainFrameURL));
        client_->OnAfterCreated(browser_);
        attached_ = true;
    }

    // Runs the message loop until done() holds, at most a generous time.
    [[nodiscard]] bool runUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::function<void()> check = [&]() {
            if(done() || std::chrono::steady_clock::now() > deadline) {
                CefQuitMessageLoop();
            } else {
                CefPostDelayedTask(TID_UI, check, 5);
            }
        };
        CefPostTask(TID_UI, check);
        runMessageLoop();
        return done();
    }

    std::shared_ptr<RecordingWindowHandler> handler_ = std::make_shared<RecordingWindowHandler>();
    CefRefPtr<Window::Client> client_;
    std::shared_ptr<Window> window_ = Peer::make(handler_, 1, client_);
    BrowserLog browserLog_;
    CefRefPtr<FakeBrowser> browser_;
    bool attached_ = false;
};

TEST_F(WindowWithFakeBrowser, ZoomStepsStopAtTheLimitsAndResetReturnsToFullSize) {
    attach();
    drainTasks();
    EXPECT_FALSE(browserLog_.has("zoom")) << "level 0 is already the engine's";
    for(int i = 0; i < 12; ++i) {
        window_->zoomIn();
    }
    EXPECT_NEAR(browser_->host->zoomLevel, MaxZoomLevel, 1e-9);
    for(int i = 0; i < 3; ++i) {
        window_->zoomIn();
        EXPECT_EQ(browser_->host->zoomLevel, MaxZoomLevel);
    }
    for(int i = 0; i < 30; ++i) {
        window_->zoomOut();
    }
    EXPECT_EQ(browser_->host->zoomLevel, MinZoomLevel);
    window_->onGlobalHotkeyPressed(GlobalHotkey::ZoomReset);
    drainTasks();
    EXPECT_EQ(browser_->host->zoomLevel, 0.0);
}

TEST_F(WindowWithFakeBrowser, WatchdogKeepsTheWantedZoomUntilTheWindowCloses) {
    attach();
    window_->zoomIn();
    double wanted = browser_->host->zoomLevel;

    // A drift within the tolerance stays; a larger one is put right.
    browser_->host->zoomLevel = wanted + 0.0000005;
    browserLog_.calls.clear();
    int queries = browserLog_.zoomQueries;
    ASSERT_TRUE(runUntil([&]() { return browserLog_.zoomQueries >= queries + 2; }));
    EXPECT_FALSE(browserLog_.has("zoom"));
    browser_->host->zoomLevel = wanted + 0.000002;
    ASSERT_TRUE(runUntil([&]() { return browserLog_.has("zoom"); }));
    EXPECT_EQ(browser_->host->zoomLevel, wanted);

    window_->close();
    drainTasks();
    browser_->host->zoomLevel = 3.0;
    queries = browserLog_.zoomQueries;
    // A timer armed before the close would have fired by the time the next one does.
    auto later = std::make_shared<Timeout>(600);
    bool waited = false;
    later->set([&]() { waited = true; });
    ASSERT_TRUE(runUntil([&]() { return waited; }));
    EXPECT_EQ(browserLog_.zoomQueries, queries);
    EXPECT_EQ(browser_->host->zoomLevel, 3.0);
}

class WindowWithInitialZoom : public WindowWithFakeBrowser {
protected:
    WindowWithInitialZoom() : WindowWithFakeBrowser(withInitialZoom(1.5)) {}

    static Config withInitialZoom(double factor) {
        Config config;
        config.initialZoom = factor;
        return config;
    }
};

TEST_F(WindowWithInitialZoom, ConfiguredFactorIsTheStartAndTheResetLevel) {
    attach();
    ASSERT_TRUE(runUntil([&]() { return browserLog_.has("zoom"); }));
    EXPECT_DOUBLE_EQ(browser_->host->zoomLevel, zoomLevelFromFactor(1.5));
    window_->zoomOut();
    window_->zoomOut();
    window_->zoomReset();
    EXPECT_DOUBLE_EQ(browser_->host->zoomLevel, zoomLevelFromFactor(1.5));
}

// Whether the icon appears somewhere in the control bar's rows.
bool barShows(const ImageSlice& image, const ImageSlice& icon) {
    for(int y = 0; y + icon.height() <= 27; ++y) {
        for(int x = 0; x + icon.width() <= image.width(); ++x) {
            bool same = true;
            for(int iy = 0; same && iy < icon.height(); ++iy) {
                for(int ix = 0; same && ix < icon.width(); ++ix) {
                    const uint8_t* a = image.data() + 4 * ((size_t)(x + ix) + (size_t)image.pitch() * (y + iy));
                    const uint8_t* b = icon.data() + 4 * ((size_t)ix + (size_t)icon.pitch() * iy);
                    same = a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
                }
            }
            if(same) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(WindowWithFakeBrowser, WatchdogKeepsTheSecurityIconUpToDate) {
    attach();
    ASSERT_TRUE(runUntil([&]() { return barShows(window_->fetchViewImage(), insecureIcon); }));
    browser_->host->entry = new FakeEntry(new FakeSSLStatus(true, 0, 0));
    ASSERT_TRUE(runUntil([&]() { return barShows(window_->fetchViewImage(), secureIcon); }));
    browser_->host->entry = new FakeEntry(new FakeSSLStatus(true, 0, 1));
    ASSERT_TRUE(runUntil([&]() { return barShows(window_->fetchViewImage(), warningIcon); }));
    browser_->host->entry = nullptr;
    EXPECT_TRUE(runUntil([&]() { return barShows(window_->fetchViewImage(), insecureIcon); }));
}

TEST_F(WindowWithFakeBrowser, NavigationGoesToTheBrowserOnceItExists) {
    window_->navigate(0);
    window_->navigateToURI("http://example.com/early");
    attach();
    EXPECT_TRUE(browserLog_.calls.empty()) << "nothing was kept for the browser: " << browserLog_.describe();
    struct Case {
        std::string name;
        std::function<void(Window&)> act;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"back", [](Window& w) { w.navigate(-1); }, {"back"}},
        {"reload", [](Window& w) { w.navigate(0); }, {"reload"}},
        {"forward", [](Window& w) { w.navigate(1); }, {"forward"}},
        {"address", [](Window& w) { w.navigateToURI("example.com/a b"); }, {"load example.com/a b"}},
        {"empty address", [](Window& w) { w.navigateToURI(""); }, {}},
        {"typed address", [](Window& w) { w.onAddressSubmitted("http://typed/"); }, {"load http://typed/"}},
        {"empty typed address", [](Window& w) { w.onAddressSubmitted(""); }, {}},
        {"back button", [](Window& w) { w.onNavigationButtonPressed(-1); }, {"back"}},
        {"home button", [](Window& w) { w.onHomeButtonPressed(); }, {"load about:blank"}},
        {"refresh hotkey", [](Window& w) { w.onGlobalHotkeyPressed(GlobalHotkey::Refresh); }, {"reload"}},
        {"find", [](Window& w) { w.onFind("Ab", true, false); }, {"find Ab forward 1 case 0 next 0"}},
        {"find next backwards", [](Window& w) { w.onFind("Ab", false, true); }, {"find Ab forward 0 case 0 next 1"}},
        {"stop finding", [](Window& w) { w.onStopFind(true); }, {"stop find 1"}},
    };
    for(const Case& c : cases) {
        browserLog_.calls.clear();
        c.act(*window_);
        drainTasks();
        EXPECT_EQ(browserLog_.calls, c.calls) << c.name;
    }
}

TEST_F(WindowWithFakeBrowser, WheelTurnsTheScrollDownwardsAndIsClamped) {
    struct Case {
        int dx;
        int dy;
        std::string call;
    };
    const std::vector<Case> cases = {
        {0, 120, "wheel 400,273 0 -120"},
        {0, -120, "wheel 400,273 0 120"},
        {300, -500, "wheel 400,273 0 180"},
        {0, 500, "wheel 400,273 0 -180"},
        {0, std::numeric_limits<int>::min(), "wheel 400,273 0 180"},
        {0, std::numeric_limits<int>::max(), "wheel 400,273 0 -180"},
    };
    attach();
    window_->sendMouseMoveEvent(400, 300);
    for(const Case& c : cases) {
        browserLog_.calls.clear();
        window_->sendMouseWheelEvent(400, 300, c.dx, c.dy);
        EXPECT_EQ(browserLog_.calls, std::vector<std::string>{c.call}) << c.dx << " " << c.dy;
    }
}

TEST_F(WindowWithFakeBrowser, PointsFarOutsideTheImageAreClampedAndBadButtonsDropped) {
    attach();
    window_->sendMouseMoveEvent(400, 300);
    window_->sendMouseDownEvent(400, 300, 3);
    window_->sendMouseDownEvent(400, 300, -1);
    window_->sendMouseDoubleClickEvent(400, 300, 1);
    window_->sendMouseDownEvent(400, 300, 0);
    window_->sendMouseMoveEvent(-5000, 99999);
    window_->sendMouseUpEvent(-5000, 99999, 0);
    // The browser area's rows start below the control bar's 27.
    EXPECT_EQ(browserLog_.calls, (std::vector<std::string>{"move 400,273", "move 400,273", "down 400,273", "move -1000,1573",
                                                           "up -1000,1573", "leave -1000,1573"}));
}

TEST_F(WindowWithFakeBrowser, ControlBarChoicesReachTheOwner) {
    attach();
    drainTasks();
    handler_->log.clear();
    window_->onQualityChanged(2);
    window_->onClipboardButtonPressed();
    EXPECT_EQ(handler_->log, (std::vector<std::string>{"quality 1 2", "clipboard 1"}));
}

TEST_F(WindowWithFakeBrowser, ControlBarRequestsAfterTheCloseDoNothing) {
    attach();
    window_->close();
    drainTasks();
    browserLog_.calls.clear();
    size_t reports = handler_->log.size();
    window_->onAddressSubmitted("http://late/");
    window_->onNavigationButtonPressed(1);
    window_->onHomeButtonPressed();
    window_->onFind("x", true, false);
    window_->onStopFind(false);
    window_->onQualityChanged(1);
    window_->onClipboardButtonPressed();
    window_->onOpenBookmarksButtonPressed();
    window_->onPendingDownloadAccepted();
    window_->onGlobalHotkeyPressed(GlobalHotkey::ZoomIn);
    window_->onWidgetViewDirty();
    window_->onWidgetCursorChanged();
    drainTasks();
    EXPECT_TRUE(browserLog_.calls.empty()) << browserLog_.describe();
    EXPECT_EQ(handler_->log.size(), reports) << handler_->describe();
}

TEST_F(WindowWithFakeBrowser, CloseForceClosesTheBrowserFromATask) {
    attach();
    window_->close();
    EXPECT_FALSE(browserLog_.has("force close"));
    drainTasks();
    EXPECT_TRUE(browserLog_.has("force close"));
    client_->OnBeforeClose(browser_);
    EXPECT_FALSE(handler_->logged("close 1")) << handler_->describe();
    EXPECT_EQ(handler_->log.back(), "cleanup 1");
}

TEST_F(WindowWithFakeBrowser, HotkeyTaskAfterTheCloseDoesNothing) {
    attach();
    window_->onGlobalHotkeyPressed(GlobalHotkey::Refresh);
    window_->close();
    drainTasks();
    EXPECT_FALSE(browserLog_.has("reload")) << browserLog_.describe();
}

// The plug-in hands over all the keys that arrived since its last pass at once.
TEST_F(WindowWithFakeBrowser, KeysRightAfterAHotkeyReachTheFieldItOpens) {
    const int CtrlKey = -17;
    attach();
    window_->resize(800, 600);
    window_->sendMouseDownEvent(100, 300, 0);
    window_->sendMouseUpEvent(100, 300, 0);
    drainTasks();
    browserLog_.calls.clear();

    for(int key : {CtrlKey, (int)'f'}) {
        window_->sendKeyDownEvent(key);
    }
    for(int key : {(int)'f', CtrlKey}) {
        window_->sendKeyUpEvent(key);
    }
    for(int key : {(int)'a', (int)'p'}) {
        window_->sendKeyDownEvent(key);
        window_->sendKeyUpEvent(key);
    }
    EXPECT_TRUE(runUntil([&]() { return browserLog_.has("find ap forward 1 case 0 next 0"); })) << browserLog_.describe();
    EXPECT_EQ(browserLog_.describe(), "key 17; key 17; find ap forward 1 case 0 next 0; ")
        << "only Ctrl reaches the page";
}

TEST_F(WindowWithFakeBrowser, BookmarkButtonOpensInPlaceOnlyOnABlankOrTheBookmarksPage) {
    struct Case {
        std::optional<std::string> mainFrameURL;
        bool inPlace;
    };
    const std::vector<Case> cases = {
        {"about:blank", true},
        {"wandelcroft://bookmarks/", true},
        {"wandelcroft://bookmarks/?q", false},
        {"WANDELCROFT://BOOKMARKS/", false},
        {"about:blank#", false},
        {"http://example.com/", false},
        {std::nullopt, false},
    };
    for(const Case& c : cases) {
        std::shared_ptr<RecordingWindowHandler> handler = std::make_shared<RecordingWindowHandler>();
        CefRefPtr<Window::Client> client;
        std::shared_ptr<Window> window = Peer::make(handler, 2, client);
        BrowserLog log;
        CefRefPtr<FakeBrowser> browser = new FakeBrowser(log, c.mainFrameURL);
        client->OnAfterCreated(browser);
        testing::internal::CaptureStderr();
        window->onOpenBookmarksButtonPressed();
        std::string stderrText = testing::internal::GetCapturedStderr();
        std::string name = c.mainFrameURL.value_or("no main frame");
        EXPECT_EQ(log.has("load wandelcroft://bookmarks/"), c.inPlace) << name;
        EXPECT_EQ(handler->logged("popup? 2"), !c.inPlace) << name;
        EXPECT_EQ(stderrText.find("Creating bookmark popup window failed because request was denied") != std::string::npos,
                  !c.inPlace) << name << "\n" << stderrText;
        window->close();
        client->OnBeforeClose(browser);
        // The browser's last tasks run while its log still exists.
        drainTasks();
    }
}

TEST_F(WindowWithFakeBrowser, BookmarkButtonBeforeTheBrowserAsksForAPopup) {
    window_->onOpenBookmarksButtonPressed();
    EXPECT_TRUE(handler_->logged("popup? 1"));
}

TEST_F(WindowWithFakeBrowser, GrantedBookmarkPopupWhoseBrowserFailsIsNotADenial) {
    attach();
    handler_->popupHandles = {5};
    testing::internal::CaptureStderr();
    window_->onOpenBookmarksButtonPressed();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Creating bookmark popup window 5"), std::string::npos) << log;
    EXPECT_NE(log.find("Opening CEF browser for window 5 failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("denied"), std::string::npos) << log;
    ASSERT_EQ(handler_->popups.count(5), 1u);
    EXPECT_FALSE(handler_->popups[5]);
}

using WindowWithFakeBrowserDeathTest = WindowWithFakeBrowser;

TEST_F(WindowWithFakeBrowserDeathTest, BookmarkAcceptMisuseIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    attach();
    window_->onOpenBookmarksButtonPressed();
    WindowEventHandler::PopupAccept late = handler_->lastAccept;
    EXPECT_DEATH(late(5), "Requirement '\\*allowAcceptCall' failed");

    struct Case {
        uint64_t first;
        uint64_t second;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, 5, "Requirement 'newHandle' failed"},
        {1, 5, "Requirement 'newHandle != handle_' failed"},
        {5, 6, "Requirement '!acceptCalled' failed"},
    };
    for(const Case& c : cases) {
        handler_->popupHandles = {c.first, c.second};
        EXPECT_DEATH(window_->onOpenBookmarksButtonPressed(), c.message);
    }
}

TEST_F(WindowWithFakeBrowser, UploadedFileIsGivenToThePageAndKeptUntilTheBrowserIsGone) {
    attach();
    auto tempDir = std::make_shared<TempDir>();
    std::filesystem::path source = tempDir->path() / "source.txt";
    std::ofstream(source) << "content";
    // The folder goes with its last user once empty.
    std::shared_ptr<void> removeSource(nullptr, [source](void*) { std::filesystem::remove(source); });
    bool released = false;
    std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(tempDir, 1, "a.txt", source, [&]() { released = true; });
    ASSERT_TRUE(upload);
    std::filesystem::path copy = upload->path();

    Peer::waitForFile(window_, new FakeFileDialog(browserLog_));
    window_->uploadFile(std::move(upload));
    EXPECT_EQ(browserLog_.calls, std::vector<std::string>{"continue " + copy.string()});
    drainTasks();
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_FALSE(released);

    window_->close();
    client_->OnBeforeClose(browser_);
    EXPECT_TRUE(released);
    EXPECT_FALSE(std::filesystem::exists(copy));
}

// The path reaches the page byte for byte, whatever the process's locale.
TEST_F(WindowWithFakeBrowser, UploadNamedInAnyScriptIsGivenToThePageUnderItsExactPath) {
    attach();
    auto tempDir = std::make_shared<TempDir>();
    std::filesystem::path source = tempDir->path() / "source.txt";
    std::ofstream(source) << "content";
    // The folder goes with its last user once empty.
    std::shared_ptr<void> removeSource(nullptr, [source](void*) { std::filesystem::remove(source); });
    const std::vector<std::string> names = {
        "caf\xC3\xA9.txt",
        "\xE5\xA0\xB1\xE5\x91\x8A.txt",
        "notes \xF0\x9F\x98\x80.txt",
        "\xD7\xA7\xD7\x95\xD7\x91\xD7\xA5.txt",
    };
    std::vector<std::string> expected;
    for(size_t i = 0; i < names.size(); ++i) {
        std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(tempDir, i + 1, names[i], source, []() {});
        ASSERT_TRUE(upload) << names[i];
        Peer::waitForFile(window_, new FakeFileDialog(browserLog_));
        window_->uploadFile(std::move(upload));
        expected.push_back("continue " + tempDir->path().native() + "/" + std::to_string(i + 1) + "/" + names[i]);
    }
    EXPECT_EQ(browserLog_.calls, expected);
}

TEST_F(WindowWithFakeBrowser, WaitingFileDialogIsCancelledByTheClientOrByTheClose) {
    attach();
    Peer::waitForFile(window_, new FakeFileDialog(browserLog_));
    window_->cancelFileUpload();
    EXPECT_EQ(browserLog_.calls, std::vector<std::string>{"cancel"});
    Peer::waitForFile(window_, new FakeFileDialog(browserLog_));
    window_->close();
    EXPECT_EQ(browserLog_.calls, (std::vector<std::string>{"cancel", "cancel"}));
}

TEST_F(WindowWithFakeBrowserDeathTest, UploadWithoutAWaitingDialogIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    attach();
    EXPECT_DEATH(window_->cancelFileUpload(), "Requirement 'fileUploadCallback_' failed");
    EXPECT_DEATH(window_->uploadFile(nullptr), "Requirement 'file' failed");
}

}
