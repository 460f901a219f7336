#include "browsers/page_history.hpp"

#include <algorithm>
#include <utility>

#include "cef_task.hpp"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds ShortestGap{250};
// The next question waits this many times as long as the last one took, but
// no longer than LongestGap: a slow answer on a busy machine must not leave
// the buttons wrong for long.
constexpr int GapPerAnswerTime = 4;
constexpr std::chrono::milliseconds LongestGap{2000};
// Longer addresses and titles are emptied in the answers.
constexpr size_t LongestKeptString = 4096;

// The blank page that every new browser starts with is not part of its history.
int firstHistoryEntry(const Json& entries) {
    return entries.size() > 1 && entries[0].value("url", "") == "about:blank" ? 1 : 0;
}

}

void PageHistory::newDocument() {
    newDocumentLoading_ = true;
    mayHaveChanged_();
}

void PageHistory::navigatedWithinDocument(const std::string& navigationType) {
    // A traversal comes as "fragment", a push or a replace as "historyApi".
    if(navigationType == "historyApi" && canGoBack_ && !canGoForward_ && !due_ && !asking_) {
        return;
    }
    mayHaveChanged_();
}

void PageHistory::loadingStopped() {
    // Same-document navigations start and stop loading too.
    if(std::exchange(newDocumentLoading_, false)) {
        mayHaveChanged_();
    }
}

void PageHistory::mayHaveChanged_() {
    due_ = true;
    askIfDue_();
}

void PageHistory::whenAnswered(std::function<void()> then) {
    if(isAsking()) {
        waiting_.push_back(std::move(then));
    } else {
        then();
    }
}

void PageHistory::pageGone() {
    gone_ = true;
    runWaiting_();
}

void PageHistory::runWaiting_() {
    for(std::function<void()>& then : std::exchange(waiting_, {})) {
        then();
    }
}

void PageHistory::askIfDue_() {
    if(!due_ || asking_ || waking_ || gone_) {
        return;
    }
    Clock::time_point now = Clock::now();
    if(now < nextAsk_) {
        waking_ = true;
        std::weak_ptr<PageHistory> weak = weak_from_this();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextAsk_ - now) + std::chrono::milliseconds(1);
        CefPostDelayedTask(TID_UI, [weak]() {
            if(std::shared_ptr<PageHistory> self = weak.lock()) {
                self->waking_ = false;
                self->askIfDue_();
            }
        }, wait.count());
        return;
    }
    due_ = false;
    asking_ = true;
    ask_([this, now](const Json& result, const std::string& error) { onAnswer_(result, error, now); });
}

void PageHistory::onAnswer_(const Json& result, const std::string& error, Clock::time_point asked) {
    asking_ = false;
    if(error.empty()) {
        int index = result.value("currentIndex", 0);
        const Json& entries = result.at("entries");
        canGoBack_ = index > firstHistoryEntry(entries);
        canGoForward_ = index + 1 < (int)entries.size();
    }
    Clock::time_point now = Clock::now();
    nextAsk_ = now + std::clamp<Clock::duration>(GapPerAnswerTime * (now - asked), ShortestGap, LongestGap);
    askIfDue_();
    runWaiting_();
}

void PageHistory::goToOffset(int offset, std::function<void(int entryId, const std::string& url)> then) {
    ask_([offset, then = std::move(then)](const Json& result, const std::string& error) {
        if(!error.empty()) {
            return;
        }
        const Json& entries = result.at("entries");
        int index = result.value("currentIndex", 0) + offset;
        if(index >= firstHistoryEntry(entries) && index < (int)entries.size()) {
            then(entries[(size_t)index].value("id", 0), entries[(size_t)index].value("url", ""));
        }
    });
}

void PageHistory::ask_(std::function<void(const Json& result, const std::string& error)> onAnswer) {
    std::weak_ptr<PageHistory> weak = weak_from_this();
    page_.send("Page.getNavigationHistory", Json::object(), [weak, onAnswer = std::move(onAnswer)](const Json& result, const std::string& error) {
        if(weak.lock()) {
            onAnswer(result, error);
        }
    }, LongestKeptString);
}

}
