// The window's engine client driven directly, with a stand-in browser: popups,
// the browser's life span, certificate decisions and error pages, blocked
// file addresses, find results, Backspace, file dialogs, cursors, context
// menus and titles. The same client against the real engine is tested there.

#include "window_client.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "completed_upload.hpp"
#include "config.hpp"
#include "data_url.hpp"
#include "globals.hpp"
#include "temp_dir.hpp"
#include "widget_test_support.hpp"
#include "window_test_support.hpp"

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class Window::Client::TestPeer {
public:
    static std::shared_ptr<Window> makeWindow(std::shared_ptr<WindowEventHandler> handler, uint64_t handle) {
        auto window = std::make_shared<Window>(ConstructionTag());
        window->init(std::move(handler), handle, false);
        return window;
    }

    static CefRefPtr<Client> makeClient(const std::shared_ptr<Window>& window) {
        CefRefPtr<Client> client = new Client(window);
        window->afterConstruct_();
        return client;
    }

    static std::shared_ptr<ControlBar> controlBar(const std::shared_ptr<Window>& window) {
        return window->rootWidget_->controlBar();
    }

    static Window::State state(const std::shared_ptr<Window>& window) { return window->state_; }
    static bool hasBrowser(const std::shared_ptr<Window>& window) { return (bool)window->browser_; }
    static bool hasEventHandler(const std::shared_ptr<Window>& window) { return (bool)window->eventHandler_; }
    static bool inUploadMode(const std::shared_ptr<Window>& window) { return (bool)window->fileUploadCallback_; }
};

namespace {

using Peer = Window::Client::TestPeer;

class FakeHost : public CefBrowserHost {
public:
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void CloseBrowser(bool forceClose) override { closes += forceClose ? 1 : 0; }
    void WasResized() override {}
    void Invalidate(PaintElementType) override {}
    void SetFocus(bool) override {}
    void SendMouseClickEvent(const CefMouseEvent&, MouseButtonType, bool, int) override {}
    void SendMouseMoveEvent(const CefMouseEvent&, bool) override {}
    void SendMouseWheelEvent(const CefMouseEvent&, int, int) override {}
    void SendKeyEvent(const CefKeyEvent&) override {}
    double GetZoomLevel() override { return 0; }
    void SetZoomLevel(double) override {}
    void Find(const CefString&, bool, bool, bool) override {}
    void StopFinding(bool) override {}
    CefRefPtr<CefNavigationEntry> GetVisibleNavigationEntry() override { return nullptr; }

    int closes = 0;

    IMPLEMENT_REFCOUNTING(FakeHost);
};

class FakeFrame : public CefFrame {
public:
    explicit FakeFrame(bool main, std::string url = "") : main_(main), url_(std::move(url)) {}

    bool IsValid() override { return true; }
    bool IsMain() override { return main_; }
    CefString GetURL() override { return url_; }
    void LoadURL(const CefString& url) override { loaded.push_back(url.ToString()); }
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void Cut() override {}
    void Copy() override {}
    void Paste() override {}

    std::vector<std::string> loaded;

private:
    bool main_;
    std::string url_;

    IMPLEMENT_REFCOUNTING(FakeFrame);
};

class FakeBrowser : public CefBrowser {
public:
    CefRefPtr<CefBrowserHost> GetHost() override { return host; }
    int GetIdentifier() override { return 1; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that.get() == static_cast<CefBrowser*>(this); }
    CefRefPtr<CefFrame> GetMainFrame() override { return mainFrame; }
    CefRefPtr<CefFrame> GetFocusedFrame() override { return mainFrame; }
    bool CanGoBack() override { return true; }
    bool CanGoForward() override { return true; }
    void GoBack() override { navigations.push_back(-1); }
    void GoForward() override { navigations.push_back(1); }
    void Reload() override { navigations.push_back(0); }
    void StopLoad() override {}
    bool IsLoading() override { return false; }

    CefRefPtr<FakeHost> host = new FakeHost();
    CefRefPtr<FakeFrame> mainFrame = new FakeFrame(true);
    std::vector<int> navigations;

    IMPLEMENT_REFCOUNTING(FakeBrowser);
};

class FakeCallback : public CefCallback {
public:
    void Continue() override { ++continues; }
    void Cancel() override { ++cancels; }

