/*
 * Gives browser engine tests a loopback HTTP server, a recording CEF client, and helpers to start
 * the engine, drive browsers and inspect frames. Poco handlers look up pages and routes under a
 * mutex they share with the test. The client turns browser callbacks into log lines and keeps a
 * copy of the last frame, which tests read through its accessors. Waiting is done by running the
 * CEF message loop until a condition holds, so the callbacks arrive while a helper waits. The
 * engine must be initialised before a browser is opened, and browsers are closed before it is shut
 * down.
 */
#include "engine_test_support.hpp"
#include "test_certificate.hpp"
#include "../process_table.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include "browsers/browser_engine.hpp"
#include "browsers/browser.hpp"
#include "cef_task.hpp"

namespace enginetest {

// Shared with the connections, which may still run once the server is gone.
struct PageServer::Impl {
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            // The query is cut off before the lookup, so "/a?x=1" finds what was set for "/a";
            // without a '?', find gives npos and the whole URI is kept.
            std::string path = request.getURI().substr(0, request.getURI().find('?'));
            // A route wins over a page set for the same path. It runs without the mutex held, so
            // it may take its time or call setPage and setRoute itself.
            if(Route route = impl_->routeFor(path)) {
                route(request, response);
                return;
            }
            std::string body;
            {
                std::lock_guard<std::mutex> lock(impl_->mutex);
                auto page = impl_->pages.find(path);
                if(page == impl_->pages.end()) {
                    // An unknown path still falls through to the send below, giving a 404 with an
                    // empty body.
                    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                } else {
                    body = page->second;
                }
            }
            response.setContentType("text/html; charset=utf-8");
            response.setContentLength((std::streamsize)body.size());
            response.send() << body;
        }

    private:
        std::shared_ptr<Impl> impl_;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        // Poco deletes the handler after the request; its shared pointer keeps the maps and the
        // mutex alive until then.
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override { return new Handler(impl_); }

    private:
        std::shared_ptr<Impl> impl_;
    };

    // Hands out a copy taken under the lock, or an empty Route when the path has none. Clearing
    // the routes later does not stop a copy already handed out.
    Route routeFor(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        auto route = routes.find(path);
        return route == routes.end() ? nullptr : route->second;
    }

    // Guards pages and routes, which the test thread changes while connection threads read them.
    // The server and port are set in the constructor before any request can arrive.
    std::mutex mutex;
    std::map<std::string, std::string> pages;
    std::map<std::string, Route> routes;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    int port = 0;
};

PageServer::PageServer() : impl_(std::make_shared<Impl>()) {
    // Port 0 lets the system pick a free port, so several servers can run side by side; the chosen
    // one is read back for url().
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    impl_->port = socket.address().port();
    // Each Chromium process keeps connections of its own open.
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams();
    params->setKeepAlive(false);
    // This makes a cycle: Impl owns the server, the server owns the factory, and the factory holds
    // Impl. The destructor breaks it by resetting the server.
    impl_->server = std::make_unique<Poco::Net::HTTPServer>(new Impl::Factory(impl_), socket, params);
    impl_->server->start();
}

PageServer::~PageServer() {
    {
        // Late requests must not reach the test's routes.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->routes.clear();
    }
    // The lock is released by now, so a connection thread waiting for it in routeFor can go on
    // while the server stops.
    impl_->server->stopAll(true);
    impl_->server.reset();
}

void PageServer::setPage(const std::string& path, const std::string& html) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pages[path] = html;
}

void PageServer::setRoute(const std::string& path, Route route) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routes[path] = std::move(route);
}

// A redirect is an ordinary route answering 302, so it hides a page on the same path, and a later
// setRoute there replaces it.
void PageServer::setRedirect(const std::string& path, const std::string& location) {
    setRoute(path, [location](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.redirect(location, Poco::Net::HTTPResponse::HTTP_FOUND);
    });
}

