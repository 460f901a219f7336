#pragma once

// One Chromium process of the engine with its protocol client, its frame
// scheduler and the browsers living in it: routes the process's events to its
// browsers, closes them when it ends, starts it again, and gives up when it
// ends too often. Used on the UI thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browsers/browser_context.hpp"
#include "cef_browser.hpp"
#include "chromium/chromium_process.hpp"
#include "chromium/devtools_client.hpp"
#include "frames/frame_scheduler.hpp"
#include "frames/frame_source.hpp"
#include "page/download_tracker.hpp"

namespace engine {

class Browser;

// What every Chromium process of the engine is started with.
struct ChromiumLaunch {
    std::string binary;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    // Where the standard error of every process goes.
    std::shared_ptr<ChromiumLog> log;
    // The engine's temporary folders, which the watchdog removes when the host dies.
    std::vector<std::filesystem::path> leftovers;
    // Where every page's frames come from, for the whole run of the engine.
    FrameSourceKind frameSource = FrameSourceKind::Screencast;
    // How long a page's renderer may leave a question unanswered while the
    // page owes an answer, before the page is ended (see RendererWatch).
    std::chrono::steady_clock::duration pageHungAfter = std::chrono::seconds(60);
};

// What a Chromium process is taken for that has been silent for the time
// while it owes an answer, its browser process having used the processor
// time worked over the last watched of that silence (none: unknown).
enum class Silence {
    // Silent for less than the hung time.
    Waits,
    // Busy (a fiftieth of a core or more): slow, given up to ten times the hung time.
    Works,
    // Stopped or deadlocked, or slow beyond that: ended.
    Hung,
};
Silence judgeSilence(std::chrono::steady_clock::duration silent, std::optional<std::chrono::steady_clock::duration> worked,
                     std::chrono::steady_clock::duration watched, std::chrono::steady_clock::duration hungAfter);

class ChromiumInstance : public std::enable_shared_from_this<ChromiumInstance> {
public:
    // Not started yet. The number names it in log lines; home and profile are
    // its own folders, and each start makes a folder for Chromium's
    // temporary files afresh, named temporary, "-" and the start's count;
    // its browsers get the context.
    ChromiumInstance(int number, std::shared_ptr<const ChromiumLaunch> launch, std::shared_ptr<DownloadTracker> downloads,
                     std::filesystem::path home, std::filesystem::path temporary, std::filesystem::path profile,
                     std::weak_ptr<BrowserContext> browserContext);
    ~ChromiumInstance();

    ChromiumInstance(const ChromiumInstance&) = delete;
    ChromiumInstance& operator=(const ChromiumInstance&) = delete;

    // Chromium with its protocol client, set up for new browsers; when it
    // cannot be started, the instance has failed.
    bool start();
    bool started() const { return process_ != nullptr; }
    // How long after its first browser a Chromium process may count as
    // starting at most, so that a page that never draws holds no start for good.
    static constexpr std::chrono::seconds LongestStart{20};
    // Chromium runs and has not answered its first command yet, or has
    // browsers of which none has shown a picture yet (under load the first
    // picture came seconds after the first answer), for up to LongestStart.
    bool starting() const;
    // A browser of this process has shown a picture.
    void pictureShown() { drawn_ = true; }
    // Chromium has ended (crashed or killed) and is not running again yet.
    bool ended() const { return process_ && client_->ended(); }
    // Chromium has ended too often and is not started again.
    bool failed() const { return failed_; }
    // Whether a new browser can be made here now (starting Chromium if need be).
    bool takesBrowsers() const { return !failed_ && !ended() && !endingIdle_; }
    // Whether Chromium runs and has owed an answer without a word for the
    // time (see DevToolsClient::silence): a stopped one, or one hung.
    bool silentFor(std::chrono::steady_clock::duration time);
    size_t browserCount() const { return browsers_.size(); }
    // The process id of the running Chromium; 0 when none runs.
    int pid() const { return process_ && !ended() ? process_->pid() : 0; }
    // Tells apart every start of every Chromium process of the engine.
    uint64_t run() const { return run_; }