    int continues = 0;
    int cancels = 0;

    IMPLEMENT_REFCOUNTING(FakeCallback);
};

class FakeFileDialogCallback : public CefFileDialogCallback {
public:
    void Continue(const std::vector<CefString>&) override { ++continues; }
    void Cancel() override { ++cancels; }

    int continues = 0;
    int cancels = 0;

    IMPLEMENT_REFCOUNTING(FakeFileDialogCallback);
};

class FakeMenuModel : public CefMenuModel {
public:
    bool Clear() override {
        items = 0;
        return true;
    }
    size_t GetCount() override { return items; }

    size_t items = 4;

    IMPLEMENT_REFCOUNTING(FakeMenuModel);
};

// The recording server, letting the client upload unless told otherwise.
class UploadingWindowHandler : public RecordingWindowHandler {
public:
    bool onWindowFileUploadRequested(uint64_t window) override {
        RecordingWindowHandler::onWindowFileUploadRequested(window);
        return allowUpload;
    }

    bool allowUpload = true;
};

// What OnBeforePopup leaves for the engine.
struct PopupResult {
    bool cancelled;
    CefWindowInfo windowInfo;
    CefRefPtr<CefClient> client;
    CefBrowserSettings settings;
};

Config configWith(bool blockFileScheme, std::set<std::string> certificateCheckExceptions) {
    Config config;
    config.blockFileScheme = blockFileScheme;
    config.certificateCheckExceptions = std::move(certificateCheckExceptions);
    return config;
}

// A window of handle 7 whose client was given the stand-in browser, as the
// engine does when it has created the browser.
class WindowClientTest : public WidgetTest {
protected:
    explicit WindowClientTest(Config config = configWith(true, {"listed.test", "listed.test:8443"}))
        : WidgetTest(std::move(config))
    {
        client_->OnAfterCreated(browser_);
        drainTasks();
        server_->log.clear();
    }

    ~WindowClientTest() override {
        cleanUp(window_, client_, browser_);
        for(const auto& [handle, popup] : server_->popups) {
            cleanUp(popup, popupClient_, popupBrowser_);
        }
        server_->lastAccept = nullptr;
    }

    // Brings the window to its end as the engine's close would.
    void cleanUp(const std::shared_ptr<Window>& window, CefRefPtr<Window::Client> client, CefRefPtr<CefBrowser> browser) {
        if(!client || Peer::state(window) == Window::CleanupComplete) {
            return;
        }
        if(Peer::state(window) == Window::Open) {
            window->close();
        }
        if(!Peer::hasBrowser(window)) {
            client->OnAfterCreated(browser);
        }
        client->OnBeforeClose(browser);
        drainTasks();
    }

    PopupResult requestPopup(bool userGesture = true) {
        PopupResult result;
        CefRefPtr<CefDictionaryValue> extraInfo;
        bool noJavascriptAccess = false;
        result.client = client_;
        result.cancelled = client_->OnBeforePopup(browser_, browser_->mainFrame, "http://127.0.0.1/popup", "", WOD_NEW_POPUP,
                                                  userGesture, CefPopupFeatures(), result.windowInfo, result.client,
                                                  result.settings, extraInfo, &noJavascriptAccess);
        return result;
    }

    void setTitle(const std::string& title) {
        client_->OnTitleChange(browser_, title);
        drainTasks();
    }

    // The data URL that the client loads in place of the failed address.
    std::optional<std::string> errorPageFor(ErrorCode code, const std::string& url) {
        CefRefPtr<FakeFrame> frame = new FakeFrame(true, url);
        client_->OnLoadError(browser_, frame, code, "failed", url);
        if(frame->loaded.empty()) {
            return std::nullopt;
        }
        EXPECT_EQ(frame->loaded.size(), 1u);
        return frame->loaded.front();
    }

    // The find bar's not-found colour anywhere in the control bar.
    bool showsNotFound() {
        drainTasks();
        ImageSlice image = window_->fetchViewImage();
        for(int y = 0; y < 27; ++y) {
            for(int x = 0; x < image.width(); ++x) {
                if(pixelRGB(image, x, y) == std::make_tuple(255, 176, 176)) {
                    return true;
                }
            }
        }
        return false;
    }

