#pragma once

// The downloads of every browser. A download whose answer Fetch pauses is
// held there, unread, until the client's download handler continues it: only
// then does Chromium get the answer, as a download. Chromium writes each
// download into a private folder under its guid; the handler decides whether
// it goes on and where to. A download continued with a path is moved there
// once complete, so that nothing appears at the path before; one whose
// callback is released without that, or that nobody handles, is refused or
// cancelled and its file removed; one that Chromium starts again after its
// server cut it off is interrupted, its new attempts cancelled. A held one
// whose request dies (its frame navigated away, its page went) is dropped
// and reported interrupted at once. A file in the folder that no download
// owns (Chromium began it unannounced) is cancelled and removed. Used on the
// UI thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "cef_client.hpp"
#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"
#include "page/page_browser.hpp"

namespace engine {

// What a report to the download handler says of a download.
enum class DownloadOutcome { InProgress, Complete, Canceled, Interrupted };

class DownloadTracker : public std::enable_shared_from_this<DownloadTracker> {
public:
    // At most this many downloads of one browser wait for its handler to
    // continue them; more are refused. A held answer keeps about 3 MB in
    // Chromium and its connection open (measured).
    static constexpr int MaxWaitingDownloads = 8;
    // The downloads that Chromium writes while they wait (those it decided on
    // without a paused answer) take at most this much of one browser's disk
    // together: their files are measured every ShareCheckMs, and once they
    // hold more than the share less ShareMargin, or would hold more than the
    // share by the next check at the pace they grew since the last, all of
    // them are interrupted and their files removed. The margin is what a
    // check that comes late may find written meanwhile.
    static constexpr int64_t MaxWaitingBytes = 64 << 20;
    static constexpr int64_t ShareMargin = 4 << 20;
    static constexpr int ShareCheckMs = 10;

    // The folder is looked through this often for files that no download
    // owns; a sweep whose question to Chromium goes unanswered is given up
    // after SweepAnswerWaitMs.
    static constexpr int FolderSweepMs = 100;
    static constexpr int SweepAnswerWaitMs = 5000;

    // Defined where a browser is a complete type: the downloads keep theirs.
    // cancelInChromium cancels a download, by its guid, in whichever Chromium
    // process has it; afterChromiumsAnswer runs the action once every running
    // Chromium process has answered a question asked now.
    DownloadTracker(std::filesystem::path folder, std::function<void(const std::string& guid)> cancelInChromium,
                    std::function<void(std::function<void()> action)> afterChromiumsAnswer);
    ~DownloadTracker();

    // Where Chromium writes the downloads' files.
    const std::filesystem::path& folder() const { return folder_; }
    // Starts looking through the folder, every FolderSweepMs for as long as
    // the tracker lives, for files that no download owns.
    void watchFolder();

    // An answer of a document of the browser's page that Fetch paused at the
    // response stage: a download is held and announced to the handler, and
    // true returned; false for any other answer, which the caller lets go on.
    // What becomes of the held answer goes through the page's channel.
    bool holdIfDownload(CefRefPtr<PageBrowser> browser, PageChannel page, const Json& paused);
    // A page of the browser starts a download (Page.downloadWillBegin): a
    // held one that the handler continued, or else one Chromium writes at once.
    void onDownloadWillBegin(CefRefPtr<PageBrowser> browser, CefRefPtr<CefClient> client, const Json& params);
    // Chromium announces any download (Browser.downloadWillBegin), after the
    // page's announcement. Only this one comes for a frame in another
    // renderer (a cross-site frame): it goes to the browser the frame is in,
    // and a download of no browser of ours is cancelled.
    void onAnyDownloadWillBegin(const Json& params);
    // Page.frameAttached and Page.frameDetached of the browser's page.
    void onFrameAttached(CefRefPtr<PageBrowser> browser, CefRefPtr<CefClient> client, const Json& params);
    void onFrameDetached(const Json& params);
    // Chromium's progress of any download (Browser.downloadProgress); it
    // still comes once the browser has gone.
    void onDownloadProgress(const Json& params);
    // A request of the browser's page has failed (Network.loadingFailed, by
    // its network id): a download held in it is dropped.
    void onRequestFailed(PageBrowser* browser, const std::string& networkId);
    // The browser's page is replaced by a new one: the answers held in the
    // old one have gone with it.
    void dropHeld(PageBrowser* browser);
    // Whether a download of the browser was let go and Chromium has not begun
    // it yet. Chromium can begin one unannounced when its page closes
    // meanwhile, and then nothing can cancel it (measured under load).
    bool isLettingGo(PageBrowser* browser) const;
    // The browser has gone: its downloads are refused or cancelled, and those
    // the handler continued reported cancelled.
    void forgetBrowser(PageBrowser* browser);

