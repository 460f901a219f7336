/*
 * Takes each download from the engine's announcement to a finished file or its removal.
 * DownloadHandler passes the engine's calls to the manager, which keeps an entry per engine id in
 * infos_ and, until acceptance, the id in pending_ too. An entry's state lies in its pointers:
 * startCallback is set while it is pending, interrupted once it was stopped for lack of space, and
 * neither while it runs. The window learns of changes through posted tasks, and a completed file
 * leaves the manager as a CompletedDownload that owns it.
 */
#include "download_manager.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "common.hpp"
#include "platform.hpp"
#include "temp_dir.hpp"
#include "timeout.hpp"

namespace {

// A download without a known total size shows as half done.
constexpr int UnknownProgress = 50;
constexpr int InterruptedProgress = -1;
constexpr int64_t InterruptedShownMs = 10000;

constexpr const char* ReserveVariable = "WANDELCROFT_DOWNLOAD_RESERVE_MIB";
constexpr uintmax_t DefaultReserveMiB = 1024;
constexpr uintmax_t MaxReserveMiB = 1 << 20;

// The free space that downloads leave on the temporary folder's file system.
uintmax_t reserveBytes() {
    std::optional<std::string> text = platform::getEnvironmentVariable(ReserveVariable);
    uintmax_t mib = DefaultReserveMiB;
    if(text) {
        const char* end = text->data() + text->size();
        auto [rest, error] = std::from_chars(text->data(), end, mib);
        // The check on rest refuses trailing characters: "12x" parses as 12 but stops before the
        // end, so mib must be set back to the default. The upper limit also keeps the shift below
        // from overflowing, as 2^20 MiB is 2^40 bytes.
        if(error != std::errc() || rest != end || text->empty() || mib > MaxReserveMiB) {
            WARNING_LOG("Ignoring $", ReserveVariable, "=", *text, " (not 0 to ", MaxReserveMiB, "); keeping ", DefaultReserveMiB, " MiB free");
            mib = DefaultReserveMiB;
        }
    }
    return mib << 20;
}

void deleteDownloadFile(const std::filesystem::path& path) {
    if(!platform::deleteFile(path)) {
        WARNING_LOG("Deleting file ", path, " failed");
    }
}

}

// The engine's view of one window's downloads; keeps the manager alive.
class DownloadHandler : public CefDownloadHandler {
public:
    explicit DownloadHandler(std::shared_ptr<DownloadManager> downloadManager)
        : downloadManager_(std::move(downloadManager))
    {}

    void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> downloadItem, const CefString& suggestedName, CefRefPtr<CefBeforeDownloadCallback> callback) override {
        downloadManager_->onBeforeDownload_(std::move(downloadItem), suggestedName, std::move(callback));
    }

    void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> downloadItem, CefRefPtr<CefDownloadItemCallback> callback) override {
        downloadManager_->onDownloadUpdated_(std::move(downloadItem), std::move(callback));
    }

private:
    std::shared_ptr<DownloadManager> downloadManager_;

    IMPLEMENT_REFCOUNTING(DownloadHandler);
};

CompletedDownload::CompletedDownload(std::shared_ptr<TempDir> tempDir, std::filesystem::path path, std::string name)
    : tempDir_(std::move(tempDir)),
      path_(std::move(path)),
      name_(std::move(name))
{}

CompletedDownload::~CompletedDownload() {
    // The file has to go before the reference to its folder does; members are released only after
    // this body has run.
    deleteDownloadFile(path_);
}

std::string CompletedDownload::name() const {
    return name_;
}

std::filesystem::path CompletedDownload::path() const {
    return path_;
}

DownloadManager::DownloadManager(std::weak_ptr<DownloadManagerEventHandler> eventHandler)
    : eventHandler_(std::move(eventHandler)),
      reserveBytes_(reserveBytes()),
      nextFileIdx_(1)
{}

DownloadManager::~DownloadManager() {
    for(auto& [id, info] : infos_) {
        // A pending download was never given a path to write to, and an interrupted one has
        // already been cancelled and its file deleted.
        if(info.startCallback || info.interrupted) {
            continue;
        }
        if(info.cancelCallback) {
            info.cancelCallback->Cancel();
        }
        deleteFile_(info.fileIdx);
    }
}

CefRefPtr<CefDownloadHandler> DownloadManager::createCefDownloadHandler() {
    // The handler holds a strong reference, so the destructor cannot run while the engine still
    // keeps the handler. shared_from_this needs a manager that is already owned by a shared_ptr.
    return new DownloadHandler(shared_from_this());
}

void DownloadManager::acceptPendingDownload() {
    if(pending_.empty()) {
        return;
    }
    uint32_t id = pending_.front();
    pending_.pop_front();
    sendPendingDownloadCountChanged_();

    REQUIRE(infos_.count(id));
    DownloadInfo& info = infos_[id];
    std::filesystem::path path = getFilePath(info.fileIdx);
    REQUIRE(info.startCallback);
    info.startCallback->Continue(CefString(path.string()), false);
    // Clearing the callback turns the entry from pending to running. It must happen before the
    // progress is sent, because sendProgressChanged_ leaves out entries that still have one.
    info.startCallback = nullptr;
    sendProgressChanged_();
}

void DownloadManager::onBeforeDownload_(CefRefPtr<CefDownloadItem> downloadItem, const CefString& suggestedName, CefRefPtr<CefBeforeDownloadCallback> callback) {
    REQUIRE_UI_THREAD();
    REQUIRE(downloadItem->IsValid());
    uint32_t id = downloadItem->GetId();
    REQUIRE(!infos_.count(id));
    // The file index is the manager's own running number, so it gives both a unique file name and
    // the order of announcement, whatever ids the engine uses.
    infos_[id] = DownloadInfo{nextFileIdx_++, suggestedName.ToString(), std::move(callback), nullptr, 0, nullptr};
    pending_.push_back(id);
    sendPendingDownloadCountChanged_();
}