    std::shared_ptr<UploadingWindowHandler> server_ = std::make_shared<UploadingWindowHandler>();
    std::shared_ptr<Window> window_ = Peer::makeWindow(server_, 7);
    CefRefPtr<Window::Client> client_ = Peer::makeClient(window_);
    CefRefPtr<FakeBrowser> browser_ = new FakeBrowser();
    CefRefPtr<Window::Client> popupClient_;
    CefRefPtr<FakeBrowser> popupBrowser_ = new FakeBrowser();
};

TEST_F(WindowClientTest, Handlers_AreTheClientItself) {
    EXPECT_EQ(client_->GetLifeSpanHandler().get(), static_cast<CefLifeSpanHandler*>(client_.get()));
    EXPECT_EQ(client_->GetRequestHandler().get(), static_cast<CefRequestHandler*>(client_.get()));
    EXPECT_TRUE(client_->GetRenderHandler());
    EXPECT_TRUE(client_->GetDownloadHandler());
}

TEST_F(WindowClientTest, BrowserClosedByTheEngine_ServerHearsCloseThenCleanup) {
    client_->OnBeforeClose(browser_);
    EXPECT_THAT(server_->log, ElementsAre("close 7", "cleanup 7"));
    EXPECT_EQ(Peer::state(window_), Window::CleanupComplete);
    EXPECT_FALSE(Peer::hasBrowser(window_));
    EXPECT_FALSE(Peer::hasEventHandler(window_));
}

TEST_F(WindowClientTest, BrowserOfClosedWindow_OnlyCleanupIsReported) {
    window_->close();
    client_->OnBeforeClose(browser_);
    EXPECT_THAT(server_->log, ElementsAre("cleanup 7"));
}

TEST_F(WindowClientTest, BrowserArrivingAfterClose_IsForceClosed) {
    std::shared_ptr<Window> window = Peer::makeWindow(server_, 8);
    CefRefPtr<Window::Client> client = Peer::makeClient(window);
    CefRefPtr<FakeBrowser> browser = new FakeBrowser();
    window->close();
    client->OnAfterCreated(browser);
    drainTasks();
    EXPECT_EQ(browser->host->closes, 1);
    client->OnBeforeClose(browser);
    EXPECT_THAT(server_->log, ElementsAre("cleanup 8"));
}

TEST_F(WindowClientTest, GrantedPopup_IsAWindowlessWhiteWindowReportingToTheSameServer) {
    server_->popupHandles = {9};
    PopupResult result = requestPopup();
    EXPECT_FALSE(result.cancelled);
    ASSERT_TRUE(server_->popups.count(9));
    EXPECT_EQ(result.windowInfo.windowless_rendering_enabled, 1);
    EXPECT_EQ(result.settings.background_color, 0xFFFFFFFFu);
    ASSERT_TRUE(result.client);
    EXPECT_NE(result.client.get(), static_cast<CefClient*>(client_.get()));

    popupClient_ = dynamic_cast<Window::Client*>(result.client.get());
    popupClient_->OnAfterCreated(popupBrowser_);
    popupClient_->OnTitleChange(popupBrowser_, "popup page");
    drainTasks();
    EXPECT_THAT(server_->log, Contains("popup? 7"));
    EXPECT_THAT(server_->log, Contains("title 9"));
    EXPECT_EQ(server_->popups[9]->fetchTitle(), "popup page");
}

TEST_F(WindowClientTest, DeniedPopup_IsCancelled) {
    PopupResult result = requestPopup();
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.client.get(), static_cast<CefClient*>(client_.get()));
    EXPECT_THAT(server_->log, ElementsAre("popup? 7"));
}

TEST_F(WindowClientTest, PopupNoUserActionAskedFor_CancelledWithoutAskingWithALogLine) {
    server_->popupHandles = {9};
    CaptureStderr();
    PopupResult result = requestPopup(false);
    std::string log = GetCapturedStderr();
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.client.get(), static_cast<CefClient*>(client_.get()));
    EXPECT_TRUE(server_->log.empty());
    EXPECT_TRUE(server_->popups.empty());
    EXPECT_NE(log.find("Refusing a popup window of window 7 that no user action asked for"), std::string::npos) << log;
}

TEST_F(WindowClientTest, PopupOfClosedWindow_CancelledWithoutAsking) {
    window_->close();
    EXPECT_TRUE(requestPopup().cancelled);
    EXPECT_TRUE(server_->log.empty());
}

