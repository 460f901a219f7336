/*
 * Carries downloads from Chromium's events to CEF's download handler and moves finished files from
 * the working folder to the path the client chose. A download enters as a held answer, which gets
 * its guid only once Chromium begins it, or through a begin event that brings the guid at once.
 * Those with a known browser pass through announce_, which asks the client; its answer comes back
 * as a task on the UI thread and leads to continueDownload or releasePending. Progress events then
 * drive advance_ until end_, interrupt_ or giveUp_ closes the entry. Sweeps of the folder catch
 * files that no entry accounts for.
 */
#include "page/download_tracker.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>

#include "cef_task.hpp"
#include "chromium/engine_log.hpp"
#include "page/download_answers.hpp"

namespace engine {

namespace {

// The action, run while the tracker still exists.
std::function<void()> whileAlive(const std::weak_ptr<DownloadTracker>& tracker, std::function<void(DownloadTracker&)> action) {
    // The weak reference keeps a queued task from prolonging the tracker's life; the locked one
    // holds the tracker until the action returns.
    return [tracker, action = std::move(action)]() {
        if(std::shared_ptr<DownloadTracker> alive = tracker.lock()) {
            action(*alive);
        }
    };
}

// Runs the action on the UI thread later, while the tracker still exists.
void later(const std::weak_ptr<DownloadTracker>& tracker, std::function<void(DownloadTracker&)> action) {
    // Posted even from the UI thread itself: a client that answers from inside its own handler
    // call must not change downloads_ under the method that is calling it.
    CefPostTask(TID_UI, whileAlive(tracker, std::move(action)));
}

// The delayed form of later, which the sweeps use both for their rhythm and for their time limit.
void afterDelay(const std::weak_ptr<DownloadTracker>& tracker, int delayMs, std::function<void(DownloadTracker&)> action) {
    CefPostDelayedTask(TID_UI, whileAlive(tracker, std::move(action)), delayMs);
}

// Chromium names a download's file after its guid: nothing else is taken.
bool isGuid(const std::string& guid) {
    // Hex digits and hyphens form no separator and no dots, so folder_ / guid stays a direct child
    // of the folder. The test for empty text is needed because all_of is true for it, and folder_
    // / "" would name the folder itself.
    return !guid.empty() && std::all_of(guid.begin(), guid.end(), [](char c) { return std::isxdigit((unsigned char)c) || c == '-'; });
}

// A download as it was when reported.
class DownloadItem : public CefDownloadItem {
public:
    DownloadItem(uint32_t id, DownloadOutcome state, int64_t receivedBytes, int64_t totalBytes, std::string url,
                 std::string suggestedName, std::string fullPath)
        : id_(id), state_(state), receivedBytes_(receivedBytes), totalBytes_(totalBytes), url_(std::move(url)),
          suggestedName_(std::move(suggestedName)), fullPath_(std::move(fullPath)) {}

    // The item holds its own copies of the values, so it can be read after the tracker's entry has
    // gone.
    bool IsValid() override { return true; }
    bool IsInProgress() override { return state_ == DownloadOutcome::InProgress; }
    bool IsComplete() override { return state_ == DownloadOutcome::Complete; }
    bool IsCanceled() override { return state_ == DownloadOutcome::Canceled; }
    bool IsInterrupted() override { return state_ == DownloadOutcome::Interrupted; }
    int GetPercentComplete() override {
        if(state_ == DownloadOutcome::Complete) {
            return 100;
        }
        // 50 of 200 bytes give 50 * 100 / 200 = 25. More bytes than announced, such as 300 of 200,
        // would give 150 and are cut to 100; an unknown total (0) gives -1.
        return totalBytes_ > 0 ? (int)std::clamp<int64_t>(receivedBytes_ * 100 / totalBytes_, 0, 100) : -1;
    }
    int64_t GetReceivedBytes() override { return receivedBytes_; }
    int64_t GetTotalBytes() override { return totalBytes_; }
    uint32_t GetId() override { return id_; }
    CefString GetURL() override { return url_; }
    CefString GetSuggestedFileName() override { return suggestedName_; }
    CefString GetFullPath() override { return fullPath_; }
    // The protocol does not tell.
    CefString GetMimeType() override { return ""; }

private:
    const uint32_t id_;
    const DownloadOutcome state_;
    const int64_t receivedBytes_;
    const int64_t totalBytes_;
    const std::string url_;
    const std::string suggestedName_;
    const std::string fullPath_;

