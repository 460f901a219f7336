#pragma once

// The screencast drops frames while earlier ones wait for their
// acknowledgement, and sends nothing more once the page stops changing, so
// the last picture of a change can be lost: on a loaded machine a page then
// stays stale or never shows. After anything that may change the picture,
// once no frame has come for a moment, one screenshot shows the page as it is.

#include <string>

namespace engine {

class Browser;

class ScreencastCatchUp {
public:
    explicit ScreencastCatchUp(Browser& browser) : browser_(browser) {}

    // The picture may change (a new frame, a navigation, a load, input, a new
    // view size): a screenshot follows once frames have paused.
    void expectChange();
    // A frame that showed nothing new: a screenshot that is due waits on.
    void onUnchangedFrame();

private:
    void waitForQuiet_();
    void onQuiet_(int timer);
    void takeScreenshot_();
    void onScreenshot_(int shot, const std::string& jpeg);

    Browser& browser_;
    bool due_ = false;
    int timer_ = 0;
    int shot_ = 0;
    bool shotPending_ = false;
    // Screenshots in a row that were not of the view's size.
    int misses_ = 0;
};

}