TEST_F(WindowClientTest, AcceptKeptBeyondTheRequest_IsFatal) {
    requestPopup();
    ASSERT_TRUE(server_->lastAccept);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(server_->lastAccept(9), "Requirement '\\*allowAcceptCall' failed");
}

TEST_F(WindowClientTest, CertificateError_ListedHostsPassOthersAreRefusedWithoutUserInfoInTheLog) {
    struct Case {
        std::string url;
        bool continued;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"https://listed.test/page", true, ""},
        {"https://listed.test:8443/", true, ""},
        {"https://sub.listed.test/", false, "Invalid certificate for domain 'sub.listed.test', canceling request."},
        {"https://LISTED.test/", false, "'LISTED.test'"},
        {"https://listed.test:444/", false, "'listed.test:444'"},
        {"https://user:s3cret@other.test:8443/x", false, "'other.test:8443'"},
        {"http://listed.test/", false, ""},
    };
    for(const Case& c : cases) {
        CefRefPtr<FakeCallback> callback = new FakeCallback();
        CaptureStderr();
        bool handled = client_->OnCertificateError(browser_, ERR_CERT_AUTHORITY_INVALID, c.url, nullptr, callback);
        std::string log = GetCapturedStderr();
        EXPECT_EQ(handled, c.continued) << c.url;
        EXPECT_EQ(callback->continues, c.continued ? 1 : 0) << c.url;
        EXPECT_EQ(callback->cancels, 0) << c.url;
        if(c.logged.empty()) {
            EXPECT_EQ(log, "") << c.url;
        } else {
            EXPECT_THAT(log, HasSubstr(c.logged)) << c.url;
            EXPECT_THAT(log, HasSubstr("To add an exception, use the --certificate-check-exceptions command line option.")) << c.url;
            EXPECT_THAT(log, Not(HasSubstr("s3cret"))) << c.url;
            EXPECT_THAT(log, Not(HasSubstr("user"))) << c.url;
        }
    }
}

TEST_F(WindowClientTest, RefusedCertificate_AbortedLoadBecomesAnErrorPageTitledError) {
    const std::string url = "https://bad.test/page";
    client_->OnCertificateError(browser_, ERR_CERT_DATE_INVALID, url, nullptr, new FakeCallback());

    EXPECT_FALSE(errorPageFor(ERR_ABORTED, "https://other.test/"));
    std::optional<std::string> page = errorPageFor(ERR_ABORTED, url);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rfind("data:text/plain;base64,", 0), 0u);
    EXPECT_EQ(errorPageFor(ERR_ABORTED, url), page) << "the refusal is remembered";

    setTitle(*page);
    EXPECT_EQ(window_->fetchTitle(), "Error");
    EXPECT_THAT(server_->log, ElementsAre("title 7"));
}

TEST_F(WindowClientTest, SubFrameLoadError_LoadsNothing) {
    const std::string url = "https://bad.test/frame";
    client_->OnCertificateError(browser_, ERR_CERT_DATE_INVALID, url, nullptr, new FakeCallback());
    CefRefPtr<FakeFrame> frame = new FakeFrame(false, url);
    client_->OnLoadError(browser_, frame, ERR_ABORTED, "aborted", url);
    EXPECT_TRUE(frame->loaded.empty());
}

TEST_F(WindowClientTest, BlockedFileAddress_RefusedInAnyCaseAndItsAbortBecomesAnErrorPage) {
    for(const std::string url : {"file:///etc/hostname", "FILE:///etc/hostname", "File:relative"}) {
        CefRefPtr<CefRequest> request = CefRequest::Create();
        request->SetURL(url);
        EXPECT_TRUE(client_->OnBeforeBrowse(browser_, browser_->mainFrame, request, false, false)) << url;
    }
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL("http://127.0.0.1/file:x");
    EXPECT_FALSE(client_->OnBeforeBrowse(browser_, browser_->mainFrame, request, false, false));

    std::optional<std::string> page = errorPageFor(ERR_ABORTED, "FILE:///etc/hostname");
    ASSERT_TRUE(page);
    EXPECT_FALSE(errorPageFor(ERR_ABORTED, "http://127.0.0.1/stopped"));
    setTitle(*page);
    EXPECT_EQ(window_->fetchTitle(), "Error");
}

