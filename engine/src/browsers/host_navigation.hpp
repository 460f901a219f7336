#pragma once

// The navigations that the host asks of a page (an address, a reload, Back
// or Forward), owed to its user until they end, whichever way. A navigation
// asked is owed beside the one before until Chromium takes it on: then it
// replaces that one. Chromium takes one on when it begins it (its main
// frame starts navigating, before the command's reply) or replies that it
// has; it refuses one with an error reply at once, and then whatever was
// owed before stays owed: a second Reload of a page whose first Reload
// waits on its looping renderer is refused (measured). A navigation taken
// on ends when a document commits, the page moves within itself, the
// request fails, it loads nothing (an external protocol's address,
// javascript:, a download, an answer without content), Stop, a crash, or
// with the page. Chromium's main frame stops loading only once none of its
// navigations is pending (measured), and so tells every end that has no
// event of its own; a stop already on its way when the navigation was
// taken on comes before its start, which tells the two apart. One debt is
// held while anything is owed, from the first navigation asked. UI thread only.

#include <deque>

#include "browsers/renderer_watch.hpp"

namespace engine {

class HostNavigation {
public:
    // A navigation asked from now on, owed with debt unless something is
    // owed already: its number, by which the reply to its command is told.
    int begin(RendererWatch::Debt debt);
    // Chromium has begun a navigation of the page's main frame.
    void mainFrameStartedNavigating();
    // The page's main frame has stopped loading.
    void mainFrameStoppedLoading();
    // The reply to the command of the navigation numbered says that Chromium
    // has taken it on.
    void takenOnByReply(int number);
    // The reply to the command of the navigation numbered says that it has
    // ended (refused, or loads nothing); whatever else is owed stays owed.
    void endedByReply(int number);
    // Whatever is owed has ended: a document committed, Stop, a crash.
    void end();
    bool isOwed() const { return debt_ != nullptr; }

private:
    // The navigation numbered is taken on, in place of the one before.
    void takeOn_(int number);
    // Nothing owed any more pays the debt.
    void settle_();

    RendererWatch::Debt debt_;
    int lastNumber_ = 0;
    // The navigations asked, neither taken on nor refused yet, oldest first.
    std::deque<int> asked_;
    // The navigation taken on and not ended (0: none), and whether Chromium
    // has begun it, or a navigation after it.
    int takenOn_ = 0;
    bool started_ = false;
};

}