    IMPLEMENT_REFCOUNTING(DownloadItem);
};

// Brings a waiting download one answer: the path of the first Continue, or a release when the last
// reference goes without one.
class BeforeDownloadCallback : public CefBeforeDownloadCallback {
public:
    BeforeDownloadCallback(std::weak_ptr<DownloadTracker> tracker, uint32_t id) : tracker_(std::move(tracker)), id_(id) {}
    ~BeforeDownloadCallback() override {
        // The client may drop its last reference on another thread or while OnBeforeDownload still
        // runs, so the release is posted rather than done here.
        if(!answered_.exchange(true)) {
            later(tracker_, [id = id_](DownloadTracker& tracker) { tracker.releasePending(id); });
        }
    }

    // There is no dialog to show: the path is used as given.
    void Continue(const CefString& downloadPath, bool) override {
        // exchange returns the earlier value, so a second Continue finds true and does nothing,
        // even when two threads call at once. An empty path counts as an answer too;
        // continueDownload deals with it.
        if(!answered_.exchange(true)) {
            later(tracker_, [id = id_, path = std::filesystem::path(downloadPath.ToString())](DownloadTracker& tracker) {
                tracker.continueDownload(id, path);
            });
        }
    }

private:
    const std::weak_ptr<DownloadTracker> tracker_;
    const uint32_t id_;
    std::atomic<bool> answered_{false};

    IMPLEMENT_REFCOUNTING(BeforeDownloadCallback);
};

// Goes out with each update. It needs no answer, so dropping it unused changes nothing.
class DownloadItemCallback : public CefDownloadItemCallback {
public:
    DownloadItemCallback(std::weak_ptr<DownloadTracker> tracker, uint32_t id) : tracker_(std::move(tracker)), id_(id) {}

    // May come repeatedly or after the end: cancelDownload looks the id up again and ignores both
    // cases.
    void Cancel() override {
        later(tracker_, [id = id_](DownloadTracker& tracker) { tracker.cancelDownload(id); });
    }
    // Chromium's downloads cannot be paused through the protocol.
    void Pause() override {}
    void Resume() override {}

private:
    const std::weak_ptr<DownloadTracker> tracker_;
    const uint32_t id_;

    IMPLEMENT_REFCOUNTING(DownloadItemCallback);
};

}

DownloadTracker::DownloadTracker(std::filesystem::path folder, std::function<void(const std::string& guid)> cancelInChromium,
                                 std::function<void(std::function<void()> action)> afterChromiumsAnswer)
    : folder_(std::move(folder)), cancelInChromium_(std::move(cancelInChromium)),
      afterChromiumsAnswer_(std::move(afterChromiumsAnswer)) {}

DownloadTracker::~DownloadTracker() = default;

// Not part of the constructor, because weak_from_this() is empty until a shared_ptr owns the
// tracker, and a task posted with it would do nothing. Call it once, as each call starts a chain
// of sweeps of its own.
void DownloadTracker::watchFolder() {
    sweepLater_();
}

void DownloadTracker::sweepLater_() {
    afterDelay(weak_from_this(), FolderSweepMs, [](DownloadTracker& tracker) { tracker.sweepFolder_(); });
}

// A file without an entry may just be ahead of the event that announces it. The list is therefore
// only a suspicion, which endSweep_ checks again after Chromium has answered.
void DownloadTracker::sweepFolder_() {
    std::vector<std::string> unowned = unownedFiles_();
    if(unowned.empty()) {
        sweepLater_();
        return;
    }
    // The number settles the race between the answer and the time limit. Say this sweep is 5: an
    // answer in time raises sweeps_ to 6, so the timer, still holding 5, does nothing. If the
    // timer is first, it raises the number itself and the late answer is the one ignored.
    uint64_t sweep = ++sweeps_;
    std::weak_ptr<DownloadTracker> weak = weak_from_this();
    afterChromiumsAnswer_([weak, sweep, unowned]() {
        if(std::shared_ptr<DownloadTracker> tracker = weak.lock()) {
            tracker->endSweep_(sweep, unowned);
        }
    });
    // A process that never answers holds no sweep up for long: given up,
    // the sweep is stale, and its late answer starts nothing.
    afterDelay(weak, SweepAnswerWaitMs, [sweep](DownloadTracker& tracker) {
        if(tracker.sweeps_ == sweep) {
            ++tracker.sweeps_;
            tracker.sweepFolder_();
        }
    });
}

void DownloadTracker::endSweep_(uint64_t sweep, const std::vector<std::string>& unowned) {
    if(sweeps_ != sweep) {
        return;
    }
    ++sweeps_;
    int cancelled = 0;
    for(const std::string& guid : unowned) {
        // Looked up again, since a begin event may have given the file an entry in the meantime;
        // such a download goes on untouched.
        if(find_(guid) == downloads_.end()) {
            cancelInChromium_(guid);
            removeFiles_(guid);
            ++cancelled;
        }
    }
    if(cancelled > 0) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Cancelling " << cancelled << " download(s) that Chromium began unannounced");
    }
    sweepLater_();
}