TEST_F(WindowClientTest, BrowserInternalPages_RefusedInEveryFrameWithALogLineAndTheirAbortBecomesAnErrorPage) {
    for(const std::string url : {"chrome://version/", "CHROME://net-export/", "chrome-untrusted://print/", "devtools://devtools/",
                                 "view-source:http://127.0.0.1/", "about:version"}) {
        for(bool main : {true, false}) {
            CefRefPtr<CefRequest> request = CefRequest::Create();
            request->SetURL(url);
            CaptureStderr();
            bool cancelled = client_->OnBeforeBrowse(browser_, new FakeFrame(main, url), request, false, !main);
            std::string log = GetCapturedStderr();
            EXPECT_TRUE(cancelled) << url;
            EXPECT_THAT(log, HasSubstr("Blocked navigation to the browser's internal page '" + url + "'")) << url;
        }
    }
    CefRefPtr<CefRequest> withPassword = CefRequest::Create();
    withPassword->SetURL("view-source:https://user:s3cret@127.0.0.1:8443/page");
    CaptureStderr();
    EXPECT_TRUE(client_->OnBeforeBrowse(browser_, browser_->mainFrame, withPassword, false, false));
    std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("'view-source:https://127.0.0.1:8443/page'"));
    EXPECT_THAT(log, Not(HasSubstr("s3cret")));

    for(const std::string url : {"about:blank", "about:blank#blocked", "about:srcdoc", "http://127.0.0.1/chrome://version"}) {
        CefRefPtr<CefRequest> request = CefRequest::Create();
        request->SetURL(url);
        CaptureStderr();
        EXPECT_FALSE(client_->OnBeforeBrowse(browser_, browser_->mainFrame, request, false, false)) << url;
        EXPECT_EQ(GetCapturedStderr(), "") << url;
    }

    std::optional<std::string> page = errorPageFor(ERR_ABORTED, "chrome://version/");
    ASSERT_TRUE(page);
    EXPECT_NE(page, errorPageFor(ERR_ABORTED, "file:///etc/hostname")) << "a page of its own";
    setTitle(*page);
    EXPECT_EQ(window_->fetchTitle(), "Error");
}

class WindowClientWithFilesTest : public WindowClientTest {
protected:
    WindowClientWithFilesTest() : WindowClientTest(configWith(false, {})) {}
};

TEST_F(WindowClientWithFilesTest, FileAddress_LoadsNormally) {
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL("file:///etc/hostname");
    EXPECT_FALSE(client_->OnBeforeBrowse(browser_, browser_->mainFrame, request, false, false));
    EXPECT_FALSE(errorPageFor(ERR_ABORTED, "file:///etc/hostname"));
    request->SetURL("chrome://version/");
    EXPECT_TRUE(client_->OnBeforeBrowse(browser_, browser_->mainFrame, request, false, false));
    EXPECT_TRUE(errorPageFor(ERR_ABORTED, "chrome://version/"));
}

TEST_F(WindowClientTest, Title_SameTwiceSignalsOnceAndForeignErrorPagesAreOrdinaryTitles) {
    setTitle("A page");
    setTitle("A page");
    EXPECT_THAT(server_->log, ElementsAre("title 7"));
    EXPECT_EQ(window_->fetchTitle(), "A page");

    std::string foreign = createSignedDataURL("https://bad.test/", generateDataURLSignKey());
    setTitle(foreign);
    EXPECT_EQ(window_->fetchTitle(), foreign);
}

TEST_F(WindowClientTest, Title_FetchedBeforeItsReportRanIsNotReported) {
    client_->OnTitleChange(browser_, "A page");
    EXPECT_EQ(window_->fetchTitle(), "A page");
    drainTasks();
    EXPECT_TRUE(server_->log.empty()) << server_->describe();

    setTitle("Another page");
    EXPECT_THAT(server_->log, ElementsAre("title 7"));
    EXPECT_EQ(window_->fetchTitle(), "Another page");
}

TEST_F(WindowClientTest, Title_OfClosedWindowIsDropped) {
    window_->close();
    setTitle("late");
    EXPECT_TRUE(server_->log.empty());
}

