#pragma once

// The running engine: one Chromium process, its protocol client and the
// browsers living in it. Exists from CefInitialize to CefShutdown; used on the
// UI thread only.

#include <filesystem>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "cef_app.hpp"
#include "cef_browser.hpp"
#include "chromium/chromium_process.hpp"
#include "chromium/devtools_client.hpp"
#include "scheme/io_thread.hpp"
#include "page/download_tracker.hpp"
#include "frames/frame_scheduler.hpp"
#include "scheme/own_schemes.hpp"

namespace engine {

class Browser;

class BrowserEngine {
public:
    // The running engine, or null.
    static BrowserEngine* current();

    static bool start(const CefSettings& settings, CefRefPtr<CefApp> application);
    static void shutdown();

    DevToolsClient& client() { return *client_; }
    // Chromium has ended (crashed or killed): no browser can be made until
    // it has been started again.
    bool ended() const { return client_->ended(); }
    // Chromium has ended and is not started again.
    bool failed() const { return failed_; }
    cef_color_t defaultBackground() const { return defaultBackground_; }
    // Where the clients' per-request hooks run.
    IoThread& ioThread() { return ioThread_; }
    DownloadTracker& downloads() { return *downloads_; }
    // The scheduler that pulls the frames, or null when every page screencasts.
    FrameScheduler* frameScheduler() { return frameScheduler_.get(); }
    OwnSchemes& schemes() { return schemes_; }

    // A new browser in a new window of its own; the browser reports to its
    // client from the message loop on.
    CefRefPtr<Browser> createBrowser(CefRefPtr<CefClient> client, const std::string& url, const CefBrowserSettings& settings);

    // The browser's page target is created; it is attached with the session
    // that Chromium made for it (before or after this call).
    void claimTarget(const std::string& targetId, Browser* browser);

    // The page target of a browser that closed before it was created: closed
    // in Chromium, its session let go whenever it comes.
    void discardTarget(const std::string& targetId);

    // A browser's page session, for routing its events.
    void attachSession(const std::string& sessionId, Browser* browser);
    // The browser has closed: its session's events are dropped and it is let go.
    void forgetBrowser(Browser* browser);

private:
    BrowserEngine() = default;

    bool launch_(const CefSettings& settings, CefRefPtr<CefApp> application);
    std::vector<std::string> buildChromiumArgs_(const CefSettings& settings, CefRefPtr<CefApp> application);
    // Chromium with its protocol client, set up for new browsers.
    bool startChromium_();
    // After Chromium has ended: reaps it and starts it again, unless it ends too often.
    void recover_();
    // FONTCONFIG_FILE for Chromium when the font-render settings need a file of their own.
    std::vector<std::string> fontEnvironment_() const;
    void onEvent_(const std::string& method, const Json& params, const std::string& sessionId);
    void onEnd_();
    void onAttachedToTarget_(const Json& params);
    void onPopup_(const std::string& sessionId, const Json& targetInfo);
    void release_(const std::string& sessionId);
    void onContextReady_(CefRefPtr<CefApp> application, const std::string& error);
    void stop_();

    std::string binary_;
    std::vector<std::string> chromiumArgs_;
    std::vector<std::string> chromiumEnvironment_;
    std::vector<std::chrono::steady_clock::time_point> ends_;
    bool failed_ = false;
    std::filesystem::path tempDir_;
    std::filesystem::path profileDir_;
    std::unique_ptr<ChromiumProcess> process_;
    std::shared_ptr<DevToolsClient> client_;
    std::shared_ptr<DownloadTracker> downloads_;
    std::shared_ptr<FrameScheduler> frameScheduler_;
    bool pullsFrames_ = false;
    cef_color_t defaultBackground_ = 0;
    int nextBrowserId_ = 1;
    std::vector<CefRefPtr<Browser>> browsers_;
    std::map<std::string, Browser*> sessions_;
    // Sessions of created pages not yet claimed, and browsers waiting for theirs, by target.
    std::map<std::string, std::string> unclaimedSessions_;
    std::map<std::string, Browser*> waitingBrowsers_;
    std::set<std::string> discardedTargets_;
    IoThread ioThread_;
    OwnSchemes schemes_;
};

}