std::vector<std::string> DownloadTracker::unownedFiles_() {
    std::vector<std::string> ret;
    std::error_code error;
    // With the error code, a folder that cannot be opened yields no entries instead of an
    // exception, and the sweep simply comes round again later.
    for(const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        std::string name = entry.path().filename().string();
        // The suffix has 11 characters: "ab12.crdownload" and "ab12" both give the guid "ab12",
        // which the last test below then lists once.
        std::string guid = name.ends_with(".crdownload") ? name.substr(0, name.size() - 11) : name;
        if(isGuid(guid) && find_(guid) == downloads_.end() && std::find(ret.begin(), ret.end(), guid) == ret.end()) {
            ret.push_back(guid);
        }
    }
    return ret;
}

// False leaves the paused answer to the caller. True means that the tracker has dealt with it: it
// stays paused until releaseHeld_ or giveUp_ resolves it, or has already been failed because
// announce_ refused it.
bool DownloadTracker::holdIfDownload(CefRefPtr<PageBrowser> browser, PageChannel page, const Json& paused) {
    if(!isDownloadAnswer(paused) || isAttemptOfRunning_(browser.get(), paused)) {
        return false;
    }
    uint32_t id = nextId_++;
    Download& download = downloads_[id];
    // What goes on once the handler continues it: the answer, made an attachment when it is none.
    download.held = {{"requestId", paused.value("requestId", "")}};
    // Lets onRequestFailed find the entry; it stays empty for requests that Network does not
    // report.
    download.networkId = paused.value("networkId", "");
    // Null headers mean that the answer is an attachment already. held then carries the requestId
    // alone, by which releaseHeld_ picks Fetch.continueRequest.
    if(Json headers = headersAsDownload(paused.value("responseHeaders", Json::array())); !headers.is_null()) {
        download.held["responseCode"] = paused.value("responseStatusCode", 200);
        download.held["responseHeaders"] = std::move(headers);
    }
    const Json& request = paused.at("request");
    download.url = request.value("url", "");
    download.suggestedName = downloadFileName(paused);
    download.browser = browser;
    download.heldIn = std::move(page);
    // Must stay the last use of the entry: announce_ can erase it, which leaves the reference
    // dangling.
    announce_(id, browser->client(), request.value("method", "GET"));
    return true;
}

