/*
 * Runs one Chromium process and connects it with the browsers that live in it. start() launches
 * the process and a DevTools client; events then arrive in onEvent_, which hands them to the
 * browser that owns the session or deals with targets and downloads itself. New targets are
 * matched with waiting browsers by target id, whichever of the two comes first. When the process
 * ends, onEnd_ tells the browsers and posts the cleanup, after which Chromium is started again
 * unless it was ended for being idle or ends too often. A process that stops answering is killed
 * by endIfUnresponsive and then takes the same path.
 */
#include "chromium/chromium_instance.hpp"

#include <iomanip>
#include <sstream>

#include "browsers/browser.hpp"
#include "cef_task.hpp"
#include "chromium/engine_log.hpp"
#include "frames/pulled_frames.hpp"
#include "frames/screencast_frames.hpp"
#include "platform.hpp"

namespace engine {

namespace {

// Chromium that ends this often within this time is not started again.
constexpr size_t MaxEndsInWindow = 3;
constexpr std::chrono::seconds RestartWindow{60};

// Shared by all instances, so that a run number is never used twice and a late reply can be told
// from one of the current run.
uint64_t lastRun = 0;

// A silent Chromium that works is given this many times the hung time.
constexpr int SlowTimesHung = 10;
// A fiftieth of a core: a stopped or deadlocked process uses next to none.
constexpr int WorkShareDivisor = 50;

double seconds(std::chrono::steady_clock::duration time) {
    return std::chrono::duration<double>(time).count();
}

}

// With hungAfter at 10 s, a silence under 10 s waits and one of 100 s or more is hung. In between
// the processor time decides: over 12 s watched, 0.24 s of work is just enough (0.24 * 50 = 12),
// while 0.2 s is not. Without a measurement the process counts as hung.
Silence judgeSilence(std::chrono::steady_clock::duration silent, std::optional<std::chrono::steady_clock::duration> worked,
                     std::chrono::steady_clock::duration watched, std::chrono::steady_clock::duration hungAfter) {
    if(silent < hungAfter) {
        return Silence::Waits;
    }
    if(silent >= SlowTimesHung * hungAfter || !worked || watched <= std::chrono::steady_clock::duration::zero()) {
        return Silence::Hung;
    }
    return *worked * WorkShareDivisor >= watched ? Silence::Works : Silence::Hung;
}

// Only stores its arguments; no process exists until start(). The object must be owned by a
// shared_ptr, because its callbacks reach it through weak_from_this.
ChromiumInstance::ChromiumInstance(int number, std::shared_ptr<const ChromiumLaunch> launch, std::shared_ptr<DownloadTracker> downloads,
                                   std::filesystem::path home, std::filesystem::path temporary, std::filesystem::path profile,
                                   std::weak_ptr<BrowserContext> browserContext)
    : number_(number), launch_(std::move(launch)), downloads_(std::move(downloads)), home_(std::move(home)),
      temporary_(std::move(temporary)), profile_(std::move(profile)),
      browserContext_(std::move(browserContext)) {}

ChromiumInstance::~ChromiumInstance() {
    stop();
}

// Used for the first start and for each restart by recover_, so it sets back everything that
// belongs to a single run. False means that no process could be launched, and failed_ then keeps
// recover_ from trying again.
bool ChromiumInstance::start() {
    std::vector<std::string> args = {"--user-data-dir=" + profile_.string()};
    args.insert(args.end(), launch_->args.begin(), launch_->args.end());
    // A folder of its own each start: one left by a process that escaped its
    // group never stops the next start.
    std::filesystem::path temporary = temporary_.string() + "-" + std::to_string(++starts_);
    process_ = ChromiumProcess::start(launch_->binary, args, home_, temporary, launch_->log, launch_->environment, launch_->leftovers);
    if(!process_) {
        failed_ = true;
        return false;
    }
    run_ = ++lastRun;
    answered_ = false;
    drawn_ = false;
    firstBrowserAt_.reset();
    // A fresh process has no browsers, so its idle time counts from here.
    idleSince_ = std::chrono::steady_clock::now();
    // The callbacks hold only a weak reference: they neither keep the instance alive nor touch it
    // once it is being destroyed.
    std::weak_ptr<ChromiumInstance> weak = weak_from_this();
    client_ = DevToolsClient::start(
        process_->takeCommandPipe(), process_->takeReplyPipe(),
        [weak](const std::string& method, const Json& params, const std::string& sessionId) {
            if(std::shared_ptr<ChromiumInstance> self = weak.lock()) {
                self->onEvent_(method, params, sessionId);
            }
        },
        [weak]() {
            if(std::shared_ptr<ChromiumInstance> self = weak.lock()) {
                self->onEnd_();
            }
        });
    // Downloads go to the private folder under their guid; the tracker moves them on.
    client_->send("Browser.setDownloadBehavior",
                  {{"behavior", "allowAndName"}, {"downloadPath", downloads_->folder().string()}, {"eventsEnabled", true}}, "",
                  [weak, run = run_](const Json&, const std::string&) {
                      std::shared_ptr<ChromiumInstance> self = weak.lock();
                      // The reply counts only for the run that sent the command; one from an
                      // earlier process must not mark this one as answering. What the reply says
                      // is not looked at.
                      if(self && self->run_ == run) {
                          self->answered_ = true;
                      }
                  });
    if(launch_->frameSource == FrameSourceKind::Pulled) {
        // A frame left unanswered five times as long as a hung page is
        // allowed: a Chromium busy with a page's flood of navigations kept
        // one unanswered over 2 minutes under the sanitizer and load.
        int stuckFrameMs = (int)std::chrono::duration_cast<std::chrono::milliseconds>(5 * launch_->pageHungAfter).count();
        frameScheduler_ = std::make_shared<FrameScheduler>(stuckFrameMs, [weak]() {
            if(std::shared_ptr<ChromiumInstance> self = weak.lock(); self && self->process_) {
                // Its end of the pipe then closes, as for a Chromium that dies.
                self->process_->kill();
            }
        });
    }
    // Every new target arrives paused and attached: ours, popups, and the browser's own.
    client_->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    return true;
}

bool ChromiumInstance::starting() const {
    if(!started() || ended() || drawn_) {
        return false;
    }
    // Two phases count as starting: until the first reply, and then, if there are browsers, until
    // something is drawn or LongestStart has passed since the first browser of this run.
    return !answered_ || (!browsers_.empty() && firstBrowserAt_ && std::chrono::steady_clock::now() - *firstBrowserAt_ < LongestStart);
}

CefRefPtr<Browser> ChromiumInstance::createBrowser(int id, CefRefPtr<CefClient> client, const std::string& url,
                                                   const CefBrowserSettings& settings) {
    // The caller gets a shared reference; browsers_ holds another until forgetBrowser or stop().
    CefRefPtr<Browser> browser = new Browser(id, std::move(client), settings, shared_from_this(), browserContext_);
    browsers_.push_back(browser);
    // Set by the first browser of a run only, so later ones do not prolong the starting phase.
    if(!firstBrowserAt_) {
        firstBrowserAt_ = std::chrono::steady_clock::now();
    }
    idleSince_.reset();
    // Called last, when the browser is already listed and the instance no longer counts as idle.
    browser->create(url);
    return browser;
}

std::unique_ptr<FrameSource> ChromiumInstance::makeFrameSource(FrameSink& page, PageChannel channel) const {
    if(launch_->frameSource == FrameSourceKind::Pulled) {
        // All pulled sources of a process share its one scheduler, which exists only between
        // start() and reset_() or stop().
        return std::make_unique<PulledFrames>(page, std::move(channel), frameScheduler_);
    }
    return std::make_unique<ScreencastFrames>(page, std::move(channel));
}

// The browser's claim and the attach event can come in either order. If the session is already
// here it is handed over at once; otherwise the browser is noted and onAttachedToTarget_ completes
// the match.
void ChromiumInstance::claimTarget(const std::string& targetId, Browser* browser) {
    auto session = unclaimedSessions_.find(targetId);
    if(session == unclaimedSessions_.end()) {
        waitingBrowsers_[targetId] = browser;
        return;
    }
    // Copied, because erasing the entry destroys the string it holds.
    std::string sessionId = session->second;
    unclaimedSessions_.erase(session);
    browser->attach(sessionId);
}

// The counterpart of claimTarget for a page that nobody wants any more. A session already here is
// let go; otherwise the id is remembered so that onAttachedToTarget_ releases the target instead
// of keeping it.
void ChromiumInstance::discardTarget(const std::string& targetId) {
    auto session = unclaimedSessions_.find(targetId);
    if(session != unclaimedSessions_.end()) {
        release_(session->second);
        unclaimedSessions_.erase(session);
    } else {
        discardedTargets_.insert(targetId);
    }
    std::weak_ptr<ChromiumInstance> weak = weak_from_this();
    client_->send("Target.closeTarget", {{"targetId", targetId}}, "", [weak, targetId](const Json&, const std::string&) {
        if(std::shared_ptr<ChromiumInstance> self = weak.lock()) {
            // Once the close is answered the id need not be remembered, even if the target never
            // attached; without this the set would keep growing.
            self->discardedTargets_.erase(targetId);
        }
    });
}

// From here on onEvent_ passes the events of this session to the browser. The pointer is not
// owning, so forgetBrowser has to remove it.
void ChromiumInstance::attachSession(const std::string& sessionId, Browser* browser) {
    sessions_[sessionId] = browser;
}

// Removes every raw pointer to the browser before the owning reference goes. The instance counts
// as idle from the moment its last browser leaves.
void ChromiumInstance::forgetBrowser(Browser* browser) {
    std::erase_if(sessions_, [browser](const auto& entry) { return entry.second == browser; });
    std::erase_if(waitingBrowsers_, [browser](const auto& entry) { return entry.second == browser; });
    downloads_->forgetBrowser(browser);
    // Released later, never inside the browser's own call.
    CefRefPtr<Browser> keep = browser;
    std::erase_if(browsers_, [browser](const CefRefPtr<Browser>& entry) { return entry.get() == browser; });
    if(browsers_.empty()) {
        idleSince_ = std::chrono::steady_clock::now();
    }
    // The empty task exists only for its capture: it holds the browser until the message loop has
    // run it.
    CefPostTask(TID_UI, [keep]() {});
}

void ChromiumInstance::onEvent_(const std::string& method, const Json& params, const std::string& sessionId) {
    // Events with a session id belong to a page; those for a session no browser has registered are
    // dropped.
    if(!sessionId.empty()) {
        auto session = sessions_.find(sessionId);
        if(session != sessions_.end()) {
            // A reference of its own, since handling the event can make the browser leave the
            // lists through forgetBrowser.
            CefRefPtr<Browser> browser = session->second;
            browser->onEvent(method, params);
        }
        return;
    }
    if(method == "Target.attachedToTarget") {
        onAttachedToTarget_(params);
    } else if(method == "Browser.downloadWillBegin") {
        downloads_->onAnyDownloadWillBegin(params);
    } else if(method == "Browser.downloadProgress") {
        downloads_->onDownloadProgress(params);
    } else if(method == "Target.detachedFromTarget") {
        if(frameScheduler_) {
            frameScheduler_->targetGone(params.value("targetId", ""));
        }
        // The client hears of the lost session before the browser does, so the browser's onGone
        // runs with that already settled.
        client_->sessionGone(params.value("sessionId", ""));
        auto session = sessions_.find(params.value("sessionId", ""));
        if(session != sessions_.end()) {
            CefRefPtr<Browser> browser = session->second;
            browser->onGone();
        }
    }
}

// Decides what becomes of a new target; the order of the tests matters. Anything but a page is let
// go, then come discarded pages, pages a browser waits for, popups, and pages that may still be
// claimed. Each released target is also resumed, because auto-attach holds new targets until told
// to run.
void ChromiumInstance::onAttachedToTarget_(const Json& params) {
    std::string sessionId = params.value("sessionId", "");
    const Json& targetInfo = params.at("targetInfo");
    std::string targetId = targetInfo.value("targetId", "");
    if(targetInfo.value("type", "") != "page") {
        release_(sessionId);
        return;
    }
    auto waiting = waitingBrowsers_.find(targetId);
    // Erasing tests and forgets in one step, so an id is used up by the one session it was kept
    // for.
    if(discardedTargets_.erase(targetId) > 0) {
        release_(sessionId);
    } else if(waiting != waitingBrowsers_.end()) {
        CefRefPtr<Browser> browser = waiting->second;
        // Erased before attach(), so the entry is gone whatever the browser does in that call.
        waitingBrowsers_.erase(waiting);
        browser->attach(sessionId);
    } else if(!targetInfo.value("openerId", "").empty()) {
        onPopup_(sessionId, targetInfo);
    } else if(params.value("waitingForDebugger", false)) {
        // Probably a page we created whose reply is still on its way.
        unclaimedSessions_[targetId] = sessionId;
    } else {
        release_(sessionId);
    }
}

// Asks the opener for a client for the new page. If the opener is not among this instance's
// browsers, offers no client, or the browser context is gone, the popup is closed; otherwise it
// becomes a browser of this instance.
void ChromiumInstance::onPopup_(const std::string& sessionId, const Json& targetInfo) {
    std::string targetId = targetInfo.value("targetId", "");
    std::string openerId = targetInfo.value("openerId", "");
    CefRefPtr<Browser> opener;
    for(const CefRefPtr<Browser>& browser : browsers_) {
        if(browser->targetId() == openerId) {
            opener = browser;
        }
    }
    CefBrowserSettings settings;
    // The same settings object goes to the opener's decision and then to the new browser.
    CefRefPtr<CefClient> client = opener ? opener->decidePopup(targetInfo, settings) : nullptr;
    std::shared_ptr<BrowserContext> context = browserContext_.lock();
    if(!client || !context) {
        // Its requests fail, it runs (closing it paused wedges the opener: measured), then it goes.
        client_->send("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}}})}}, sessionId);
        client_->send("Runtime.runIfWaitingForDebugger", Json::object(), sessionId);
        client_->send("Target.closeTarget", {{"targetId", targetId}});
        return;
    }
    // A popup lives in its opener's process, where Chromium made it.
    CefRefPtr<Browser> popup = new Browser(context->newBrowserId(), client, settings, shared_from_this(), browserContext_);
    browsers_.push_back(popup);
    idleSince_.reset();
    // Unlike createBrowser, target and session exist already and are handed over together.
    popup->adoptPopup(targetId, sessionId);
}

// Resumes before detaching: the command to run needs the session, and a target left paused would
// stay stuck.
void ChromiumInstance::release_(const std::string& sessionId) {
    client_->send("Runtime.runIfWaitingForDebugger", Json::object(), sessionId);
    client_->send("Target.detachFromTarget", {{"sessionId", sessionId}});
}

// Runs inside a call from the client, so stopping or replacing the client is left to a posted task
// in both branches.
void ChromiumInstance::onEnd_() {
    // An end that was asked for by endIdle: tidy up only, with no warning and no restart.
    if(endingIdle_) {
        std::weak_ptr<ChromiumInstance> weak = weak_from_this();
        CefPostTask(TID_UI, [weak]() {
            if(std::shared_ptr<ChromiumInstance> self = weak.lock()) {
                self->reset_();
            }
        });
        return;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Chromium has ended (process " << number_ << "); closing its browsers");
    // A copy, because onGone can lead to forgetBrowser, which changes browsers_ during the loop.
    std::vector<CefRefPtr<Browser>> browsers = browsers_;
    for(const CefRefPtr<Browser>& browser : browsers) {
        browser->onGone();
    }
    // Not inside the ended client's own call.
    std::weak_ptr<ChromiumInstance> weak = weak_from_this();
    CefPostTask(TID_UI, [weak]() {
        if(std::shared_ptr<ChromiumInstance> self = weak.lock()) {
            self->recover_();
        }
    });
}

void ChromiumInstance::recover_() {
    // By the time this task runs the instance may have been stopped or given up, and then there is
    // nothing to recover.
    if(failed_ || !ended()) {
        return;
    }
    reset_();
    auto now = std::chrono::steady_clock::now();
    // Ends at 0, 20 and 50 s leave three entries, and Chromium is not started again. With ends at
    // 0, 20 and 70 s the first is older than 60 s and dropped, so the count is two and it is.
    std::erase_if(ends_, [now](auto end) { return now - end > RestartWindow; });
    ends_.push_back(now);
    if(ends_.size() >= MaxEndsInWindow) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Chromium (process " << number_ << ") has ended " << ends_.size()
                                                                << " times within a minute; not starting it again");
        failed_ = true;
        return;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Starting Chromium (process " << number_ << ") again");
    if(!start()) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Chromium (process " << number_ << ") cannot be started again");
    }
}

// Clears away an ended run so that start() can be called again. Does nothing without a process, so
// a second call is harmless. The browser list is left alone; browsers leave it through
// forgetBrowser.
void ChromiumInstance::reset_() {
    if(!process_) {
        return;
    }
    frameScheduler_.reset();
    // Stopped before the process object goes, but kept as an object; only stop() lets go of the
    // client itself.
    client_->stop();
    process_.reset();
    clearSessions_();
    endingIdle_ = false;
}

bool ChromiumInstance::idleFor(std::chrono::steady_clock::duration time) const {
    // idleSince_ is set only while there are no browsers, so an instance with a browser is never
    // idle.
    return idleSince_ && takesBrowsers() && started() && std::chrono::steady_clock::now() - *idleSince_ >= time;
}

void ChromiumInstance::endIdle() {
    ENGINE_LOG(CEF_LOG_SEVERITY_INFO, "Ending Chromium (process " << number_ << "), which has had no browser for a while");
    // Set before asking, so that onEnd_ takes the end as wanted however soon it comes.
    endingIdle_ = true;
    askToEnd();
}

bool ChromiumInstance::silentFor(std::chrono::steady_clock::duration time) {
    return process_ && !ended() && client_->silence() >= time;
}

// Meant to be called again and again during a silence, since each call adds a sample of processor
// time and work is the difference between two. A first call made only after the limit has one
// sample, no measurement, and so judges the process hung.
void ChromiumInstance::endIfUnresponsive(std::chrono::steady_clock::duration limit) {
    // Zero also stands for a missing or ended process, so past the early return below process_ is
    // set.
    std::chrono::steady_clock::duration silent = process_ && !ended() ? client_->silence() : std::chrono::steady_clock::duration::zero();
    // A shorter silence than last time means that Chromium answered in between. The old samples
    // and the one-time reprieve belong to the earlier silence.
    if(silent < lastSilence_ || silent == std::chrono::steady_clock::duration::zero()) {
        silentWork_.clear();
        spared_ = false;
    }
    lastSilence_ = silent;
    if(silent == std::chrono::steady_clock::duration::zero()) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> worked;
    std::chrono::steady_clock::duration watched{};
    if(std::optional<std::chrono::nanoseconds> processorTime = platform::processorTime(process_->pid())) {
        silentWork_.emplace_back(now, *processorTime);
        // From the last sample at least the hung time old.
        while(silentWork_.size() > 1 && silentWork_[1].first <= now - limit) {
            silentWork_.pop_front();
        }
        if(silentWork_.size() > 1) {
            worked = *processorTime - silentWork_.front().second;
            watched = now - silentWork_.front().first;
        }
    }
    Silence verdict = judgeSilence(silent, worked, watched, limit);
    // A process that works is reported once per silence and then left in peace until the verdict
    // changes.
    if(verdict == Silence::Waits || (verdict == Silence::Works && spared_)) {
        return;
    }
    // What was owed, since when, and how much the process worked meanwhile.
    std::ostringstream said;
    said << std::fixed << std::setprecision(1) << "Chromium (process " << number_ << ") has not answered for "
         << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s"
         << (verdict == Silence::Works ? " but works; waiting longer (" : "; ending it (") << "silent " << seconds(silent) << " s";
    if(std::optional<DevToolsClient::OwedCommand> oldest = client_->oldestOwed()) {
        said << ", " << oldest->method << " owed for " << seconds(now - oldest->sent) << " s";
    }
    said << ", last heard " << seconds(now - client_->lastHeard()) << " s ago, its browser process used ";
    if(worked) {
        said << seconds(*worked) << " s of processor time in the last " << seconds(watched) << " s)";
    } else {
        said << "unknown processor time)";
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, said.str());
    if(verdict == Silence::Works) {
        // Only keeps the message from repeating; each later call judges anew and can still find
        // the process hung.
        spared_ = true;
        return;
    }
    client_->restartSilence();
    // Its end of the pipe then closes, as for a Chromium that dies.
    process_->kill();
}

// Session and target ids mean nothing to another process, so none may outlive the run. The browser
// pointers here are not owning.
void ChromiumInstance::clearSessions_() {
    sessions_.clear();
    unclaimedSessions_.clear();
    waitingBrowsers_.clear();
    discardedTargets_.clear();
}

// Asks without waiting; waitForExit can follow to see whether the process has gone. The close
// command must be sent before the command side is closed.
void ChromiumInstance::askToEnd() {
    if(!process_) {
        return;
    }
    if(!client_->ended()) {
        // Owed until Chromium ends, so that one that never does counts as hung.
        client_->send("Browser.close", Json::object(), "", [](const Json&, const std::string&) {});
    }
    client_->closeCommands();
}

bool ChromiumInstance::waitForExit(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past becomes a wait of zero, which only checks. No process counts as
    // exited.
    return !process_ || process_->waitForExit(std::max(left, std::chrono::milliseconds(0)));
}

// Ends the process at once, without asking; for an orderly end askToEnd and waitForExit come
// first. Can be called repeatedly, as the destructor does after an explicit stop.
void ChromiumInstance::stop() {
    if(process_) {
        process_->kill();
    }
    // From here on everything that could call back into this instance is taken down, and the
    // browsers are released last.
    frameScheduler_.reset();
    if(client_) {
        client_->stop();
    }
    client_.reset();
    process_.reset();
    clearSessions_();
    browsers_.clear();
}

}