std::string PageServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Returning true cancels the popup, but both log lines are written either way. An accepted popup
// gets a recording client of its own, kept in popups_ so the test can reach it, and takes the
// opener's view size unless popupViewSize_ is set.
bool RecordingClient::OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& targetUrl, const CefString&,
                                    WindowOpenDisposition, bool userGesture, const CefPopupFeatures&, CefWindowInfo& windowInfo,
                                    CefRefPtr<CefClient>& client, CefBrowserSettings&, CefRefPtr<CefDictionaryValue>&, bool*) {
    record_("OnBeforePopup " + targetUrl.ToString());
    record_(std::string("popup user gesture ") + (userGesture ? "yes" : "no"));
    if(!acceptPopups_) {
        return true;
    }
    auto [width, height] = popupViewSize_.value_or(std::pair(width_, height_));
    CefRefPtr<RecordingClient> popup = new RecordingClient(width, height);
    popups_.push_back(popup);
    windowInfo.SetAsWindowless(0);
    client = popup;
    return false;
}

void RecordingClient::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
    record_("OnAfterCreated");
    browser_ = browser;
}

// Setting closed_ is what ends the wait in closeBrowser. The reference is dropped here because CEF
// wants browser references released before shutdown.
void RecordingClient::OnBeforeClose(CefRefPtr<CefBrowser>) {
    record_("OnBeforeClose");
    closed_ = true;
    browser_ = nullptr;
}

// Builds entries such as "OnLoadingStateChange stopped back", which tests must match in full,
// since count compares whole strings.
void RecordingClient::OnLoadingStateChange(CefRefPtr<CefBrowser>, bool isLoading, bool canGoBack, bool canGoForward) {
    record_(std::string("OnLoadingStateChange ") + (isLoading ? "loading" : "stopped") + (canGoBack ? " back" : "") +
            (canGoForward ? " forward" : ""));
}

void RecordingClient::OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, TransitionType) {
    record_("OnLoadStart " + frame->GetURL().ToString());
}

void RecordingClient::OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int httpStatusCode) {
    record_("OnLoadEnd " + frame->GetURL().ToString() + " " + std::to_string(httpStatusCode));
}

void RecordingClient::OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, ErrorCode errorCode, const CefString& errorText,
                                  const CefString& failedUrl) {
    record_("OnLoadError " + std::to_string(errorCode) + " " + failedUrl.ToString() + (frame->IsMain() ? " main" : " sub"));
    errorTexts_.push_back(errorText.ToString());
}

void RecordingClient::OnAddressChange(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url) {
    record_("OnAddressChange " + url.ToString());
}

void RecordingClient::OnTitleChange(CefRefPtr<CefBrowser>, const CefString& title) {
    title_ = title.ToString();
    record_("OnTitleChange " + title_);
}

bool RecordingClient::OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request, bool, bool) {
    std::string url = request->GetURL().ToString();
    // An empty blocked_ must be tested first, because find of an empty string succeeds at 0 and
    // would cancel every navigation.
    bool cancel = !blocked_.empty() && url.find(blocked_) != std::string::npos;
    record_("OnBeforeBrowse " + url + (cancel ? " cancelled" : ""));
    return cancel;
}

// Acts only on the raw key down outside an editable field, so one press goes back once and
// Backspace still deletes text in inputs.
bool RecordingClient::OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle, bool*) {
    bool consume = navigateOnBackspace_ && event.type == KEYEVENT_RAWKEYDOWN && event.windows_key_code == 8 &&
                   !event.focus_on_editable_field;
    if(consume) {
        record_("Backspace consumed");
        browser->GoBack();
    }
    return consume;
}

void RecordingClient::GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) {
    rect = CefRect(0, 0, width_, height_);
}

void RecordingClient::OnPaint(CefRefPtr<CefBrowser>, PaintElementType type, const RectList&, const void* buffer, int width, int height) {
    EXPECT_TRUE(CefCurrentlyOn(TID_UI));
    EXPECT_EQ(type, PET_VIEW);
    ++paints_;
    frameWidth_ = width;
    frameHeight_ = height;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // CEF's buffer is valid only during this call, so it is copied. It holds four bytes per pixel,
    // in blue, green, red, alpha order.
    frame_.assign(bytes, bytes + (size_t)width * (size_t)height * 4);
}

// Only stores the size; the browser learns of it when it next asks GetViewRect.
void RecordingClient::setViewSize(int width, int height) {
    width_ = width;
    height_ = height;
}

bool RecordingClient::logged(const std::string& entry) const {
    return count(entry) != 0;
}

size_t RecordingClient::count(const std::string& entry) const {
    return (size_t)std::count(log_.begin(), log_.end(), entry);
}

