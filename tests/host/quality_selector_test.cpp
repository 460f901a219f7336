/*
 * Drives a QualitySelector without a browser: the tests send it key, mouse, wheel and focus
 * events, then compare the pixels it renders and the choices it reports. The fixture places the
 * selector inside a larger image and gives it a handler that logs each change. Changes are
 * reported through posted tasks, so a test must drain the tasks or run the message loop before it
 * reads the log. Stepping up means a higher index in the label list, stepping down a lower one.
 */
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quality_selector.hpp"
#include "text.hpp"
#include "widget_test_support.hpp"

namespace {

using Log = std::vector<std::string>;
using Picture = std::vector<std::string>;

struct RecordingQualityHandler : QualitySelectorEventHandler {
    void onQualityChanged(int choiceIdx) override {
        log.push_back("changed " + std::to_string(choiceIdx));
        // Called after the entry is in the log, so a test can act on a certain choice from inside
        // the report, such as ending the message loop.
        if(onChange) {
            onChange(choiceIdx);
        }
    }

    Log log;
    std::function<void(int)> onChange;
};

// Eleven labels: index i from 0 to 9 gives (i + 1) * 10, so index 3 is "40", and index 10 is
// "PNG".
std::vector<std::string> defaultPluginLabels() {
    std::vector<std::string> labels;
    for(int quality = 10; quality <= 100; quality += 10) {
        labels.push_back(std::to_string(quality));
    }
    labels.push_back("PNG");
    return labels;
}

// The offset is not zero, so a selector that mixes up its own coordinates with those of the image
// is noticed.
const int X0 = 10;
const int Y0 = 2;

// A selector of 48 x 22 at (10, 2) of a 70 x 26 image, the root of its own tree.
class QualitySelectorTest : public WidgetTest {
protected:
    QualitySelectorTest() {
        window = std::make_shared<RecordingParent>();
        handler = std::make_shared<RecordingQualityHandler>();
        // The grey 7 is not among the selector's colours, so drawing outside its viewport can be
        // seen.
        image = ImageSlice::createImage(70, 26, 7);
        make({"low", "mid", "high"}, 0);
    }

    // Replaces the selector but keeps the handler, so entries already in the log stay there. The
    // new selector has no focus from earlier clicks, and tests that need it must click again. The
    // viewport spans columns 10 to 57 and rows 2 to 23, since the end values are exclusive.
    void make(std::vector<std::string> labels, size_t choiceIdx) {
        selector = std::make_shared<QualitySelector>(CtorTag(), window, handler, std::move(labels), choiceIdx);
        selector->afterConstruct_(selector);
        selector->setViewport(image.subRect(X0, X0 + 48, Y0, Y0 + 22));
    }

    // Changes are posted, not reported directly, so the tasks are drained before a test looks at
    // the log.
    void press(int key) {
        selector->sendKeyDownEvent(key);
        selector->sendKeyUpEvent(key);
        drainTasks();
    }

    void type(const std::string& text) {
        for(char c : text) {
            // Printable characters go in as their positive codes, while keys such as space (-32),
            // Enter (-13), Up (-38) and Down (-40) are negative. The cast keeps a char above 127
            // from turning negative and being taken for such a key.
            press(c == ' ' ? -32 : (unsigned char)c);
        }
    }

    // Takes coordinates relative to the selector's corner and adds the offset, because the events
    // are sent in coordinates of the image.
    void click(int x, int y, int button = 0) {
        selector->sendMouseDownEvent(X0 + x, Y0 + y, button);
        selector->sendMouseUpEvent(X0 + x, Y0 + y, button);
        drainTasks();
    }

    // Focuses the field; its first click selects the label.
    void clickField() { click(10, 8); }

    void wheel(int delta) {
        selector->sendMouseWheelEvent(X0 + 10, Y0 + 8, delta);
        drainTasks();
    }

    // Hands out the changes since the previous call and empties the log, so successive checks in
    // one test do not see each other's entries.
    Log reports() {
        drainTasks();
        Log ret = handler->log;
        handler->log.clear();
        return ret;
    }

    // Cuts out 15 columns by 18 rows, which is the up arrow's nine rows followed by the down
    // arrow's nine.
    Picture arrows() {
        selector->render();
        return pictureOf(image.subRect(X0 + 31, X0 + 46, Y0 + 2, Y0 + 20), {
            {'B', {0, 0, 0}}, {'W', {255, 255, 255}}, {'D', {128, 128, 128}}, {'L', {192, 192, 192}},
        });
    }

