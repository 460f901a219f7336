#pragma once

// The screencast drops frames while earlier ones wait for their
// acknowledgement, and sends nothing more once the page stops changing, so
// the last picture of a change can be lost: on a loaded machine a page then
// stays stale or never shows. After anything that may change the picture,
// once no frame has come for a moment, the screencast begins anew, and a new
// screencast sends the page as it is.

namespace engine {

class Browser;

class ScreencastCatchUp {
public:
    explicit ScreencastCatchUp(Browser& browser) : browser_(browser) {}

    // The picture may change (a new frame, a navigation, a load, input, a new
    // view size): the screencast begins anew once frames have paused.
    void expectChange();
    // A frame came, of the view's size or of another one.
    void onFrame(bool ofViewSize);

private:
    void waitForQuiet_();
    void onQuiet_(int timer);

    Browser& browser_;
    bool due_ = false;
    int timer_ = 0;
    // New screencasts since the last frame of the view's size.
    int restarts_ = 0;
};

}