Pixel RecordingClient::pixel(int x, int y) const {
    // With a frame 100 wide, x 3 and y 2 give (200 + 3) * 4 = 812, the blue byte. A negative
    // coordinate wraps around here, but is rejected below before the index is used.
    size_t at = ((size_t)y * (size_t)frameWidth_ + (size_t)x) * 4;
    if(x < 0 || y < 0 || x >= frameWidth_ || y >= frameHeight_ || at + 2 >= frame_.size()) {
        // No byte can be -1, and none of the colour tests below accepts this value, so a missing
        // frame never passes for a colour.
        return {-1, -1, -1};
    }
    return {frame_[at], frame_[at + 1], frame_[at + 2]};
}

// Runs the message loop and polls done on the UI thread about every 5 ms. A timeout records a test
// failure and returns false.
bool runUntil(const std::function<bool()>& done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool reached = false;
    std::function<void()> check;
    check = [&]() {
        // done is tested before the deadline, so a state reached late still counts. Each run
        // either quits or posts the next check, never both, so quitting here leaves no check
        // behind that refers to these locals.
        if(done()) {
            reached = true;
            CefQuitMessageLoop();
        } else if(std::chrono::steady_clock::now() > deadline) {
            CefQuitMessageLoop();
        } else {
            CefPostDelayedTask(TID_UI, check, 5);
        }
    };
    CefPostTask(TID_UI, check);
    CefRunMessageLoop();
    EXPECT_TRUE(reached) << "the awaited state never came";
    return reached;
}

std::string describe(const CefRefPtr<RecordingClient>& client) {
    std::string ret = "title '" + client->title() + "', " + std::to_string(client->paints()) + " paints, last " +
                      std::to_string(client->frameWidth()) + "x" + std::to_string(client->frameHeight()) + ", callbacks:";
    for(const std::string& entry : client->log()) {
        ret += "\n  " + entry;
    }
    for(const std::string& text : client->errorTexts()) {
        ret += "\n  error text: " + text;
    }
    return ret;
}

namespace {

class LoopbackApp : public CefApp, public CefBrowserProcessHandler {
public:
    void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> commandLine) override {
        // Nothing but loopback is ever reached.
        commandLine->AppendSwitchWithValue("proxy-server", "http://127.0.0.1:9");
        // localhost must stay resolvable, as otherSite relies on it.
        commandLine->AppendSwitchWithValue("host-resolver-rules", "MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1");
        commandLine->AppendSwitchWithValue("ignore-certificate-errors-spki-list", trustedKeySwitch());
    }
    void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) override {
        registrar->AddCustomScheme(OwnScheme, CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_LOCAL | CEF_SCHEME_OPTION_DISPLAY_ISOLATED);
    }
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    // restartEngine polls this flag from its wait.
    void OnContextInitialized() override { initialized_ = true; }

    bool initialized_ = false;

    IMPLEMENT_REFCOUNTING(LoopbackApp);
};

}

// Keeps a running engine for the next test, and starts a new one only if there is none or it has
// ended, as after OwnEngineTest.
void ensureEngine() {
    if(engine::BrowserEngine::current() == nullptr || engine::BrowserEngine::current()->ended()) {
        restartEngine();
    }
}

// ASSERT_TRUE leaves only this function, so a caller carries on after a failed start unless it
// checks for a fatal failure.
void restartEngine(const std::string& cachePath) {
    CefShutdown();
    CefRefPtr<LoopbackApp> app = new LoopbackApp();
    CefSettings settings;
    settings.windowless_rendering_enabled = 1;
    settings.cache_path = cachePath;
    ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, app, nullptr));
    ASSERT_TRUE(runUntil([&]() { return app->initialized_; })) << "the engine never reported its context initialised";
}

// The GPU process may be a child of a zygote or of the main process itself, so the zygotes are
// searched first.
pid_t gpuProcessOf(pid_t chromium) {
    for(pid_t zygote : processtable::childrenWith(chromium, "--type=zygote")) {
        if(pid_t gpu = processtable::childWith(zygote, "--type=gpu-process")) {
            return gpu;
        }
    }
    return processtable::childWith(chromium, "--type=gpu-process");
}