    // Whether the field shows exactly the label, black on the white text area.
    bool shows(const std::string& label) {
        // The label is laid out again with TextLayout on a white strip of 25 x 16 and compared
        // pixel by pixel with the same strip of the field. A longer text that merely begins with
        // the label therefore does not pass.
        selector->render();
        ImageSlice expected = ImageSlice::createImage(25, 16, 255);
        TextLayout layout;
        layout.setText(label);
        layout.render(expected, 0, 0, 0);
        return pictureOf(image.subRect(X0 + 4, X0 + 29, Y0 + 2, Y0 + 18), textLegend) == pictureOf(expected, textLegend);
    }

    const std::map<char, ImageSlice::Color> textLegend = {{'#', {0, 0, 0}}, {'.', {255, 255, 255}}};

    std::shared_ptr<RecordingParent> window;
    std::shared_ptr<RecordingQualityHandler> handler;
    std::shared_ptr<QualitySelector> selector;
    ImageSlice image = ImageSlice::createImage(0, 0, 0);
};


// B is black, W white, D the dark grey 128 and L the light grey 192, as in arrows().
const Picture enabledUpArrow = {
    "LLLLLLLLLLLLLLB",
    "LWWWWWWWWWWWWDB",
    "LWLLLLLLLLLLLDB",
    "LWLLLLLBLLLLLDB",
    "LWLLLLBBBLLLLDB",
    "LWLLLBBBBBLLLDB",
    "LWLLLLLLLLLLLDB",
    "LDDDDDDDDDDDDDB",
    "BBBBBBBBBBBBBBB",
};
const Picture enabledDownArrow = {
    "LLLLLLLLLLLLLLB",
    "LWWWWWWWWWWWWDB",
    "LWLLLLLLLLLLLDB",
    "LWLLLBBBBBLLLDB",
    "LWLLLLBBBLLLLDB",
    "LWLLLLLBLLLLLDB",
    "LWLLLLLLLLLLLDB",
    "LDDDDDDDDDDDDDB",
    "BBBBBBBBBBBBBBB",
};
// The arrow is dark grey and has a white copy one pixel to the right and below, of which only the
// part not covered by the grey shows.
const Picture disabledDownArrow = {
    "LLLLLLLLLLLLLLB",
    "LWWWWWWWWWWWWDB",
    "LWLLLLLLLLLLLDB",
    "LWLLLDDDDDLLLDB",
    "LWLLLLDDDWWLLDB",
    "LWLLLLLDWWLLLDB",
    "LWLLLLLLWLLLLDB",
    "LDDDDDDDDDDDDDB",
    "BBBBBBBBBBBBBBB",
};
// Light and dark edges are swapped against the raised button, and the arrow sits one pixel further
// right and down: its tip is at column 8 of row 4 instead of column 7 of row 3.
const Picture pressedUpArrow = {
    "DDDDDDDDDDDDDDW",
    "DBBBBBBBBBBBBLW",
    "DBLLLLLLLLLLLLW",
    "DBLLLLLLLLLLLLW",
    "DBLLLLLLBLLLLLW",
    "DBLLLLLBBBLLLLW",
    "DBLLLLBBBBBLLLW",
    "DLLLLLLLLLLLLLW",
    "WWWWWWWWWWWWWWW",
};

Picture join(const Picture& upper, const Picture& lower) {
    Picture ret = upper;
    ret.insert(ret.end(), lower.begin(), lower.end());
    return ret;
}

TEST_F(QualitySelectorTest, PictureHasTheSunkenFrameTheTextAreaAndTheArrows) {
    selector->render();
    const std::map<char, ImageSlice::Color> legend = {
        {'D', {128, 128, 128}}, {'W', {255, 255, 255}}, {'B', {0, 0, 0}}, {'L', {192, 192, 192}}, {'x', {7, 7, 7}},
    };
    Picture picture = pictureOf(image.subRect(X0, X0 + 48, Y0, Y0 + 22), legend);
    EXPECT_EQ(picture[0], std::string(47, 'D') + "W");
    EXPECT_EQ(picture[1], "D" + std::string(45, 'B') + "LW");
    EXPECT_EQ(picture[20], "D" + std::string(46, 'L') + "W");
    EXPECT_EQ(picture[21], std::string(48, 'W'));
    for(int y = 2; y < 20; ++y) {
        EXPECT_EQ(picture[y].substr(0, 2), "DB") << y;
        EXPECT_EQ(picture[y].substr(46), "LW") << y;
        // Columns 2 to 30 hold the text area, where only the white ground and black text may
        // occur.
        for(int x = 2; x < 31; ++x) {
            EXPECT_TRUE(picture[y][x] == 'W' || picture[y][x] == 'B') << x << "," << y;
        }
    }
    // At index 0 there is nothing lower to step to, so the down arrow is drawn disabled.
    EXPECT_EQ(arrows(), join(enabledUpArrow, disabledDownArrow));
    EXPECT_TRUE(shows("low"));
    EXPECT_FALSE(shows("mid"));
    // Pixels just outside two opposite corners must keep the background.
    EXPECT_EQ(pixelRGB(image, X0 - 1, Y0), grey(7));
    EXPECT_EQ(pixelRGB(image, X0 + 48, Y0 + 21), grey(7));
}

TEST_F(QualitySelectorTest, UpKeySelectsTheNextLabelAndReportsIt) {
    // A click on the frame focuses the selector itself and not its text field.
    click(1, 1);
    selector->sendKeyDownEvent(-38);
    EXPECT_EQ(handler->log, Log{}) << "the change is posted";
    // The key is still held, so the up arrow looks pressed. The down arrow is already enabled
    // because the choice moved to index 1 at once, although its report is still waiting.
    EXPECT_EQ(arrows(), join(pressedUpArrow, enabledDownArrow));
    selector->sendKeyUpEvent(-38);
    EXPECT_EQ(reports(), Log{"changed 1"});
    EXPECT_TRUE(shows("mid"));
    EXPECT_EQ(arrows(), join(enabledUpArrow, enabledDownArrow));
    press(-40);
    EXPECT_EQ(reports(), Log{"changed 0"});
    EXPECT_TRUE(shows("low"));
}

TEST_F(QualitySelectorTest, StepsAtTheEndsReportNothing) {
    make({"low", "mid", "high"}, 2);
    click(1, 1);
    press(-38);
    // The arrow button is tried as well as the key; neither may step past the last label.
    click(38, 5);
    EXPECT_EQ(reports(), Log{});
    EXPECT_TRUE(shows("high"));
    make({"low", "mid", "high"}, 0);
    click(38, 15);
    EXPECT_EQ(reports(), Log{});
    EXPECT_TRUE(shows("low"));
}

TEST_F(QualitySelectorTest, ArrowHitRectangleReachesColumn46ButNotTheFrame) {
    // The arrows are drawn up to column 45, but column 46 still counts as a hit.
    click(46, 5);
    EXPECT_EQ(reports(), Log{"changed 1"});
    click(46, 19);
    EXPECT_EQ(reports(), Log{"changed 0"});
    // One column beyond either side, one row above and one below, and last a hit with button 2
    // instead of 0.
    click(47, 5);
    click(30, 5);
    click(38, 1);
    click(38, 20);
    click(38, 5, 2);
    EXPECT_EQ(reports(), Log{});
}

TEST_F(QualitySelectorTest, HeldArrowStepsAtOnceThenRepeatsThroughTheUILoop) {
    make(defaultPluginLabels(), 0);
    handler->onChange = [this](int choiceIdx) {
        // Index 10 is the last label. Quitting is posted as a task, so the report that asks for it
        // finishes first.
        if(choiceIdx == 10) {
            postTask([]() { CefQuitMessageLoop(); });
        }
    };
    selector->sendMouseDownEvent(X0 + 38, Y0 + 5, 0);
    // Nothing has been drained yet, so the step from "10" to "20" must have happened inside the
    // mouse event.
    EXPECT_TRUE(shows("20")) << "the first step comes at once";
    EXPECT_EQ(arrows()[0], pressedUpArrow[0]);
    runMessageLoop();
    EXPECT_EQ(handler->log, (Log{"changed 1", "changed 2", "changed 3", "changed 4", "changed 5", "changed 6", "changed 7", "changed 8", "changed 9", "changed 10"}));
    EXPECT_TRUE(shows("PNG"));
    selector->sendMouseUpEvent(X0 + 38, Y0 + 5, 0);
    EXPECT_EQ(arrows()[0], enabledUpArrow[0]) << "released";
}

TEST_F(QualitySelectorTest, ReleasingTheArrowStopsTheRepetition) {
    make(defaultPluginLabels(), 5);
    handler->onChange = [this](int choiceIdx) {
        if(choiceIdx == 2) {
            // The release comes from inside the report of index 2. The loop then runs 300 ms
            // longer, so that a repetition which had not stopped would add entries to the log.
            selector->sendMouseUpEvent(X0 + 38, Y0 + 15, 0);
            CefPostDelayedTask(TID_UI, []() { CefQuitMessageLoop(); }, 300);
        }
    };
    selector->sendMouseDownEvent(X0 + 38, Y0 + 15, 0);
    runMessageLoop();
    EXPECT_EQ(handler->log, (Log{"changed 4", "changed 3", "changed 2"}));
    EXPECT_TRUE(shows("30"));
}

struct TypedCase {
    std::string typed;
    std::string shown;
    Log reported;
};

TEST_F(QualitySelectorTest, TypedLabelsChooseByExactThenNormalisedMatch) {
    // Each case starts at index 3, "40". "png" matches once case is ignored and "5 0" once the
    // space is dropped. "101" matches nothing, so the field returns to "40" without a report.
    // Typing "40" chooses what is already chosen, which is no change.
    const TypedCase cases[] = {
        {"png", "PNG", {"changed 10"}},
        {"5 0", "50", {"changed 4"}},
        {"PNG", "PNG", {"changed 10"}},
        {"101", "40", {}},
        {"40", "40", {}},
    };
    for(const TypedCase& c : cases) {
        SCOPED_TRACE(c.typed);
        make(defaultPluginLabels(), 3);
        reports();
        clickField();
        type(c.typed);
        press(-13);
        EXPECT_EQ(reports(), c.reported);
        EXPECT_TRUE(shows(c.shown));
    }
}

TEST_F(QualitySelectorTest, LosingTheFocusWithATypedTextActsLikeEnter) {
    make(defaultPluginLabels(), 3);
    clickField();
    // No Enter follows; the loss of focus alone has to take "7 0" as "70", index 6.
    type("7 0");
    selector->sendLoseFocusEvent();
    EXPECT_EQ(reports(), Log{"changed 6"});
    EXPECT_TRUE(shows("70"));
}

TEST_F(QualitySelectorTest, WheelStepsOnceAnEventOnlyWhenFocused) {
    make(defaultPluginLabels(), 3);
    wheel(120);
    EXPECT_EQ(reports(), Log{});
    clickField();
    // The size of the delta does not matter, only its sign: 360 and 1 are one step up each, 0 is
    // none and -720 is one step down, so the index goes 3, 4, 5, 4.
    wheel(360);
    wheel(1);
    wheel(0);
    wheel(-720);
    EXPECT_EQ(reports(), (Log{"changed 4", "changed 5", "changed 4"}));
    // Moves the focus from the text field to the selector, where the wheel must work too: from 4
    // down to 3.
    click(1, 1);
    wheel(-1);
    EXPECT_EQ(reports(), Log{"changed 3"}) << "the selector itself focused";
}

TEST_F(QualitySelectorTest, UpAndDownInTheFieldStepTheSelector) {
    make(defaultPluginLabels(), 3);
    clickField();
    // The keys go to the focused field, which must pass them on: 3, 2, 1 and back to 2, "30".
    press(-40);
    press(-40);
    press(-38);
    EXPECT_EQ(reports(), (Log{"changed 2", "changed 1", "changed 2"}));
    EXPECT_TRUE(shows("30"));
}

using QualitySelectorDeathTest = QualitySelectorTest;

// EXPECT_EXIT runs the statement in a child process, so the abort does not end the tests and the
// selector here stays as it was. With two labels, 2 is the first index that is out of range.
TEST_F(QualitySelectorDeathTest, EmptyLabelsOrAnIndexOutsideThemAreFatal) {
    EXPECT_EXIT(make({}, 0), testing::KilledBySignal(SIGABRT), "Requirement '!labels.empty\\(\\)' failed");
    EXPECT_EXIT(make({"a", "b"}, 2), testing::KilledBySignal(SIGABRT), "Requirement 'choiceIdx < labels.size\\(\\)' failed");
}

}