TEST_F(WindowClientTest, FindResults_StaleOnesAreIgnoredAndOnlyMatchesOrFinalUpdatesShow) {
    Peer::controlBar(window_)->openFindBar();
    EXPECT_FALSE(showsNotFound());

    client_->OnFindResult(browser_, 6, 0, CefRect(), 0, true);
    EXPECT_TRUE(showsNotFound());

    client_->OnFindResult(browser_, 5, 3, CefRect(), 1, true);
    EXPECT_TRUE(showsNotFound()) << "a superseded search changes nothing";

    client_->OnFindResult(browser_, 6, 3, CefRect(), 1, false);
    EXPECT_FALSE(showsNotFound()) << "a match shows at once";

    client_->OnFindResult(browser_, 7, 0, CefRect(), 0, false);
    EXPECT_FALSE(showsNotFound()) << "no match yet, not final";

    client_->OnFindResult(browser_, 7, -1, CefRect(), 0, true);
    EXPECT_TRUE(showsNotFound()) << "a negative count is no match";
}

TEST_F(WindowClientTest, Backspace_NavigatesOnlyOutsideEditableFields) {
    struct Case {
        cef_key_event_type_t type;
        int keyCode;
        bool editable;
        uint32_t modifiers;
        std::vector<int> navigations;
    };
    const std::vector<Case> cases = {
        {KEYEVENT_RAWKEYDOWN, 8, false, 0, {-1}},
        {KEYEVENT_RAWKEYDOWN, 8, false, EVENTFLAG_SHIFT_DOWN, {1}},
        {KEYEVENT_RAWKEYDOWN, 8, false, EVENTFLAG_CONTROL_DOWN, {-1}},
        {KEYEVENT_RAWKEYDOWN, 8, false, EVENTFLAG_CONTROL_DOWN | EVENTFLAG_SHIFT_DOWN, {1}},
        {KEYEVENT_RAWKEYDOWN, 8, true, 0, {}},
        {KEYEVENT_KEYDOWN, 8, false, 0, {}},
        {KEYEVENT_KEYUP, 8, false, 0, {}},
        {KEYEVENT_CHAR, 8, false, 0, {}},
        {KEYEVENT_RAWKEYDOWN, 46, false, 0, {}},
    };
    for(const Case& c : cases) {
        browser_->navigations.clear();
        CefKeyEvent event;
        event.type = c.type;
        event.windows_key_code = c.keyCode;
        event.focus_on_editable_field = c.editable;
        event.modifiers = c.modifiers;
        bool consumed = client_->OnPreKeyEvent(browser_, event, nullptr, nullptr);
        EXPECT_EQ(consumed, !c.navigations.empty()) << c.type << " " << c.keyCode << " " << c.editable << " " << c.modifiers;
        EXPECT_EQ(browser_->navigations, c.navigations) << c.type << " " << c.keyCode << " " << c.editable << " " << c.modifiers;
    }

    window_->close();
    CefKeyEvent backspace;
    backspace.windows_key_code = 8;
    EXPECT_FALSE(client_->OnPreKeyEvent(browser_, backspace, nullptr, nullptr));
}

TEST_F(WindowClientTest, FileDialog_OpenBecomesAnUploadWhenThePluginAllows) {
    CefRefPtr<FakeFileDialogCallback> first = new FakeFileDialogCallback();
    EXPECT_TRUE(client_->OnFileDialog(browser_, FILE_DIALOG_OPEN, "", "", {}, first));
    EXPECT_THAT(server_->log, ElementsAre("upload? 7"));
    EXPECT_TRUE(Peer::inUploadMode(window_));
    EXPECT_EQ(first->cancels, 0);

    CefRefPtr<FakeFileDialogCallback> second = new FakeFileDialogCallback();
    CaptureStderr();
    EXPECT_TRUE(client_->OnFileDialog(browser_, FILE_DIALOG_OPEN_MULTIPLE, "", "", {}, second));
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Cannot upload in window 7 because the window is already in upload mode"));
    EXPECT_EQ(second->cancels, 1);
    EXPECT_EQ(first->cancels, 0);

    window_->cancelFileUpload();
    EXPECT_EQ(first->cancels, 1);
}