// Runs the loop for the whole period instead of sleeping, so browser callbacks keep arriving
// meanwhile.
void idle(int milliseconds) {
    CefPostDelayedTask(TID_UI, []() { CefQuitMessageLoop(); }, milliseconds);
    CefRunMessageLoop();
}

bool isWhite(Pixel pixel) {
    return pixel.b > 230 && pixel.g > 230 && pixel.r > 230;
}

bool isGreen(Pixel pixel) {
    return pixel.b < 30 && pixel.g > 220 && pixel.r < 30;
}

bool isBlue(Pixel pixel) {
    return pixel.b > 220 && pixel.g < 30 && pixel.r < 30;
}

// Reaches the same server under another host name, which Chromium treats as a different site. The
// URL must contain the loopback address, 9 characters long, or replace throws std::out_of_range.
std::string otherSite(std::string url) {
    return url.replace(url.find("127.0.0.1"), 9, "localhost");
}

// The cast requires a browser created by this engine. Returns 0 when it has no Chromium instance.
int chromiumPidOf(CefRefPtr<CefBrowser> browser) {
    std::shared_ptr<engine::ChromiumInstance> chromium = static_cast<engine::Browser*>(browser.get())->chromium();
    return chromium ? chromium->pid() : 0;
}

EnvironmentSetting::EnvironmentSetting(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. old_
    // stays unset if the variable did not exist, so the destructor can tell that from an empty
    // value.
    if(const char* old = getenv(name)) {
        old_ = old;
    }
    setenv(name, value.c_str(), 1);
}

// Objects for the same name must be destroyed in reverse order of creation, or an outer value is
// restored too early.
EnvironmentSetting::~EnvironmentSetting() {
    if(old_) {
        setenv(name_, old_->c_str(), 1);
    } else {
        unsetenv(name_);
    }
}

// True means only that creation was requested; the browser itself arrives later through
// OnAfterCreated.
bool startBrowser(CefRefPtr<RecordingClient> client, const std::string& url) {
    CefWindowInfo windowInfo;
    windowInfo.SetAsWindowless(0);
    CefBrowserSettings settings;
    // Opaque white, so a page without a background of its own satisfies isWhite.
    settings.background_color = 0xFFFFFFFF;
    return CefBrowserHost::CreateBrowser(windowInfo, client, url, settings, nullptr, nullptr);
}

CefRefPtr<CefBrowser> openBrowser(CefRefPtr<RecordingClient> client, const std::string& url) {
    EXPECT_TRUE(startBrowser(client, url));
    // A browser closed straight after creation has its reference cleared again, so closed() also
    // ends the wait; the result is then null.
    EXPECT_TRUE(runUntil([&]() { return client->browser() != nullptr || client->closed(); })) << "the browser was never created";
    return client->browser();
}

void clickAt(CefRefPtr<CefBrowserHost> host, int x, int y) {
    host->SendMouseClickEvent({x, y, 0}, MBT_LEFT, false, 1);
    host->SendMouseClickEvent({x, y, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);
}

// Sends no character event, so this triggers key handling but does not type text.
void pressKey(CefRefPtr<CefBrowserHost> host, int windowsKeyCode, uint32_t modifiers) {
    CefKeyEvent event;
    event.type = KEYEVENT_RAWKEYDOWN;
    event.windows_key_code = windowsKeyCode;
    event.modifiers = modifiers;
    host->SendKeyEvent(event);
    event.type = KEYEVENT_KEYUP;
    host->SendKeyEvent(event);
}

// Forces the close, so an unload handler cannot hold it up. Without a browser it just waits, and
// fails on timeout if none ever closes.
void closeBrowser(CefRefPtr<RecordingClient> client) {
    if(client->browser()) {
        client->browser()->GetHost()->CloseBrowser(true);
    }
    ASSERT_TRUE(runUntil([&]() { return client->closed(); })) << "the browser never closed";
}

void OwnEngineTest::TearDown() {
    for(const CefRefPtr<RecordingClient>& client : clients_) {
        if(!client->closed()) {
            closeBrowser(client);
        }
    }
    CefShutdown();
}

}

namespace enginetest {
namespace {

// Ends Chromium once all tests have run.
class EngineEnvironment : public ::testing::Environment {
public:
    void TearDown() override { CefShutdown(); }
};

// The variable exists for its initialiser, which registers the environment before main runs;
// googletest then owns and deletes the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment());

}
}