    // The handler's answers, through the callbacks.
    void continueDownload(uint32_t id, const std::filesystem::path& path);
    void cancelDownload(uint32_t id);
    void releasePending(uint32_t id);

private:
    struct Download {
        // Empty until Chromium has begun the download.
        std::string guid;
        // The answer held in Fetch (its request id in the page's session),
        // until the handler continues or refuses it.
        Json held;
        // The channel of the page that holds it.
        PageChannel heldIn;
        // The held answer's request as Network reports it; empty for Chromium's own.
        std::string networkId;
        std::string url;
        std::string suggestedName;
        CefRefPtr<PageBrowser> browser;
        // Null once the download is given up: it only waits for Chromium to end it.
        CefRefPtr<CefDownloadHandler> handler;
        std::filesystem::path target;
        bool continued = false;
        bool cancelRequested = false;
        // Its file's size at the last check of the browser's share.
        int64_t checkedBytes = 0;
        // Chromium's state: "inProgress", "completed", "canceled" or "interrupted".
        std::string state = "inProgress";
        int64_t receivedBytes = 0;
        int64_t totalBytes = 0;
    };

    std::map<uint32_t, Download>::iterator find_(const std::string& guid);
    // Whether the download of the browser was let go from its held answer and Chromium has not begun it yet.
    static bool isLetGo_(const Download& download, PageBrowser* browser);
    // Such a download of the browser for the address.
    std::map<uint32_t, Download>::iterator letGo_(PageBrowser* browser, const std::string& url);
    // Whether the paused answer is Chromium's own new attempt at a download it runs.
    bool isAttemptOfRunning_(PageBrowser* browser, const Json& paused) const;
    // Asks the handler about a new download; refuses it when the browser has
    // too many waiting or the handler does not take it.
    void announce_(uint32_t id, CefRefPtr<CefClient> client, const std::string& method);
    int waitingCount_(PageBrowser* browser) const;
    // Whether Chromium writes the download while it waits for the handler.
    static bool isWrittenWhileWaiting_(const Download& download);
    // Measures the files of the downloads written while they wait, every
    // ShareCheckMs while there are any, and holds each browser to its share.
    void watchShare_();
    void checkShare_();
    void releaseHeld_(uint32_t id);
    void advance_(uint32_t id);
    // Reports the download interrupted to its handler, and gives it up.
    void interrupt_(uint32_t id);
    void end_(uint32_t id, DownloadOutcome outcome);
    // Cancels in Chromium a download that it left interrupted, so that it
    // cannot go on once the engine has let go of it.
    void cancelIfResumable_(const Download& download);
    // Chromium begins a download unannounced when the frame it is for goes
    // as it begins (about 2 in 100 frames removed then, measured), and
    // reports nothing of it afterwards: only its file in the folder, named
    // by its guid, shows it. A sweep asks every Chromium process once it has
    // found such files; by the answers, each process has announced every
    // download whose file it made before, so those still unowned are
    // cancelled by their names and removed.
    void sweepFolder_();
    void sweepLater_();
    void endSweep_(uint64_t sweep, const std::vector<std::string>& unowned);
    // The guids of the files in the folder that no download owns.
    std::vector<std::string> unownedFiles_();
    void giveUp_(uint32_t id);
    bool moveInto_(const Download& download);
    void removeFiles_(const std::string& guid);
    void report_(uint32_t id, const Download& download, DownloadOutcome outcome);

    const std::filesystem::path folder_;
    const std::function<void(const std::string& guid)> cancelInChromium_;
    const std::function<void(std::function<void()> action)> afterChromiumsAnswer_;
    // Counts the sweeps begun, ended and given up: an answer or a wait of
    // an older one is stale.
    uint64_t sweeps_ = 0;
    uint32_t nextId_ = 1;
    std::map<uint32_t, Download> downloads_;
    // The sub-frames of every browser, by frame id.
    struct FrameOwner {
        CefRefPtr<PageBrowser> browser;
        CefRefPtr<CefClient> client;
    };
    std::map<std::string, FrameOwner> frames_;
    // Browsers whose refused downloads were logged (once each).
    std::set<PageBrowser*> refusalsLogged_;
    bool shareWatched_ = false;
};

}