void DownloadManager::onDownloadUpdated_(CefRefPtr<CefDownloadItem> downloadItem, CefRefPtr<CefDownloadItemCallback> callback) {
    REQUIRE_UI_THREAD();
    REQUIRE(downloadItem->IsValid());
    auto it = infos_.find(downloadItem->GetId());
    // Updates that still arrive after an interruption are dropped here; otherwise they could
    // overwrite the interrupted mark or remove the entry before its time is up.
    if(it == infos_.end() || it->second.interrupted) {
        return;
    }
    if(it->second.startCallback) {
        // The engine dropped it before the user accepted it (its page went, say).
        if(!downloadItem->IsInProgress() && !downloadItem->IsComplete()) {
            // The find cannot fail: an id is in pending_ exactly as long as its entry has a
            // startCallback. Code that changes one must change the other, since erasing the end
            // iterator is undefined.
            pending_.erase(std::find(pending_.begin(), pending_.end(), it->first));
            infos_.erase(it);
            sendPendingDownloadCountChanged_();
        }
        return;
    }
    DownloadInfo& info = it->second;
    // The newest callback is kept so that the destructor and interrupt_ can cancel the download
    // between updates.
    info.cancelCallback = std::move(callback);
    if(downloadItem->IsComplete()) {
        // The engine's name for the finished file; it can differ from the one
        // it suggested first, when it learns the file's name only as it writes it.
        std::string name = downloadItem->GetSuggestedFileName().ToString();
        auto file = std::make_shared<CompletedDownload>(tempDir_, getFilePath(info.fileIdx), name.empty() ? std::move(info.name) : name);
        infos_.erase(it);
        postTask(eventHandler_, &DownloadManagerEventHandler::onDownloadCompleted, file);
    } else if(downloadItem->IsInProgress()) {
        int percent = downloadItem->GetPercentComplete();
        // The engine reports -1 for an unknown size. Left alone it would be clamped to 0 and look
        // like a download that has not moved.
        if(percent == -1) {
            percent = UnknownProgress;
        }
        info.progress = std::clamp(percent, 0, 100);
        std::optional<uintmax_t> freeBytes = platform::freeSpace(getFilePath(info.fileIdx).parent_path());
        // When the free space cannot be determined the download goes on. The comparison is strict,
        // so a reserve of 0 never interrupts anything.
        if(freeBytes && *freeBytes < reserveBytes_) {
            interrupt_(it->first, *freeBytes);
        }
    } else {
        // Neither complete nor in progress means that the download was cancelled or failed, so its
        // partial file and entry are removed.
        if(info.cancelCallback) {
            info.cancelCallback->Cancel();
        }
        deleteFile_(info.fileIdx);
        infos_.erase(it);
    }
    sendProgressChanged_();
}

void DownloadManager::interrupt_(uint32_t id, uintmax_t freeBytes) {
    DownloadInfo& info = infos_[id];
    WARNING_LOG("Interrupting the download of ", info.name, ": the temporary folder's disk has ", freeBytes >> 20,
                " MiB free, less than the ", reserveBytes_ >> 20, " MiB kept free");
    if(info.cancelCallback) {
        info.cancelCallback->Cancel();
        info.cancelCallback = nullptr;
    }
    deleteFile_(info.fileIdx);
    info.progress = InterruptedProgress;
    // The entry stays in infos_ with progress -1 so that the window can show it; the timeout then
    // removes it.
    info.interrupted = std::make_shared<Timeout>(InterruptedShownMs);
    // The manager owns the timeout through infos_, so a strong reference in the callback would
    // form a cycle and keep the manager alive until the timeout ended.
    std::weak_ptr<DownloadManager> weak = weak_from_this();
    info.interrupted->set([weak, id]() {
        if(std::shared_ptr<DownloadManager> self = weak.lock()) {
            self->forgetInterrupted_(id);
        }
    });
}

void DownloadManager::forgetInterrupted_(uint32_t id) {
    infos_.erase(id);
    sendProgressChanged_();
}

std::filesystem::path DownloadManager::getFilePath(int fileIdx) {
    // The folder is made when a path is first needed, and all later files of this manager share
    // it.
    if(!tempDir_) {
        tempDir_ = std::make_shared<TempDir>();
    }
    return tempDir_->path() / ("file_" + toString(fileIdx) + ".bin");
}

void DownloadManager::deleteFile_(int fileIdx) {
    deleteDownloadFile(getFilePath(fileIdx));
}

void DownloadManager::sendPendingDownloadCountChanged_() {
    postTask(eventHandler_, &DownloadManagerEventHandler::onPendingDownloadCountChanged, (int)pending_.size());
}

void DownloadManager::sendProgressChanged_() {
    // The map is ordered by engine id; the list goes by order of announcement.
    std::vector<std::pair<int, int>> running;
    for(const auto& [id, info] : infos_) {
        if(!info.startCallback) {
            running.emplace_back(info.fileIdx, info.progress);
        }
    }
    // File indices are unique, so the progress never decides the order. If id 9 was announced
    // first and stands at 40, and id 5 second at 70, the map yields 70, 40 but the list sent is
    // 40, 70.
    std::sort(running.begin(), running.end());
    std::vector<int> progress;
    for(const auto& [fileIdx, value] : running) {
        progress.push_back(value);
    }
    postTask(eventHandler_, &DownloadManagerEventHandler::onDownloadProgressChanged, progress);
}
