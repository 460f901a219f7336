/*
 * Turns window events into lines of text that a test can search. Callbacks write to one log in
 * call order, and queries are answered from public fields the test fills in beforehand. A test
 * therefore sets the fields, acts on a window, and then reads the log and the popups map.
 */
#pragma once

// Stands in for the server above the windows in the window tests.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download_manager.hpp"
#include "window.hpp"

// Records every report ("image 1", "cleanup 1", "popup? 1", ...) and grants a
// popup request by calling its accept function with each handle queued in
// popupHandles, emptying the queue.
class RecordingWindowHandler : public WindowEventHandler {
public:
    void onWindowClose(uint64_t window) override { record("close", window); }
    void onWindowCleanupComplete(uint64_t window) override { record("cleanup", window); }
    void onWindowViewImageChanged(uint64_t window) override { record("image", window); }
    void onWindowTitleChanged(uint64_t window) override { record("title", window); }
    void onWindowCursorChanged(uint64_t window, int cursor) override { record("cursor", window, std::to_string(cursor)); }
    // A question mark in the entry sets a query apart from a report: "quality? 1" is this
    // question, "quality 1 50" a change to 50. Answers nullopt until a test sets quality.
    std::optional<QualitySelector> onWindowQualitySelectorQuery(uint64_t window) override {
        record("quality?", window);
        return quality;
    }
    void onWindowQualityChanged(uint64_t window, int quality) override { record("quality", window, std::to_string(quality)); }
    bool onWindowNeedsClipboardButtonQuery(uint64_t window) override {
        record("clipboard?", window);
        return clipboardButton;
    }
    void onWindowClipboardButtonPressed(uint64_t window) override { record("clipboard", window); }
    void onWindowDownloadCompleted(uint64_t window, std::shared_ptr<CompletedDownload> file) override {
        record("download", window, file->name());
    }
    bool onWindowFileUploadRequested(uint64_t window) override {
        record("upload?", window);
        return false;
    }
    void onWindowCreatePopupRequest(uint64_t window, PopupAccept accept) override {
        record("popup?", window);
        lastAccept = accept;
        std::vector<uint64_t> handles;
        // Emptying the queue before the first accept call means a popup request made from within
        // accept finds no handles left and cannot change the vector being looped over.
        handles.swap(popupHandles);
        for(uint64_t handle : handles) {
            popups[handle] = accept(handle);
        }
    }

    // Compares whole entries, so "cursor 1" does not count "cursor 1 5".
    size_t count(const std::string& entry) const { return std::count(log.begin(), log.end(), entry); }
    bool logged(const std::string& entry) const { return count(entry) > 0; }
    std::string describe() const {
        std::string text;
        for(const std::string& entry : log) {
            text += entry + "; ";
        }
        return text;
    }

    std::optional<QualitySelector> quality;
    bool clipboardButton = false;
    std::vector<uint64_t> popupHandles;
    // What accept returned, by handle. Granting a handle again replaces its earlier entry.
    std::map<uint64_t, std::shared_ptr<Window>> popups;
    // The accept function of the latest popup request, kept after the request.
    PopupAccept lastAccept;
    std::vector<std::string> log;

private:
    // An empty detail adds no trailing space: record("cursor", 3, "2") logs "cursor 3 2",
    // record("close", 3) logs "close 3".
    void record(const std::string& what, uint64_t window, const std::string& detail = "") {
        log.push_back(what + " " + std::to_string(window) + (detail.empty() ? "" : " " + detail));
    }
};
