#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard.hpp"
#include "common.hpp"
#include "text.hpp"
#include "text_field.hpp"
#include "widget_test_support.hpp"

namespace {

using Log = std::vector<std::string>;

// Turns each callback into one line of text, so a test can compare both content and order with a
// plain list. Submitting an empty text gives "submitted " with its trailing space.
struct RecordingFieldHandler : TextFieldEventHandler {
    void onTextFieldSubmitted(std::string text) override { log.push_back("submitted " + text); }
    void onTextFieldLostFocus() override { log.push_back("lostFocus"); }
    void onTextFieldTextChanged() override { log.push_back("changed"); }
    void onTextFieldUpDownKeyDown(bool down) override { log.push_back(down ? "downKeyDown" : "upKeyDown"); }
    void onTextFieldEscKeyDown() override { log.push_back("esc"); }
    void onTextFieldUpDownKeyUp(bool down) override { log.push_back(down ? "downKeyUp" : "upKeyUp"); }
    void onTextFieldWheelEvent(int delta) override { log.push_back("wheel " + std::to_string(delta)); }

    Log log;
};

// Keys that are not characters are sent as negative numbers, and characters as their positive code
// point.
const int Shift = -16;
const int Ctrl = -17;
// No test types this text, so finding it on the clipboard means that nothing was copied over it.
const std::string Sentinel = "(clipboard untouched)";

// A field of 115 x 16 at (10, 4) of a 200 x 24 white image, driven as the
// root of its own tree.
class TextFieldTest : public WidgetTest {
protected:
    TextFieldTest() {
        window = std::make_shared<RecordingParent>();
        handler = std::make_shared<RecordingFieldHandler>();
        field = std::make_shared<TextField>(CtorTag(), window, handler);
        image = ImageSlice::createImage(200, 24, 255);
        // The bounds are left, right, top and bottom: 125 - 10 = 115 wide and 20 - 4 = 16 high.
        field->setViewport(image.subRect(10, 125, 4, 20));
        copyTextToClipboard(Sentinel);
    }

    void press(int key) {
        field->sendKeyDownEvent(key);
        field->sendKeyUpEvent(key);
    }

    // The modifier goes down before the key and up after it, so the field sees it held for the
    // whole press.
    void withHeld(int modifier, int key) {
        field->sendKeyDownEvent(modifier);
        press(key);
        field->sendKeyUpEvent(modifier);
    }

    void type(const std::string& text) {
        for(char c : text) {
            // The space has its own negative key code. The cast keeps a byte above 127 from
            // becoming a negative key; each byte is one press, so characters outside ASCII go
            // through press with their code point.
            press(c == ' ' ? -32 : (unsigned char)c);
        }
    }

    // Takes x relative to the field and adds its left edge; y = 10 lies inside its rows 4 to 19.
    void click(int localX, int button = 0) {
        field->sendMouseDownEvent(10 + localX, 10, button);
        field->sendMouseUpEvent(10 + localX, 10, button);
    }

    // The selected text, read through Ctrl+C; the sentinel when nothing is selected.
    std::string selection() {
        // Resetting the clipboard first keeps an older copy from passing for a selection. This
        // overwrites the clipboard, so a test must check its own copied text before calling this.
        copyTextToClipboard(Sentinel);
        withHeld(Ctrl, 'c');
        return pasteFromClipboard();
    }

    // Runs the posted tasks, a pending paste among them, then returns and clears the log, so the
    // next call shows only newer reports.
    Log reports() {
        drainTasks();
        Log ret = handler->log;
        handler->log.clear();
        return ret;
    }

    // Measures with a separate layout of the same text, so tests need no fixed glyph widths.
    int xOf(const std::string& text, int idx) {
        TextLayout layout;
        layout.setText(text);
        return layout.indexToX(idx);
    }

