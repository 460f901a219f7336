#pragma once

// The downloads of one window: held until the user accepts them (or the
// engine drops them: their page went), written into a temporary folder of
// the window's own, reported by count and progress, and handed on as
// completed files that are deleted when nobody needs them. A running
// download is interrupted, and its file deleted, once the temporary
// folder's file system has less free space than the reserve
// ($WANDELCROFT_DOWNLOAD_RESERVE_MIB, 0 to 1048576 MiB; 1024 by default), so
// that one download cannot take the disk from the others; it then shows as
// interrupted for 10 seconds.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cef_client.hpp"
#include "cef_download.hpp"

class TempDir;
class Timeout;

// A finished download. Its file is deleted with the last reference; the
// folder goes with the last file and the manager.
class CompletedDownload : public std::enable_shared_from_this<CompletedDownload> {
public:
    CompletedDownload(std::shared_ptr<TempDir> tempDir, std::filesystem::path path, std::string name);
    ~CompletedDownload();
    CompletedDownload(const CompletedDownload&) = delete;
    CompletedDownload& operator=(const CompletedDownload&) = delete;

    // The file name that the engine gave the finished download.
    std::string name() const;
    std::filesystem::path path() const;

private:
    std::shared_ptr<TempDir> tempDir_;
    std::filesystem::path path_;
    std::string name_;
};

// Implemented by the window; every notice arrives as a posted task.
class DownloadManagerEventHandler {
public:
    virtual ~DownloadManagerEventHandler() = default;

    virtual void onPendingDownloadCountChanged(int count) = 0;
    // The progress (0 to 100, or -1 for one just interrupted) of every
    // running download in the order of announcement; empty when none runs.
    virtual void onDownloadProgressChanged(std::vector<int> progress) = 0;
    virtual void onDownloadCompleted(std::shared_ptr<CompletedDownload> file) = 0;
};

// Used on the UI thread only. Made through std::make_shared.
class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
public:
    explicit DownloadManager(std::weak_ptr<DownloadManagerEventHandler> eventHandler);
    // Cancels the running downloads and deletes their files; pending ones are
    // dropped unstarted.
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // A handler that keeps this manager alive for the engine.
    CefRefPtr<CefDownloadHandler> createCefDownloadHandler();

    // Starts the oldest pending download; nothing when none is pending.
    void acceptPendingDownload();

private:
    struct DownloadInfo {
        int fileIdx;
        std::string name;
        CefRefPtr<CefBeforeDownloadCallback> startCallback;
        CefRefPtr<CefDownloadItemCallback> cancelCallback;
        int progress;
        // Shown as interrupted until it goes.
        std::shared_ptr<Timeout> interrupted;
    };

    friend class DownloadHandler;

    void onBeforeDownload_(CefRefPtr<CefDownloadItem> downloadItem, const CefString& suggestedName, CefRefPtr<CefBeforeDownloadCallback> callback);
    void onDownloadUpdated_(CefRefPtr<CefDownloadItem> downloadItem, CefRefPtr<CefDownloadItemCallback> callback);

    // Cancels the running download for lack of free space and shows it
    // interrupted for a while.
    void interrupt_(uint32_t id, uintmax_t freeBytes);
    void forgetInterrupted_(uint32_t id);

    std::filesystem::path getFilePath(int fileIdx);
    void deleteFile_(int fileIdx);
    void sendPendingDownloadCountChanged_();
    void sendProgressChanged_();

    std::weak_ptr<DownloadManagerEventHandler> eventHandler_;
    const uintmax_t reserveBytes_;
    std::shared_ptr<TempDir> tempDir_;
    int nextFileIdx_;
    std::map<uint32_t, DownloadInfo> infos_;
    std::deque<uint32_t> pending_;
};
