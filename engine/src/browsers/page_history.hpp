#pragma once

// Whether one page can go back and forward. Chromium tells it only with the
// whole history (Page.getNavigationHistory: every entry's address, up to 50
// of up to 2 MB each), so it is asked only when the answer can have changed:
// after a new document in any frame and the stop of loading that follows it
// (frames of other sites load unseen), and after a same-document navigation
// but one through the history API while the page can go back and not
// forward (a push or a replace leaves that as it is). One question at a
// time, and the next no sooner than 250 ms, or four times as long as the last
// one took (at most 2 s), after its answer; the user's Back and Forward ask at once. The
// answers are read with the addresses and titles longer than 4 KiB emptied.
// Once the page is no longer its browser's, nothing is asked and nothing
// waits. Used on the UI thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"

namespace engine {

class PageHistory : public std::enable_shared_from_this<PageHistory> {
public:
    // Asks through the channel of its page.
    explicit PageHistory(PageChannel page) : page_(std::move(page)) {}

    // As last answered.
    bool canGoBack() const { return canGoBack_; }
    bool canGoForward() const { return canGoForward_; }

    // A frame has a new document.
    void newDocument();
    // A frame navigated within its document (Page.navigatedWithinDocument's navigationType).
    void navigatedWithinDocument(const std::string& navigationType);
    // The page stopped loading.
    void loadingStopped();
    // The page is no longer its browser's: nothing is asked any more, and
    // what waits for an answer runs now.
    void pageGone();
    // Whether a question is due or asked: the flags may change.
    bool isAsking() const { return !gone_ && (due_ || asking_); }
    // Runs then at once when no question is due or asked, or else once the
    // next answer has come (another may be due by then: a page whose frames
    // keep navigating is never done asking).
    void whenAnswered(std::function<void()> then);
    // The entry offset steps from the current one (Back -1, Forward 1), when
    // there is one: then gets its id and the address Chromium loads.
    void goToOffset(int offset, std::function<void(int entryId, const std::string& url)> then);

private:
    void mayHaveChanged_();
    void runWaiting_();
    void askIfDue_();
    void onAnswer_(const Json& result, const std::string& error, std::chrono::steady_clock::time_point asked);
    // Asks for the history; the answer goes to onAnswer.
    void ask_(std::function<void(const Json& result, const std::string& error)> onAnswer);

    const PageChannel page_;
    bool canGoBack_ = false;
    bool canGoForward_ = false;
    bool newDocumentLoading_ = false;
    bool due_ = false;
    bool asking_ = false;
    bool waking_ = false;
    bool gone_ = false;
    std::chrono::steady_clock::time_point nextAsk_;
    std::vector<std::function<void()>> waiting_;
};

}