void DownloadTracker::onDownloadWillBegin(CefRefPtr<PageBrowser> browser, CefRefPtr<CefClient> client, const Json& params) {
    std::string guid = params.value("guid", "");
    // A guid that has an entry was dealt with before, so a repeated report of the same begin
    // changes nothing.
    if(!isGuid(guid) || find_(guid) != downloads_.end()) {
        return;
    }
    // The client was already asked about this download when its answer was held. The guid joins
    // that entry, so the client is not asked a second time.
    auto held = letGo_(browser.get(), params.value("url", ""));
    if(held != downloads_.end()) {
        held->second.guid = guid;
        // The name Chromium gives it, which the reports carry from now on.
        held->second.suggestedName = params.value("suggestedFilename", held->second.suggestedName);
        // A cancel that came after the answer was let go had no guid to send until now.
        if(held->second.cancelRequested) {
            cancelInChromium_(guid);
        }
        return;
    }
    // No answer was held for this one, so Chromium can write its file while the client still
    // decides; checkShare_ limits how much.
    uint32_t id = nextId_++;
    Download& download = downloads_[id];
    download.guid = guid;
    download.url = params.value("url", "");
    download.suggestedName = params.value("suggestedFilename", "");
    download.browser = browser;
    // The protocol does not tell the method.
    announce_(id, client, "GET");
}

void DownloadTracker::onAnyDownloadWillBegin(const Json& params) {
    std::string guid = params.value("guid", "");
    if(!isGuid(guid) || find_(guid) != downloads_.end()) {
        return;
    }
    auto frame = frames_.find(params.value("frameId", ""));
    if(frame != frames_.end()) {
        // A copy, so that browser and client stay referenced even if frames_ changes while the
        // client's code runs.
        FrameOwner owner = frame->second;
        onDownloadWillBegin(owner.browser, owner.client, params);
        return;
    }
    // No known browser owns the frame, so there is no client to ask. The entry has no handler and
    // giveUp_ treats it like any refused download.
    uint32_t id = nextId_++;
    downloads_[id].guid = guid;
    giveUp_(id);
}

void DownloadTracker::onFrameAttached(CefRefPtr<PageBrowser> browser, CefRefPtr<CefClient> client, const Json& params) {
    frames_[params.value("frameId", "")] = {std::move(browser), std::move(client)};
}

void DownloadTracker::onFrameDetached(const Json& params) {
    // A frame swapped into another renderer lives on.
    if(params.value("reason", "") != "swap") {
        frames_.erase(params.value("frameId", ""));
    }
}

// The entry decides what an event does. An unknown guid is cancelled if it runs, a given-up entry
// waits here for its end, one not yet continued stores its numbers or ends, and a continued one is
// passed to advance_.
void DownloadTracker::onDownloadProgress(const Json& params) {
    std::string guid = params.value("guid", "");
    auto entry = find_(guid);
    if(entry == downloads_.end()) {
        // Nobody's: one that Chromium took up again after it ended here.
        if(isGuid(guid) && params.value("state", "") == "inProgress") {
            cancelInChromium_(guid);
        }
        return;
    }
    uint32_t id = entry->first;
    Download& download = entry->second;
    // Fields missing from the event keep their last known values.
    std::string state = params.value("state", download.state);
    int64_t receivedBytes = params.value("receivedBytes", download.receivedBytes);
    // Chromium starts a download that was cut off again from its first byte
    // when the server offers no way to resume it (five times over).
    if(download.handler && state == "inProgress" && receivedBytes < download.receivedBytes) {
        // Comes before the new numbers are stored, so the report keeps the old count: with 5000
        // bytes stored, an event with 0 is reported as interrupted at 5000.
        interrupt_(id);
        return;
    }
    download.state = state;
    download.receivedBytes = receivedBytes;
    download.totalBytes = params.value("totalBytes", download.totalBytes);
    if(!download.handler) {
        if(download.state != "inProgress") {
            // giveUp_ removed the files once already, but Chromium may have written again before
            // the cancel took effect.
            removeFiles_(download.guid);
            downloads_.erase(id);
        } else {
            // A cancel that came before Chromium could act on it (one given
            // up as it began) is lost: it is sent again while it runs.
            cancelInChromium_(download.guid);
        }
    } else if(download.continued) {
        advance_(id);
    } else if(download.state == "interrupted" || download.state == "canceled") {
        // Ended before the handler took it; one complete waits for it.
        end_(id, download.state == "interrupted" ? DownloadOutcome::Interrupted : DownloadOutcome::Canceled);
    }
}