    std::shared_ptr<RecordingParent> window;
    std::shared_ptr<RecordingFieldHandler> handler;
    std::shared_ptr<TextField> field;
    ImageSlice image = ImageSlice::createImage(0, 0, 0);
};

TEST_F(TextFieldTest, TypingInsertsAtTheCaretAndReportsAfterTheEvent) {
    field->takeFocusAndSelectAll();
    type("ab");
    EXPECT_EQ(field->text(), "ab");
    EXPECT_EQ(handler->log, Log{}) << "reports are posted, never called inline";
    EXPECT_EQ(reports(), (Log{"changed", "changed"}));
    press(0x20AC);
    press(0x1F600);
    EXPECT_EQ(field->text(), "ab\xE2\x82\xAC\xF0\x9F\x98\x80");
    // The first deletion removes the whole four-byte character, the arrow steps over the
    // three-byte one, and the second deletion removes "b".
    press(-8);
    press(-37);
    press(-8);
    EXPECT_EQ(field->text(), "a\xE2\x82\xAC");
    type(" c");
    EXPECT_EQ(field->text(), "a c\xE2\x82\xAC");
}

// One run over the text "hello": pairs of modifier and key, with 0 for no modifier, then the
// expected selection and the text after an X replaces that selection or goes in at the caret.
struct KeyCase {
    const char* name;
    std::vector<std::pair<int, int>> keys;
    std::string selected;
    std::string afterTypingX;
};

TEST_F(TextFieldTest, KeysMoveTheCaretAndExtendTheSelection) {
    // In ShiftLeftFromThree the caret goes from 0 to 3, then back to 2 with "l" selected, so X
    // gives "heXlo". In the next case a plain Left moves on from the caret at 2 to 1 and drops the
    // selection, giving "hXello".
    const KeyCase cases[] = {
        {"Home", {{0, -36}}, Sentinel, "Xhello"},
        {"End", {{0, -36}, {0, -35}}, Sentinel, "helloX"},
        {"ShiftLeftFromThree", {{0, -36}, {0, -39}, {0, -39}, {0, -39}, {Shift, -37}}, "l", "heXlo"},
        {"LeftCollapsesAtTheCaretEnd", {{0, -36}, {0, -39}, {0, -39}, {0, -39}, {Shift, -37}, {0, -37}}, Sentinel, "hXello"},
        {"ShiftHome", {{0, -35}, {0, -37}, {Shift, -36}}, "hell", "Xo"},
        {"ShiftEnd", {{0, -36}, {0, -39}, {Shift, -35}}, "ello", "hX"},
        {"CtrlArrowsStepOneCharacter", {{0, -35}, {Ctrl, -37}, {Ctrl, -37}}, Sentinel, "helXlo"},
        {"RightAtTheEndStays", {{0, -35}, {0, -39}}, Sentinel, "helloX"},
        {"CtrlA", {{0, -36}, {Ctrl, 'a'}}, "hello", "X"},
        {"CtrlUpperA", {{0, -36}, {Ctrl, 'A'}}, "hello", "X"},
    };
    for(const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the text ends editing, so the focus must be taken again; the cases then do not
        // depend on each other.
        field->setText("hello");
        field->takeFocusAndSelectAll();
        for(auto [modifier, key] : c.keys) {
            if(modifier) {
                withHeld(modifier, key);
            } else {
                press(key);
            }
        }
        // Read before X is typed, since typing replaces the selection.
        EXPECT_EQ(selection(), c.selected);
        press('X');
        EXPECT_EQ(field->text(), c.afterTypingX);
    }
}

TEST_F(TextFieldTest, DeletionAtTheEdgesStillReportsAChange) {
    field->setText("ab");
    field->takeFocusAndSelectAll();
    // Nothing stands before the caret at the start or after it at the end, so neither deletion
    // alters the text, yet both are reported.
    press(-36);
    press(-8);
    press(-35);
    press(-46);
    EXPECT_EQ(field->text(), "ab");
    EXPECT_EQ(reports(), (Log{"changed", "changed"}));
    // From the end this removes "b"; the forward deletion from the start then removes "a".
    press(-8);
    press(-36);
    press(-46);
    EXPECT_EQ(field->text(), "");
}

TEST_F(TextFieldTest, ClipboardCopyCutAndPasteGoThroughTheHooks) {
    field->setText("hello world");
    field->takeFocusAndSelectAll();
    // Drops the selection of the whole text, so that the five steps to the right select just
    // "hello".
    press(-36);
    for(int i = 0; i < 5; ++i) {
        withHeld(Shift, -39);
    }
    withHeld(Ctrl, 'c');
    EXPECT_EQ(pasteFromClipboard(), "hello");
    EXPECT_EQ(field->text(), "hello world");
    withHeld(Ctrl, 'x');
    EXPECT_EQ(pasteFromClipboard(), "hello");
    EXPECT_EQ(field->text(), " world");
    // Discards the report of the cut, leaving only that of the paste for the check below.
    reports();
    press(-35);
    withHeld(Ctrl, 'V');
    EXPECT_EQ(field->text(), " world") << "the paste is inserted by a posted task";
    EXPECT_EQ(reports(), (Log{"changed"}));
    EXPECT_EQ(field->text(), " worldhello");
}

TEST_F(TextFieldTest, CutWithoutSelectionLeavesTheClipboardAndReportsAChange) {
    field->setText("abc");
    field->takeFocusAndSelectAll();
    // Moving to the end drops the selection made on taking the focus; otherwise the cut would take
    // the whole text.
    press(-35);
    withHeld(Ctrl, 'x');
    EXPECT_EQ(pasteFromClipboard(), Sentinel);
    EXPECT_EQ(field->text(), "abc");
    EXPECT_EQ(reports(), (Log{"changed"}));
}

TEST_F(TextFieldTest, PastedTextKeepsOnlyWellFormedUTF8) {
    field->takeFocusAndSelectAll();
    // The literal is split so that a hex escape does not swallow the letter after it. Dropped are
    // the stray byte FF, the encoded surrogate ED A0 80 and the unfinished E2 82; the two-byte C3
    // A9 stays.
    copyTextToClipboard("a\xFF" "b\xC3\xA9\xED\xA0\x80" "c\xE2\x82");
    withHeld(Ctrl, 'v');
    drainTasks();
    EXPECT_EQ(field->text(), "ab\xC3\xA9" "c");
}

TEST_F(TextFieldTest, TextIsCappedAtACharacterBoundary) {
    field->takeFocusAndSelectAll();
    // One byte is left after the x's, but the next character needs two. The paste stops there, so
    // "yz" is lost as well, although "y" alone would fit.
    copyTextToClipboard(std::string(TextField::MaxTextLength - 1, 'x') + "\xC3\xA9" "yz");
    withHeld(Ctrl, 'v');
    drainTasks();
    EXPECT_EQ(field->text(), std::string(TextField::MaxTextLength - 1, 'x'));
    reports();
    type("q");
    EXPECT_EQ(field->text().size(), TextField::MaxTextLength);
    type("r");
    EXPECT_EQ(field->text().size(), TextField::MaxTextLength) << "a typed character that does not fit is left out";
    press(-8);
    press(0xE9);
    EXPECT_EQ(field->text(), std::string(TextField::MaxTextLength - 1, 'x'));
    // Four presses, four reports: "q", the rejected "r", the deletion and the rejected two-byte
    // character. A change is reported even where the text stays the same.
    EXPECT_EQ(reports(), (Log{"changed", "changed", "changed", "changed"}));

    std::string long2Byte;
    for(size_t i = 0; i < TextField::MaxTextLength; ++i) {
        long2Byte += "\xC3\xA9";
    }
    // The leading "a" shifts the two-byte characters to odd offsets, so an even cap falls inside
    // one. With a cap of 10, four of them end at byte 9 and a fifth would end at 11.
    field->setText("a" + long2Byte);
    EXPECT_EQ(field->text().size(), TextField::MaxTextLength - 1);
    EXPECT_EQ(sanitizeUTF8String(field->text()), field->text());
}

TEST_F(TextFieldTest, PasteAfterEditingEndedOrAfterTheFieldIsGoneDoesNothing) {
    copyTextToClipboard("late");
    field->takeFocusAndSelectAll();
    withHeld(Ctrl, 'v');
    // Setting the text ends editing while the paste is still queued, and the queued task must then
    // leave the text alone.
    field->setText("kept");
    drainTasks();
    EXPECT_EQ(field->text(), "kept");
    field->takeFocusAndSelectAll();
    withHeld(Ctrl, 'v');
    // Here the field itself is dropped before the queued paste runs, so the task must cope with
    // its absence.
    field.reset();
    EXPECT_EQ(reports(), Log{});
}

TEST_F(TextFieldTest, KeysDoNothingUntilEditingStartsButEscapeAndArrowsAreReported) {
    field->setText("abc");
    // The cast gives the list a single element type, which the loop needs to deduce it.
    for(int key : {(int)'x', -32, -8, -46, -37, -39, -36, -35, -13}) {
        press(key);
    }
    withHeld(Ctrl, 'x');
    withHeld(Ctrl, 'v');
    drainTasks();
    EXPECT_EQ(field->text(), "abc");
    EXPECT_EQ(pasteFromClipboard(), Sentinel);
    press(-27);
    press(-38);
    press(-40);
    EXPECT_EQ(reports(), (Log{"esc", "upKeyDown", "upKeyUp", "downKeyDown", "downKeyUp"}));
    // Ctrl+A starts editing by itself, without the focus being taken first; the copy inside
    // selection then works.
    withHeld(Ctrl, 'a');
    EXPECT_EQ(selection(), "abc");
}

TEST_F(TextFieldTest, CtrlWithAnOrdinaryLetterTypesIt) {
    field->takeFocusAndSelectAll();
    withHeld(Ctrl, 'b');
    EXPECT_EQ(field->text(), "b");
}

TEST_F(TextFieldTest, EnterSubmitsAndEndsEditingByDefault) {
    field->setText("go");
    field->takeFocusAndSelectAll();
    press(-13);
    EXPECT_EQ(reports(), (Log{"submitted go"}));
    press('x');
    EXPECT_EQ(field->text(), "go") << "editing ended with the submit";
    // An empty text is submitted too unless setSubmitEmptyText(false) was called, as the next test
    // does.
    field->setText("");
    field->takeFocusAndSelectAll();
    press(-13);
    EXPECT_EQ(reports(), (Log{"submitted "}));
}

TEST_F(TextFieldTest, EnterOnAnEmptyFieldWithoutEmptySubmitsKeepsEditing) {
    field->setSubmitEmptyText(false);
    field->takeFocusAndSelectAll();
    press(-13);
    EXPECT_EQ(reports(), Log{});
    press('x');
    EXPECT_EQ(field->text(), "x");
}

TEST_F(TextFieldTest, EnterWithoutStopEditingKeepsTheCaret) {
    field->setStopEditingOnSubmit(false);
    field->setText("find");
    field->takeFocusAndSelectAll();
    // Without this the whole text would still be selected, and "s" would replace "find" instead of
    // following it.
    press(-35);
    press(-13);
    press('s');
    EXPECT_EQ(field->text(), "finds");
    EXPECT_EQ(reports(), (Log{"submitted find", "changed"}));
}

TEST_F(TextFieldTest, MouseSelectsAllFirstThenPlacesAndDragsTheCaret) {
    field->setText("hello");
    click(xOf("hello", 2), 2);
    EXPECT_EQ(selection(), Sentinel) << "buttons other than the left do nothing";
    press('X');
    EXPECT_EQ(field->text(), "hello");
    // The first left click starts editing with everything selected; only the second places the
    // caret, at index 2.
    click(xOf("hello", 2));
    EXPECT_EQ(selection(), "hello");
    click(xOf("hello", 2));
    press('X');
    EXPECT_EQ(field->text(), "heXllo");
    // Dragging from index 1 to 4 selects "eXl", even with the pointer at y = 30, below the field.
    // The move after the button is released changes nothing.
    field->sendMouseDownEvent(10 + xOf("heXllo", 1), 10, 0);
    field->sendMouseMoveEvent(10 + xOf("heXllo", 4), 30);
    field->sendMouseUpEvent(10 + xOf("heXllo", 4), 30, 0);
    field->sendMouseMoveEvent(10 + xOf("heXllo", 5), 10);
    EXPECT_EQ(selection(), "eXl");
    // With Shift held the click keeps the start at 1 and moves the end to 6, which selects
    // "eXllo".
    field->sendKeyDownEvent(Shift);
    click(xOf("heXllo", 6));
    field->sendKeyUpEvent(Shift);
    EXPECT_EQ(selection(), "eXllo");
    field->sendMouseDoubleClickEvent(12, 10);
    EXPECT_EQ(selection(), "heXllo");
}

TEST_F(TextFieldTest, LosingTheFocusWhileEditingEndsItAndReports) {
    field->setText("abc");
    // The field is not being edited yet, so losing the focus goes unreported.
    field->sendLoseFocusEvent();
    EXPECT_EQ(reports(), Log{});
    click(3);
    EXPECT_TRUE(field->isFocused());
    field->sendLoseFocusEvent();
    EXPECT_FALSE(field->isFocused());
    EXPECT_EQ(reports(), (Log{"lostFocus"}));
    press('x');
    EXPECT_EQ(field->text(), "abc");
}

TEST_F(TextFieldTest, WheelIsReportedWithItsDelta) {
    field->sendMouseWheelEvent(20, 10, -120);
    EXPECT_EQ(reports(), (Log{"wheel -120"}));
}

TEST_F(TextFieldTest, CaretAtTheEndOfAWideTextSitsInTheLastColumn) {
    // Forty wide letters do not fit into 115 pixels, so the caret after them must be kept inside
    // the field, in column 115 - 1 = 114.
    std::string wide(40, 'W');
    field->setText(wide);
    field->takeFocusAndSelectAll();
    press(-35);
    field->render();
    ImageSlice area = image.subRect(10, 125, 4, 20);
    for(int y = 2; y < 16; ++y) {
        EXPECT_EQ(pixelRGB(area, 114, y), grey(0)) << y;
    }
    field->setText(wide);
    field->takeFocusAndSelectAll();
    press(-36);
    EXPECT_EQ(selection(), Sentinel);
    press('X');
    EXPECT_EQ(field->text(), "X" + wide);
}

TEST_F(TextFieldTest, PictureShowsSelectionWhiteOnNavyAndTheCaretInTheBand) {
    field->setText("abc");
    field->takeFocusAndSelectAll();
    // From the end, two steps left with Shift select "bc" and leave the caret at index 1.
    press(-35);
    withHeld(Shift, -37);
    withHeld(Shift, -37);
    field->render();
    ImageSlice area = image.subRect(10, 125, 4, 20);
    int x1 = xOf("abc", 1);
    int x3 = xOf("abc", 3);
    int white = 0;
    for(int y = 0; y < 16; ++y) {
        for(int x = 0; x < 115; ++x) {
            auto pixel = pixelRGB(area, x, y);
            bool inBand = y >= 2;
            // Tested before the selection, because the caret stands on the selection's left edge.
            if(inBand && x == x1) {
                EXPECT_EQ(pixel, grey(0)) << x << "," << y << " caret";
                // Pixels take four bytes and the pitch counts pixels, so this reads the fourth
                // byte of the pixel at (x, y).
                EXPECT_EQ(area.data()[4 * (x + area.pitch() * y) + 3], 0) << "the caret sets all four bytes";
            } else if(inBand && x > x1 && x < x3) {
                EXPECT_TRUE(pixel == grey(255) || pixel == std::make_tuple(0, 0, 128)) << x << "," << y;
                white += pixel == grey(255);
            } else {
                // Outside the selection only pure black and white may occur, so this also fails on
                // smoothed glyph edges.
                EXPECT_TRUE(pixel == grey(255) || pixel == grey(0)) << x << "," << y;
            }
        }
    }
    EXPECT_GT(white, 5) << "the selected letters show in white";
    EXPECT_EQ(pixelRGB(image, 9, 10), grey(255)) << "nothing outside the field";
}

// The window stand-in renders on every redraw request, as a window does, and
// samples the caret column; it quits the loop after the fourth sample.
struct CaretWatcher : RecordingParent {
    void onWidgetViewDirty() override {
        // Rendering is posted rather than done inside the field's own call. The weak pointer and
        // the check below let a task that runs late, after the test has let go, return without
        // harm.
        postTask([weakSelf = self]() {
            std::shared_ptr<CaretWatcher> watcher = weakSelf.lock();
            if(!watcher || !watcher->field) {
                return;
            }
            watcher->field->render();
            watcher->samples.push_back(pixelRGB(watcher->area, watcher->caretX, 10) == grey(0));
            // Wipes the picture after the sample, so the next one sees only what the next render
            // draws.
            watcher->area.fill(0, watcher->area.width(), 0, watcher->area.height(), 255);
            if(watcher->samples.size() == 4) {
                CefQuitMessageLoop();
            }
        });
    }

