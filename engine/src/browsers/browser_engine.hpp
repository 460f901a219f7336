#pragma once

// The running engine: its Chromium processes, the browsers spread over them,
// and what they share (downloads, the own schemes, the IO thread). Exists from
// CefInitialize to CefShutdown; used on the UI thread only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browsers/browser_context.hpp"
#include "cef_app.hpp"
#include "cef_browser.hpp"
#include "chromium/chromium_instance.hpp"
#include "scheme/io_thread.hpp"
#include "page/download_tracker.hpp"
#include "scheme/own_schemes.hpp"

namespace engine {

class Browser;

// How many Chromium processes take the browsers: $WANDELCROFT_CHROMIUM_PROCESSES
// when it is a number from 1 to 64, else the default for the binary.
int chromiumProcessCount(bool pullsFrames);
// Without the variable: with pulled frames, one process for each 512 MiB of
// the machine's memory (none known: none), so that each window has one of
// its own, or, when that gives fewer, one for every hardware thread but two
// (left to the host, which decodes and compresses every image), at least
// one; with the screencast one, whose processes draw frames that no client
// takes (both measured, bench/README.md).
int defaultChromiumProcesses(unsigned hardwareThreads, std::optional<uintmax_t> memory, bool pullsFrames);
// How many Chromium processes may start at once: one for every hardware
// thread but two, at least one. Thirty started at once held the frames of a
// window of another process for 12 s (bench/README.md).
int chromiumStartsAtOnce(unsigned hardwareThreads);
// The whole number from min to max that the environment variable gives;
// unset, the default; anything else is logged (with the unit) and the default used.
int numberSetting(const char* variable, int min, int max, int defaultValue, const char* unit);

class BrowserEngine {
public:
    // The running engine, or null.
    static BrowserEngine* current();

    static bool start(const CefSettings& settings, CefRefPtr<CefApp> application);
    static void shutdown();

    // No Chromium process can take a new browser now: every one has ended
    // (until it has been started again) or failed.
    bool ended() const;
    // A Chromium process has ended too often and is not started again.
    bool failed() const;
    DownloadTracker& downloads() { return *downloads_; }
    OwnSchemes& schemes() { return schemes_; }
    // The Chromium processes that browsers are spread over (not all started).
    const std::vector<std::shared_ptr<ChromiumInstance>>& chromiums() const { return chromiums_; }

    // A new browser in a new window of its own, in the Chromium process with
    // the fewest browsers among those that answer (while as many processes
    // start as may at once, among those); null when none takes browsers now
    // or one has failed. The browser reports to its client from the message
    // loop on.
    CefRefPtr<Browser> createBrowser(CefRefPtr<CefClient> client, const std::string& url, const CefBrowserSettings& settings);
    int newBrowserId() { return nextBrowserId_++; }
    // Cancels the download in whichever Chromium process has it.
    void cancelDownload(const std::string& guid);
    // Runs the action once every running Chromium process has answered a
    // question asked now (or has ended): whatever each reported before has
    // been handled by then.
    void afterEveryChromiumAnswers(std::function<void()> action);

private:
    BrowserEngine() = default;

    bool launch_(const CefSettings& settings, CefRefPtr<CefApp> application);
    // The Chromium processes and their folders; empty on failure.
    std::vector<std::shared_ptr<ChromiumInstance>> makeChromiums_(int count, std::shared_ptr<const ChromiumLaunch> launch,
                                                                  const CefSettings& settings);
    std::vector<std::string> buildChromiumArgs_(const CefSettings& settings, CefRefPtr<CefApp> application, bool pullsFrames);
    // FONTCONFIG_FILE for Chromium when the font-render settings need a file of their own.
    std::vector<std::string> fontEnvironment_() const;
    void onContextReady_(CefRefPtr<CefApp> application, const std::string& error);
    // The process for a new browser (see createBrowser); null when none takes it.
    std::shared_ptr<ChromiumInstance> placeBrowser_() const;
    // The eligible process that takes browsers and answers, with the fewest
    // browsers (on a tie one that runs); null when none.
    std::shared_ptr<ChromiumInstance> emptiest_(const std::function<bool(const ChromiumInstance&)>& eligible) const;
    // Every second: ends hung processes, and processes without browsers
    // that have idled long enough, but the first of them.
    void watchChromiums_();
    void stop_();

    std::filesystem::path tempDir_;
    // Holds each Chromium process's own temporary folder, named by its
    // number: short enough for the Unix sockets Chromium makes there.
    std::filesystem::path chromiumTempDir_;
    std::shared_ptr<DownloadTracker> downloads_;
    // Given to every browser; dropped when the engine ends.
    std::shared_ptr<BrowserContext> browserContext_;
    std::vector<std::shared_ptr<ChromiumInstance>> chromiums_;
    int startsAtOnce_ = 1;
    int nextBrowserId_ = 1;
    uint64_t run_ = 0;
    std::chrono::steady_clock::duration hungAfter_{};
    std::chrono::steady_clock::duration idleAfter_{};
    IoThread ioThread_;
    OwnSchemes schemes_;
};

}