void DownloadTracker::onRequestFailed(PageBrowser* browser, const std::string& networkId) {
    auto held = std::find_if(downloads_.begin(), downloads_.end(), [browser, &networkId](const auto& entry) {
        return entry.second.browser.get() == browser && !entry.second.held.is_null() && entry.second.networkId == networkId;
    });
    // An empty networkId must match nothing, since entries for requests unknown to Network store
    // an empty one as well. The handler is needed because interrupt_ reports to it.
    if(!networkId.empty() && held != downloads_.end() && held->second.handler) {
        interrupt_(held->first);
    }
}

void DownloadTracker::dropHeld(PageBrowser* browser) {
    // The ids are gathered first because interrupt_ can erase entries, which would break a loop
    // over the map itself.
    std::vector<uint32_t> ids;
    for(const auto& [id, download] : downloads_) {
        if(download.browser.get() == browser && !download.held.is_null() && download.handler) {
            ids.push_back(id);
        }
    }
    for(uint32_t id : ids) {
        interrupt_(id);
    }
}

void DownloadTracker::forgetBrowser(PageBrowser* browser) {
    // The set is keyed by pointer: a later browser at the same address must be able to log a
    // refusal of its own.
    refusalsLogged_.erase(browser);
    std::erase_if(frames_, [browser](const auto& frame) { return frame.second.browser.get() == browser; });
    std::vector<uint32_t> ids;
    for(const auto& [id, download] : downloads_) {
        // Given-up entries that still await Chromium's end have no browser any more, so they are
        // passed over and stay until that end arrives.
        if(download.browser.get() == browser) {
            ids.push_back(id);
        }
    }
    for(uint32_t id : ids) {
        Download& download = downloads_.at(id);
        // Downloads still waiting for a path go without a last report. The report has to precede
        // giveUp_, which clears the handler that report_ calls.
        if(download.handler && download.continued) {
            report_(id, download, DownloadOutcome::Canceled);
        }
        giveUp_(id);
    }
}

void DownloadTracker::continueDownload(uint32_t id, const std::filesystem::path& path) {
    auto entry = downloads_.find(id);
    // The task may arrive after the download was given up or ended; its path is then ignored.
    if(entry == downloads_.end() || !entry->second.handler || entry->second.continued) {
        return;
    }
    if(path.empty()) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Download " << id << " was continued without a path; cancelling it");
        giveUp_(id);
        return;
    }
    // Set before the answer is let go, because letGo_ matches only continued entries when the
    // begin event looks for its download.
    entry->second.continued = true;
    entry->second.target = path;
    // The answer of a closing page stays held and goes with the page.
    if(!entry->second.held.is_null() && entry->second.browser->isOpen()) {
        releaseHeld_(id);
    }
    // A download that completed while it waited is moved now, without waiting for another event;
    // one in progress gets a report at once.
    advance_(id);
}

void DownloadTracker::cancelDownload(uint32_t id) {
    auto entry = downloads_.find(id);
    if(entry == downloads_.end() || !entry->second.handler || entry->second.cancelRequested) {
        return;
    }
    // Nothing is reported here. The flag silences further progress reports, and the client hears
    // of the cancel when Chromium reports the end.
    entry->second.cancelRequested = true;
    // One that Chromium has not begun yet is cancelled once it has.
    if(!entry->second.guid.empty()) {
        cancelInChromium_(entry->second.guid);
    }
}

void DownloadTracker::releasePending(uint32_t id) {
    auto entry = downloads_.find(id);
    // The callback can outlive its download, so an entry that has gone or was given up is normal
    // here.
    if(entry != downloads_.end() && entry->second.handler && !entry->second.continued) {
        giveUp_(id);
    }
}

std::map<uint32_t, DownloadTracker::Download>::iterator DownloadTracker::find_(const std::string& guid) {
    // Entries that Chromium has not begun have an empty guid; without this check an empty guid
    // would match the first of them.
    if(guid.empty()) {
        return downloads_.end();
    }
    return std::find_if(downloads_.begin(), downloads_.end(), [&guid](const auto& entry) { return entry.second.guid == guid; });
}

