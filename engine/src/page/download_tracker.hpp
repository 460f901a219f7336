#pragma once

// The downloads of every browser. Chromium writes each one into a private
// folder under its guid; the client's download handler decides whether it
// goes on and where to. A download continued with a path is moved there once
// complete, so that nothing appears at the path before; one whose callback is
// released without that, or that nobody handles, is cancelled and its file
// removed; one that Chromium starts again after its server cut it off is
// interrupted, its new attempts cancelled. Used on the UI thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cef_client.hpp"
#include "chromium/devtools_client.hpp"

namespace engine {

// What a report to the download handler says of a download.
enum class DownloadOutcome { InProgress, Complete, Canceled, Interrupted };

class DownloadTracker : public std::enable_shared_from_this<DownloadTracker> {
public:
    explicit DownloadTracker(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Where Chromium writes the downloads' files.
    const std::filesystem::path& folder() const { return folder_; }

    // A page of the browser starts a download (Page.downloadWillBegin).
    void onDownloadWillBegin(CefRefPtr<CefBrowser> browser, CefRefPtr<CefClient> client, const Json& params);
    // Chromium announces any download (Browser.downloadWillBegin), after the
    // page's announcement. Only this one comes for a frame in another
    // renderer (a cross-site frame): it goes to the browser the frame is in,
    // and a download of no browser of ours is cancelled.
    void onAnyDownloadWillBegin(const Json& params);
    // Page.frameAttached and Page.frameDetached of the browser's page.
    void onFrameAttached(CefRefPtr<CefBrowser> browser, CefRefPtr<CefClient> client, const Json& params);
    void onFrameDetached(const Json& params);
    // Chromium's progress of any download (Browser.downloadProgress); it
    // still comes once the browser has gone.
    void onDownloadProgress(const Json& params);
    // The browser has gone: its downloads are cancelled, and those the
    // handler knows about reported so.
    void forgetBrowser(CefBrowser* browser);

    // The handler's answers, through the callbacks.
    void continueDownload(uint32_t id, const std::filesystem::path& path);
    void cancelDownload(uint32_t id);
    void releasePending(uint32_t id);

private:
    struct Download {
        std::string guid;
        std::string url;
        std::string suggestedName;
        CefRefPtr<CefBrowser> browser;
        // Null once the download is given up: it only waits for Chromium to end it.
        CefRefPtr<CefDownloadHandler> handler;
        std::filesystem::path target;
        bool continued = false;
        bool cancelRequested = false;
        // Cut off before its end: Chromium's attempts to get it again are cancelled.
        bool interrupted = false;
        // Chromium's state: "inProgress", "completed", "canceled" or "interrupted".
        std::string state = "inProgress";
        int64_t receivedBytes = 0;
        int64_t totalBytes = 0;
    };

    std::map<uint32_t, Download>::iterator find_(const std::string& guid);
    void advance_(uint32_t id);
    void interrupt_(uint32_t id);
    void end_(uint32_t id, DownloadOutcome outcome);
    void giveUp_(uint32_t id);
    bool moveInto_(const Download& download);
    void removeFiles_(const Download& download);
    void report_(uint32_t id, const Download& download, DownloadOutcome outcome);
    void cancelInChromium_(const std::string& guid);

    const std::filesystem::path folder_;
    uint32_t nextId_ = 1;
    std::map<uint32_t, Download> downloads_;
    // The sub-frames of every browser, by frame id.
    struct FrameOwner {
        CefRefPtr<CefBrowser> browser;
        CefRefPtr<CefClient> client;
    };
    std::map<std::string, FrameOwner> frames_;
};

}
