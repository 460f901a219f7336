#pragma once

// The navigation that the host started last in a page (an address, a reload,
// Back or Forward), owed to its user until it ends, whichever way: a
// document commits, the page moves within itself, the request fails, it
// loads nothing (an external protocol's address, javascript:, a download,
// an answer without content), Chromium refuses it, another navigation
// replaces it, Stop, a crash, or the page goes with it. Chromium's main frame
// stops loading only once none of its navigations is pending (measured), and
// so tells every end that has no event of its own; a stop already on its way
// when the navigation was asked for comes before the navigation's start,
// which tells the two apart. UI thread only.

#include "browsers/renderer_watch.hpp"

namespace engine {

class HostNavigation {
public:
    // A navigation owed from now on, in place of the one before: its number,
    // by which the reply to its command ends it.
    int begin(RendererWatch::Debt debt);
    // Chromium has begun a navigation of the page's main frame.
    void mainFrameStartedNavigating();
    // The page's main frame has stopped loading.
    void mainFrameStoppedLoading();
    // The reply to the command of the navigation numbered says that it has
    // ended (refused, or loads nothing); a later navigation stays owed.
    void endedByReply(int number);
    // Whatever navigation is owed has ended: a document committed, Stop, a crash.
    void end();
    bool isOwed() const { return debt_ != nullptr; }

private:
    RendererWatch::Debt debt_;
    int number_ = 0;
    bool started_ = false;
};

}