TEST_F(WindowClientTest, UploadedFile_KeptUntilTheBrowserIsGone) {
    auto dir = std::make_shared<TempDir>();
    std::filesystem::path source = dir->path() / "stored";
    std::ofstream(source) << "uploaded";
    int cleanups = 0;
    std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(dir, 1, "a.txt", source, [&]() { ++cleanups; });
    ASSERT_TRUE(upload);
    CefRefPtr<FakeFileDialogCallback> callback = new FakeFileDialogCallback();
    client_->OnFileDialog(browser_, FILE_DIALOG_OPEN, "", "", {}, callback);
    window_->uploadFile(std::move(upload));
    EXPECT_EQ(callback->continues, 1);

    window_->close();
    EXPECT_EQ(cleanups, 0);
    client_->OnBeforeClose(browser_);
    EXPECT_EQ(cleanups, 1);
    std::filesystem::remove(source);
}

TEST_F(WindowClientTest, FileDialog_RefusedByThePluginIsCancelled) {
    server_->allowUpload = false;
    CefRefPtr<FakeFileDialogCallback> callback = new FakeFileDialogCallback();
    CaptureStderr();
    EXPECT_TRUE(client_->OnFileDialog(browser_, FILE_DIALOG_OPEN, "", "", {}, callback));
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Cannot upload in window 7 because the ovra plugin does not allow it"));
    EXPECT_EQ(callback->cancels, 1);
    EXPECT_FALSE(Peer::inUploadMode(window_));
}

TEST_F(WindowClientTest, FileDialog_SaveFolderOrClosedWindowCancelledWithoutAsking) {
    for(cef_file_dialog_mode_t mode : {FILE_DIALOG_SAVE, FILE_DIALOG_OPEN_FOLDER}) {
        CefRefPtr<FakeFileDialogCallback> callback = new FakeFileDialogCallback();
        CaptureStderr();
        EXPECT_TRUE(client_->OnFileDialog(browser_, mode, "", "", {}, callback));
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(callback->cancels, 1);
    }
    window_->close();
    CefRefPtr<FakeFileDialogCallback> callback = new FakeFileDialogCallback();
    EXPECT_TRUE(client_->OnFileDialog(browser_, FILE_DIALOG_OPEN, "", "", {}, callback));
    EXPECT_EQ(callback->cancels, 1);
    EXPECT_TRUE(server_->log.empty());
}

TEST_F(WindowClientTest, Cursor_HandAndIBeamKeptEverythingElseNormal) {
    const std::vector<std::pair<cef_cursor_type_t, int>> cases = {
        {CT_HAND, HandCursor}, {CT_POINTER, NormalCursor}, {CT_IBEAM, TextCursor},
        {CT_WAIT, NormalCursor}, {CT_HAND, HandCursor}, {CT_CUSTOM, NormalCursor}, {(cef_cursor_type_t)200, NormalCursor},
        {CT_IBEAM, TextCursor}, {CT_CROSS, NormalCursor},
    };
    window_->sendMouseMoveEvent(100, 200);
    drainTasks();
    server_->log.clear();
    for(const auto& [type, cursor] : cases) {
        EXPECT_TRUE(client_->OnCursorChange(browser_, 0, type, CefCursorInfo()));
        drainTasks();
        ASSERT_FALSE(server_->log.empty()) << type;
        EXPECT_EQ(server_->log.back(), "cursor 7 " + std::to_string(cursor)) << type;
    }
}

TEST_F(WindowClientTest, Cursor_OfClosedWindowIsDroppedButHandled) {
    window_->close();
    EXPECT_TRUE(client_->OnCursorChange(browser_, 0, CT_HAND, CefCursorInfo()));
    drainTasks();
    EXPECT_TRUE(server_->log.empty());
}

TEST_F(WindowClientTest, ContextMenu_AlwaysEmptied) {
    for(bool closed : {false, true}) {
        if(closed) {
            window_->close();
        }
        CefRefPtr<FakeMenuModel> model = new FakeMenuModel();
        client_->OnBeforeContextMenu(browser_, browser_->mainFrame, nullptr, model);
        EXPECT_EQ(model->GetCount(), 0u) << closed;
    }
}

TEST_F(WindowClientTest, OtherBrowser_IsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(client_->OnTitleChange(new FakeBrowser(), "x"), "Requirement 'window_->browser_->IsSame\\(browser\\)' failed");
}

}
