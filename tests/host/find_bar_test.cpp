/*
 * Drives a FindBar with made-up keys and clicks and checks the requests it sends, the colour of
 * its field and its pixels. BarStandIn is both the widget that takes the input and the handler
 * that logs requests as text. Requests are posted as tasks, so the log is complete only after the
 * queue has been drained. requests() does that and then empties the log, so an expectation covers
 * just what happened since the previous call.
 */
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "find_bar.hpp"
#include "widget_test_support.hpp"

namespace {

using Log = std::vector<std::string>;
using Picture = std::vector<std::string>;

// Stands in for the control bar: owns the find bar, gives it rows 1 to 22 at
// x 300 and records its requests.
class BarStandIn : public Widget, public FindBarEventHandler {
public:
    explicit BarStandIn(std::weak_ptr<WidgetParent> parent) : Widget(std::move(parent)) {}

    void onFindBarClose() override { log.push_back("close"); }
    void onFind(std::string text, bool forward, bool findNext) override {
        // Gives for example "find ab backward next"; "new" marks the start of a search, "next" a
        // repeat.
        log.push_back("find " + text + (forward ? " forward" : " backward") + (findNext ? " next" : " new"));
    }
    void onStopFind(bool clearSelection) override { log.push_back(clearSelection ? "stop clear" : "stop keep"); }

    std::shared_ptr<FindBar> findBar;
    Log log;

protected:
    std::vector<std::shared_ptr<Widget>> children() override { return {findBar}; }
};

// Left edge of the find bar in the image; clicks and pixel checks add it to positions inside the
// find bar.
const int BarX = 300;

class FindBarTest : public WidgetTest {
protected:
    FindBarTest() {
        window = std::make_shared<RecordingParent>();
        bar = std::make_shared<BarStandIn>(window);
        findBar = std::make_shared<FindBar>(CtorTag(), bar, bar);
        // A shared pointer to the find bar exists only once construction is over, so it is handed
        // over in a second step.
        findBar->afterConstruct_(findBar);
        bar->findBar = findBar;
        // The fill value 7 marks pixels that nothing has painted. Of the 27 rows, row 0 and rows
        // 23 to 26 lie outside the find bar.
        image = ImageSlice::createImage(800, 27, 7);
        bar->setViewport(image);
        findBar->setViewport(image.subRect(BarX, BarX + 180, 1, 23));
    }

    void openAndFocus() {
        findBar->open();
        findBar->focusSearchField();
    }

    // One key as one input event: what it posts runs before the next.
    void press(int key) {
        bar->sendKeyDownEvent(key);
        bar->sendKeyUpEvent(key);
        drainTasks();
    }

    void type(const std::string& text) {
        for(char c : text) {
            // The cast keeps a byte above 127 from becoming a negative code, which would mean a
            // key without a character. Each byte is one key, so the text should be ASCII.
            press((unsigned char)c);
        }
    }

    // Clicks the button whose left edge is at x in the find bar.
    void clickButton(int x) {
        bar->sendMouseDownEvent(BarX + x + 8, 10, 0);
        bar->sendMouseUpEvent(BarX + x + 8, 10, 0);
    }
    // The three buttons are 19 pixels wide and fill the right end of the bar: 123, 142, 161, and
    // 161 + 19 = 180.
    void clickDown() { clickButton(123); }
    void clickUp() { clickButton(142); }
    void clickClose() { clickButton(161); }

    Log requests() {
        drainTasks();
        Log ret = bar->log;
        bar->log.clear();
        return ret;
    }

    // Renders first so that the pixel is up to date. It is taken from row 19 of the find bar, the
    // last row inside the field's frame.
    std::tuple<int, int, int> background() {
        bar->render();
        return pixelRGB(image, BarX + 100, 1 + 19);
    }