// The state between releaseHeld_ and the begin event: continued, with its answer handed back, but
// still without a guid.
bool DownloadTracker::isLetGo_(const Download& download, PageBrowser* browser) {
    return download.browser.get() == browser && download.guid.empty() && download.continued && download.held.is_null();
}

// Fragments are ignored, so file.zip#a matches file.zip. When several entries fit, the lowest id
// wins, as the map is ordered by id.
std::map<uint32_t, DownloadTracker::Download>::iterator DownloadTracker::letGo_(PageBrowser* browser, const std::string& url) {
    return std::find_if(downloads_.begin(), downloads_.end(), [browser, &url](const auto& entry) {
        return isLetGo_(entry.second, browser) && addressWithoutFragment(entry.second.url) == addressWithoutFragment(url);
    });
}

bool DownloadTracker::isLettingGo(PageBrowser* browser) const {
    return std::any_of(downloads_.begin(), downloads_.end(), [browser](const auto& entry) { return isLetGo_(entry.second, browser); });
}

// Chromium may request a download again that it is already writing. That answer belongs to the
// running entry, so holdIfDownload lets it pass instead of announcing a second download.
bool DownloadTracker::isAttemptOfRunning_(PageBrowser* browser, const Json& paused) const {
    // Chromium's own requests are those that Network never reports.
    if(paused.contains("networkId")) {
        return false;
    }
    std::string url = paused.at("request").value("url", "");
    return std::any_of(downloads_.begin(), downloads_.end(), [browser, &url](const auto& entry) {
        const Download& download = entry.second;
        return download.browser.get() == browser && !download.guid.empty() && download.state == "inProgress" &&
               addressWithoutFragment(download.url) == url;
    });
}

// Leaves the entry either waiting, with its handler set, or given up and possibly erased. Callers
// must not use references to it afterwards.
void DownloadTracker::announce_(uint32_t id, CefRefPtr<CefClient> client, const std::string& method) {
    Download& download = downloads_.at(id);
    // The new entry has no handler yet and so does not count itself: with a limit of 10, the tenth
    // is still announced and the eleventh is refused without asking the client.
    if(waitingCount_(download.browser.get()) >= MaxWaitingDownloads) {
        // insert reports true only for a pointer not yet in the set, which keeps this to one
        // message per browser until forgetBrowser clears it.
        if(refusalsLogged_.insert(download.browser.get()).second) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Browser " << download.browser->GetIdentifier() << " has " << MaxWaitingDownloads
                                                             << " downloads waiting to be accepted; refusing more");
        }
        giveUp_(id);
        return;
    }
    CefRefPtr<CefDownloadHandler> handler = client ? client->GetDownloadHandler() : nullptr;
    if(!handler || !handler->CanDownload(download.browser, download.url, method)) {
        giveUp_(id);
        return;
    }
    // The handler marks the entry as accepted for waiting; the counts and the share check go by
    // it, and a null one means given up.
    download.handler = handler;
    if(isWrittenWhileWaiting_(download)) {
        watchShare_();
    }
    CefRefPtr<CefDownloadItem> item =
        new DownloadItem(id, DownloadOutcome::InProgress, 0, 0, download.url, download.suggestedName, "");
    std::string suggestedName = download.suggestedName;
    // If the client keeps no reference to the callback, its destructor posts releasePending and
    // the download is refused.
    handler->OnBeforeDownload(download.browser, item, suggestedName, new BeforeDownloadCallback(weak_from_this(), id));
}

int DownloadTracker::waitingCount_(PageBrowser* browser) const {
    return (int)std::count_if(downloads_.begin(), downloads_.end(), [browser](const auto& entry) {
        return entry.second.browser.get() == browser && entry.second.handler && !entry.second.continued;
    });
}

// A held answer has no guid and no file yet, so it takes no share of the disk while it waits.
bool DownloadTracker::isWrittenWhileWaiting_(const Download& download) {
    return !download.guid.empty() && download.handler && !download.continued;
}