    DevToolsClient& client() { return *client_; }
    std::chrono::steady_clock::duration pageHungAfter() const { return launch_->pageHungAfter; }
    std::weak_ptr<DevToolsClient> weakClient() const { return client_; }
    // The frame source of a new page of this process, of the engine's kind.
    std::unique_ptr<FrameSource> makeFrameSource(FrameSink& page, PageChannel channel) const;

    // A new browser in a new window of its own in this process.
    CefRefPtr<Browser> createBrowser(int id, CefRefPtr<CefClient> client, const std::string& url, const CefBrowserSettings& settings);
    // The browser's page target is created; it is attached with the session
    // that Chromium made for it (before or after this call).
    void claimTarget(const std::string& targetId, Browser* browser);
    // The page target of a browser that closed before it was created: closed
    // in Chromium, its session let go whenever it comes.
    void discardTarget(const std::string& targetId);
    // A browser's page session, for routing its events.
    void attachSession(const std::string& sessionId, Browser* browser);
    // The events of a session that its browser has left are dropped.
    void detachSession(const std::string& sessionId) { sessions_.erase(sessionId); }
    // The browser has closed: its session's events are dropped and it is let go.
    void forgetBrowser(Browser* browser);

    // Whether Chromium runs and has had no browser for the time.
    bool idleFor(std::chrono::steady_clock::duration time) const;
    // Ends Chromium, which has no browser; it starts again with the next one.
    void endIdle();
    // Kills Chromium when it has not answered for the time (see
    // DevToolsClient::silence) and its browser process does not work
    // (judgeSilence); it then ends and starts again as one that dies. Called
    // every second.
    void endIfUnresponsive(std::chrono::steady_clock::duration limit);

    // Ending, in steps so that every process ends within the same time: asks
    // Chromium to close, waits for it until the deadline, then ends the rest.
    void askToEnd();
    bool waitForExit(std::chrono::steady_clock::time_point deadline);
    void stop();

private:
    void onEvent_(const std::string& method, const Json& params, const std::string& sessionId);
    void onEnd_();
    // After Chromium has ended: reaps it and starts it again, unless it ends too often.
    void recover_();
    // Reaps the ended Chromium, stops its client and forgets its sessions: not started.
    void reset_();
    void onAttachedToTarget_(const Json& params);
    void onPopup_(const std::string& sessionId, const Json& targetInfo);
    void release_(const std::string& sessionId);
    void clearSessions_();

    const int number_;
    const std::shared_ptr<const ChromiumLaunch> launch_;
    const std::shared_ptr<DownloadTracker> downloads_;
    const std::filesystem::path home_;
    const std::filesystem::path temporary_;
    const std::filesystem::path profile_;
    const std::weak_ptr<BrowserContext> browserContext_;
    uint64_t run_ = 0;
    // The starts tried, which name their temporary folders.
    uint32_t starts_ = 0;
    std::vector<std::chrono::steady_clock::time_point> ends_;
    bool failed_ = false;
    bool endingIdle_ = false;
    // This start has answered a command; has shown a picture; got its first browser then.
    bool answered_ = false;
    bool drawn_ = false;
    std::optional<std::chrono::steady_clock::time_point> firstBrowserAt_;
    // Since when it has had no browser; none while it has one.
    std::optional<std::chrono::steady_clock::time_point> idleSince_;
    // The browser process's processor time as sampled during the silence,
    // from the last sample at least the hung time old; the silence last seen;
    // whether it was told that this silence is spared.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::chrono::nanoseconds>> silentWork_;
    std::chrono::steady_clock::duration lastSilence_{};
    bool spared_ = false;
    std::unique_ptr<ChromiumProcess> process_;
    std::shared_ptr<DevToolsClient> client_;
    // Pulls the frames of every page, unless they screencast.
    std::shared_ptr<FrameScheduler> frameScheduler_;
    std::vector<CefRefPtr<Browser>> browsers_;
    std::map<std::string, Browser*> sessions_;
    // Sessions of created pages not yet claimed, and browsers waiting for theirs, by target.
    std::map<std::string, std::string> unclaimedSessions_;
    std::map<std::string, Browser*> waitingBrowsers_;
    std::set<std::string> discardedTargets_;
};

}