    // Weak, so that the watcher does not keep itself alive; the test must set it before the first
    // redraw request, or no samples are taken.
    std::weak_ptr<CaretWatcher> self;
    std::shared_ptr<TextField> field;
    ImageSlice area = ImageSlice::createImage(0, 0, 0);
    int caretX = 0;
    std::vector<bool> samples;
};

TEST_F(TextFieldTest, CaretBlinksThroughTheUILoopWhileEditing) {
    auto watcher = std::make_shared<CaretWatcher>();
    watcher->self = watcher;
    auto blinking = std::make_shared<TextField>(CtorTag(), watcher, handler);
    watcher->field = blinking;
    watcher->area = ImageSlice::createImage(60, 16, 255);
    // The field covers the whole image, so its x positions are also those of the samples.
    blinking->setViewport(watcher->area);
    blinking->setText("ab");
    watcher->caretX = xOf("ab", 2);
    blinking->takeFocusAndSelectAll();
    runMessageLoop();
    // The caret shows at once and then changes with each redraw.
    EXPECT_EQ(watcher->samples, (std::vector<bool>{true, false, true, false}));
    blinking->sendLoseFocusEvent();
    watcher->field.reset();
}

using TextFieldDeathTest = TextFieldTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this second name. Valid positions for "ab" are 0 to 2, so 3 and -1 each lie one step
// outside. Each call aborts in a child process, which leaves this process running.
TEST_F(TextFieldDeathTest, SelectionOutsideTheTextIsFatal) {
    field->setText("ab");
    EXPECT_EXIT(field->setSelection(0, 3), testing::KilledBySignal(SIGABRT), "Requirement 'end >= 0 && end <= \\(int\\)textLayout_->text\\(\\).size\\(\\)' failed");
    EXPECT_EXIT(field->setSelection(-1, 0), testing::KilledBySignal(SIGABRT), "Requirement 'start >= 0 && start <= \\(int\\)textLayout_->text\\(\\).size\\(\\)' failed");
}

}