void DownloadTracker::watchShare_() {
    if(shareWatched_) {
        return;
    }
    shareWatched_ = true;
    CefPostDelayedTask(TID_UI, [weak = weak_from_this()]() {
        if(std::shared_ptr<DownloadTracker> tracker = weak.lock()) {
            // Cleared before the check, which could not schedule its successor otherwise.
            tracker->shareWatched_ = false;
            tracker->checkShare_();
        }
    }, ShareCheckMs);
}

void DownloadTracker::checkShare_() {
    // What each browser's downloads hold now, and how much they grew since the last check.
    std::map<PageBrowser*, std::pair<int64_t, int64_t>> written;
    for(auto& [id, download] : downloads_) {
        if(!isWrittenWhileWaiting_(download)) {
            continue;
        }
        std::error_code error;
        // A running download is looked for under the .crdownload name first, a finished one then
        // under the bare guid.
        uintmax_t size = std::filesystem::file_size(folder_ / (download.guid + ".crdownload"), error);
        if(error) {
            size = std::filesystem::file_size(folder_ / download.guid, error);
        }
        // Progress events and the file can be out of step, so the larger number counts; a file
        // that cannot be read counts as 0.
        int64_t bytes = std::max(download.receivedBytes, error ? 0 : (int64_t)size);
        auto& [held, growth] = written[download.browser.get()];
        held += bytes;
        growth += std::max<int64_t>(bytes - download.checkedBytes, 0);
        download.checkedBytes = bytes;
    }
    for(const auto& [browser, bytes] : written) {
        const auto& [held, growth] = bytes;
        // Looks one interval ahead, assuming the same growth again but at least ShareMargin. With
        // a limit of 100 and a margin of 10, 70 held and 20 grown make 90 and may go on; 70 held
        // and 40 grown make 110 and are interrupted.
        if(held + std::max(growth, ShareMargin) <= MaxWaitingBytes) {
            continue;
        }
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "The downloads of browser " << browser->GetIdentifier() << " have taken "
                                              << (held >> 20) << " MiB while they wait, near their " << (MaxWaitingBytes >> 20)
                                              << " MiB; interrupting them");
        std::vector<uint32_t> ids;
        for(const auto& [id, download] : downloads_) {
            if(download.browser.get() == browser && isWrittenWhileWaiting_(download)) {
                ids.push_back(id);
            }
        }
        for(uint32_t id : ids) {
            interrupt_(id);
        }
    }
    // The checks stop once a round finds nothing written while waiting; announce_ starts them
    // again.
    if(!written.empty()) {
        watchShare_();
    }
}

// Hands the answer back to Chromium. Emptying held in the same step marks the entry as let go, so
// that the begin event can find it.
void DownloadTracker::releaseHeld_(uint32_t id) {
    Download& download = downloads_.at(id);
    std::weak_ptr<DownloadTracker> weak = weak_from_this();
    const char* method = download.held.contains("responseHeaders") ? "Fetch.continueResponse" : "Fetch.continueRequest";
    // The answer is gone when its frame has navigated away or its page was replaced.
    download.heldIn.send(method, std::exchange(download.held, nullptr), [weak, id](const Json&, const std::string& error) {
        std::shared_ptr<DownloadTracker> tracker = weak.lock();
        if(error.empty() || !tracker) {
            return;
        }
        auto entry = tracker->downloads_.find(id);
        // Once the guid is there the download has begun, and its progress events decide instead.
        // An entry without one still has its handler, as giveUp_ erases such entries outright.
        if(entry != tracker->downloads_.end() && entry->second.guid.empty()) {
            tracker->interrupt_(id);
        }
    });
}

// Turns the stored state into a report or an end. The entry must be continued and have its
// handler, and it may be gone afterwards.
void DownloadTracker::advance_(uint32_t id) {
    Download& download = downloads_.at(id);
    if(download.state == "inProgress") {
        if(!download.cancelRequested) {
            report_(id, download, DownloadOutcome::InProgress);
        }
    } else if(download.state == "completed" && !download.cancelRequested) {
        // The move happens before end_ is entered, because end_ deletes the source file. A
        // download completed despite a cancel takes the last branch: it is reported as cancelled
        // and its file is not moved.
        end_(id, moveInto_(download) ? DownloadOutcome::Complete : DownloadOutcome::Interrupted);
    } else {
        end_(id, download.state == "interrupted" ? DownloadOutcome::Interrupted : DownloadOutcome::Canceled);
    }
}