    std::shared_ptr<RecordingParent> window;
    std::shared_ptr<BarStandIn> bar;
    std::shared_ptr<FindBar> findBar;
    ImageSlice image = ImageSlice::createImage(0, 0, 0);
};

const std::tuple<int, int, int> White = grey(255);
const std::tuple<int, int, int> LightRed = {255, 176, 176};

TEST_F(FindBarTest, EveryEditStartsANewForwardSearch) {
    openAndFocus();
    // Sent without draining the queue, so the check below sees the log before the posted request
    // has run.
    bar->sendKeyDownEvent('a');
    EXPECT_EQ(bar->log, Log{}) << "requests are posted";
    drainTasks();
    type("b");
    EXPECT_EQ(requests(), (Log{"find a forward new", "find ab forward new"}));
}

// The direction is remembered: an arrow click changes it, and Enter and findNext() repeat the
// search in the direction used last.
TEST_F(FindBarTest, EnterAndTheArrowButtonsRepeatTheSearchInTheirDirection) {
    openAndFocus();
    type("ab");
    requests();
    press(-13);
    EXPECT_EQ(requests(), Log{"find ab forward next"});
    clickUp();
    EXPECT_EQ(requests(), Log{"find ab backward next"});
    press(-13);
    EXPECT_EQ(requests(), Log{"find ab backward next"}) << "Enter on the focused button keeps the direction";
    findBar->findNext();
    EXPECT_EQ(requests(), Log{"find ab backward next"});
    clickDown();
    EXPECT_EQ(requests(), Log{"find ab forward next"});
}

TEST_F(FindBarTest, ArrowWithAChangedTextOnlyStartsANewForwardSearch) {
    openAndFocus();
    type("ab");
    findBar->setFindResult(false);
    requests();
    press(-8);
    EXPECT_EQ(requests(), Log{"find a forward new"});
    findBar->close();
    requests();
    findBar->open();
    findBar->focusSearchField();
    type("x");
    requests();
    // Typing x has already started its search, so the click finds the text unchanged and repeats
    // the search backward instead of starting one.
    clickUp();
    EXPECT_EQ(requests(), Log{"find x backward next"});
}

TEST_F(FindBarTest, TextDifferingFromTheSearchInProgressOnlyStartsANewForwardSearch) {
    openAndFocus();
    findBar->findNext();
    EXPECT_EQ(requests(), Log{}) << "an empty field searches nothing";
    type("ab");
    clickUp();
    requests();
    // As when Enter's report comes before the report of the edit.
    findBar->onTextFieldSubmitted("zz");
    // The new search goes forward although the last click was on the up arrow. The remembered
    // direction stays backward, as the second submission shows.
    EXPECT_EQ(requests(), Log{"find zz forward new"});
    findBar->onTextFieldSubmitted("zz");
    EXPECT_EQ(requests(), Log{"find zz backward next"}) << "the direction of the click is kept";
}

TEST_F(FindBarTest, EmptyingTheFieldStopsOnceAndTurnsTheBackgroundWhite) {
    openAndFocus();
    type("ab");
    findBar->setFindResult(false);
    EXPECT_EQ(background(), LightRed);
    requests();
    press(-8);
    // The first Backspace leaves "a", which is searched for; the second leaves nothing, which
    // stops the search and clears the selection.
    press(-8);
    EXPECT_EQ(requests(), (Log{"find a forward new", "stop clear"}));
    EXPECT_EQ(background(), White);
    // The field is already empty, so neither Enter nor another Backspace may repeat the stop.
    press(-13);
    press(-8);
    EXPECT_EQ(requests(), Log{});
}

TEST_F(FindBarTest, EscapeStopsKeepingTheMatchThenCloses) {
    openAndFocus();
    type("a");
    requests();
    press(-27);
    EXPECT_EQ(requests(), (Log{"stop keep", "close"}));
    // The bar is closed by now, so Escape, the close button and findNext() must all request
    // nothing.
    press(-27);
    clickClose();
    findBar->findNext();
    EXPECT_EQ(requests(), Log{});
}

TEST_F(FindBarTest, CloseButtonAndEscapeOnAButtonClose) {
    openAndFocus();
    clickClose();
    EXPECT_EQ(requests(), (Log{"stop keep", "close"}));
    openAndFocus();
    // The click moves the focus from the field to a button, so the Escape below arrives there.
    clickDown();
    requests();
    press(-27);
    EXPECT_EQ(requests(), (Log{"stop keep", "close"}));
}

TEST_F(FindBarTest, FindResultRecoloursOnceAndOnlyWhileOpen) {
    // Reported while the bar is closed, so the field must still be white after opening.
    findBar->setFindResult(false);
    openAndFocus();
    EXPECT_EQ(background(), White);
    window->log.clear();
    findBar->setFindResult(false);
    findBar->setFindResult(false);
    EXPECT_EQ(window->log, Log{"dirty"});
    EXPECT_EQ(background(), LightRed);
    findBar->setFindResult(true);
    EXPECT_EQ(background(), White);
}

TEST_F(FindBarTest, OpeningAnOpenBarKeepsItsState) {
    openAndFocus();
    type("ab");
    findBar->setFindResult(false);
    requests();
    findBar->open();
    EXPECT_EQ(background(), LightRed);
    press(-13);
    EXPECT_EQ(requests(), Log{"find ab forward next"});
    findBar->close();
    findBar->open();
    EXPECT_EQ(background(), White);
    findBar->focusSearchField();
    press(-13);
    // Both entries come from close(); Enter in the emptied field adds none.
    EXPECT_EQ(requests(), (Log{"stop keep", "close"})) << "opening again starts from an empty field";
}

TEST_F(FindBarTest, PictureHasTheSunkenFieldFrameAndTheThreeButtons) {
    openAndFocus();
    bar->render();
    ImageSlice area = image.subRect(BarX, BarX + 180, 1, 23);
    const std::map<char, ImageSlice::Color> legend = {
        {'D', {128, 128, 128}}, {'W', {255, 255, 255}}, {'B', {0, 0, 0}}, {'L', {192, 192, 192}}, {'x', {7, 7, 7}},
    };
    Picture picture = pictureOf(area.subRect(0, 123, 0, 22), legend);
    EXPECT_EQ(picture[0], std::string(122, 'D') + "W");
    EXPECT_EQ(picture[1], "D" + std::string(120, 'B') + "LW");
    // Only the two columns at each side are compared here; rows 2 and 19 are also checked over
    // their full width.
    for(int y = 2; y < 20; ++y) {
        EXPECT_EQ(picture[y].substr(0, 2), "DB") << y;
        EXPECT_EQ(picture[y].substr(121), "LW") << y;
    }
    EXPECT_EQ(picture[19], "DB" + std::string(119, 'W') + "LW");
    EXPECT_EQ(picture[20], "D" + std::string(121, 'L') + "W");
    EXPECT_EQ(picture[21], std::string(123, 'W'));
    EXPECT_EQ(picture[2], "DB" + std::string(119, 'W') + "LW");
    for(auto [x, icon] : {std::make_pair(123, &findDownIcon), std::make_pair(142, &findUpIcon), std::make_pair(161, &findCloseIcon)}) {
        ImageSlice button = area.subRect(x, x + 19, 0, 22);
        for(int y = 0; y < 22; ++y) {
            for(int col = 0; col < 19; ++col) {
                // The 16 x 19 icon starts one pixel in from the left and the top, so it covers
                // columns 1 to 16 and rows 1 to 19. The rest of the 19 x 22 button is plain grey.
                bool inIcon = col >= 1 && col < 17 && y >= 1 && y < 20;
                EXPECT_EQ(pixelRGB(button, col, y), inIcon ? pixelRGB(icon->grey, col - 1, y - 1) : grey(192)) << x << ": " << col << "," << y;
            }
        }
    }
    EXPECT_EQ(pixelRGB(image, BarX + 100, 0), grey(7)) << "row 0 of the bar is not the find bar's";
}

TEST_F(FindBarTest, HoveredButtonShowsItsColouredLook) {
    openAndFocus();
    bar->sendMouseMoveEvent(BarX + 161 + 5, 10);
    bar->render();
    ImageSlice button = image.subRect(BarX + 161, BarX + 180, 1, 23);
    // A light top left corner and a dark bottom right corner make the hovered button look raised.
    EXPECT_EQ(pixelRGB(button, 0, 0), grey(255));
    EXPECT_EQ(pixelRGB(button, 18, 21), grey(128));
    EXPECT_EQ(pixelRGB(button, 1 + 4, 1 + 7), std::make_tuple(255, 176, 176)) << "an X pixel of the coloured cross";
}

TEST(FindBarIcons, AreSixteenByNineteenWithColouredAndGreyLooks) {
    for(const IconPair* icon : {&findDownIcon, &findUpIcon, &findCloseIcon}) {
        EXPECT_EQ(icon->coloured.width(), 16);
        EXPECT_EQ(icon->coloured.height(), 19);
        EXPECT_EQ(icon->grey.width(), 16);
        EXPECT_EQ(icon->grey.height(), 19);
    }
    // Both looks are read at the same point, so mixing them up would fail one of the two checks.
    EXPECT_EQ(pixelRGB(findDownIcon.coloured, 7, 5), std::make_tuple(255, 255, 64));
    EXPECT_EQ(pixelRGB(findDownIcon.grey, 7, 5), grey(224));
    EXPECT_EQ(pixelRGB(findUpIcon.coloured, 8, 4), std::make_tuple(68, 68, 0));
    EXPECT_EQ(pixelRGB(findCloseIcon.grey, 5, 7), std::make_tuple(224, 210, 210));
}

}