// The order matters: giveUp_ clears the handler that the report needs.
void DownloadTracker::interrupt_(uint32_t id) {
    report_(id, downloads_.at(id), DownloadOutcome::Interrupted);
    giveUp_(id);
}

void DownloadTracker::end_(uint32_t id, DownloadOutcome outcome) {
    // Leaves the map before the client is called, so no lookup finds a finished download while the
    // client's code runs. The local copy keeps the handler and browser referenced for the report.
    Download download = std::move(downloads_.at(id));
    downloads_.erase(id);
    cancelIfResumable_(download);
    removeFiles_(download.guid);
    report_(id, download, outcome);
}

// Drops a download without telling the client. Without a guid it is erased at once; still in
// progress, it stays without a handler until onDownloadProgress sees its end; otherwise it is
// erased here.
void DownloadTracker::giveUp_(uint32_t id) {
    Download& download = downloads_.at(id);
    download.handler = nullptr;
    if(download.guid.empty()) {
        // A held answer fails as aborted. One let go that Chromium has not
        // begun is forgotten: its browser or its answer has gone.
        if(!download.held.is_null()) {
            download.heldIn.send("Fetch.failRequest", {{"requestId", download.held.value("requestId", "")}, {"errorReason", "Aborted"}});
        }
        downloads_.erase(id);
        return;
    }
    // An entry that only awaits Chromium's end must not keep the browser alive.
    download.browser = nullptr;
    // Chromium can write on until it has the cancel: into a file no longer in the folder.
    removeFiles_(download.guid);
    if(download.state == "inProgress") {
        // The entry goes once Chromium confirms the end.
        cancelInChromium_(download.guid);
        return;
    }
    cancelIfResumable_(download);
    downloads_.erase(id);
}

void DownloadTracker::cancelIfResumable_(const Download& download) {
    // Chromium can take an interrupted download up again by itself.
    if(download.state == "interrupted") {
        cancelInChromium_(download.guid);
    }
}

bool DownloadTracker::moveInto_(const Download& download) {
    std::filesystem::path source = folder_ / download.guid;
    std::error_code error;
    std::filesystem::rename(source, download.target, error);
    if(!error) {
        return true;
    }
    // Another file system: copy, then the source goes with the others.
    std::error_code copyError;
    // Overwriting matches rename, which replaces an existing file as well.
    std::filesystem::copy_file(source, download.target, std::filesystem::copy_options::overwrite_existing, copyError);
    if(!copyError) {
        return true;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Moving a download to " << download.target.string() << " failed: " << copyError.message());
    std::error_code ignored;
    // Clears away a partial copy. The test leaves a target that is a directory or a device in
    // place.
    if(std::filesystem::is_regular_file(download.target, ignored)) {
        std::filesystem::remove(download.target, ignored);
    }
    return false;
}

// Tries both names, so callers need not know whether writing had finished; a missing file is no
// error. The guid must not be empty, as the first path would then be the folder.
void DownloadTracker::removeFiles_(const std::string& guid) {
    std::error_code ignored;
    std::filesystem::remove(folder_ / guid, ignored);
    std::filesystem::remove(folder_ / (guid + ".crdownload"), ignored);
}

void DownloadTracker::report_(uint32_t id, const Download& download, DownloadOutcome outcome) {
    CefRefPtr<CefDownloadItem> item = new DownloadItem(id, outcome, download.receivedBytes, download.totalBytes,
                                                       download.url, download.suggestedName, download.target.string());
    // Local references keep handler and browser alive through the call, even if the client's code
    // leads to the entry being dropped.
    CefRefPtr<CefDownloadHandler> handler = download.handler;
    CefRefPtr<CefBrowser> browser = download.browser;
    handler->OnDownloadUpdated(browser, item, new DownloadItemCallback(weak_from_this(), id));
}

}
