/*
 * Runs the find bar: a text field with buttons for the next match, the previous match and closing.
 * Typing, submitting and the buttons all lead to updateSearch_, which compares the text with
 * lastSearch_ to tell a new search from a step within the current one. Searches, stops and closing
 * go to the event handler as posted tasks, and the outcome returns through setFindResult, which
 * colours the field. Apart from open, the entry points do nothing to the search while isOpen_ is
 * false.
 */
#include "find_bar.hpp"

#include <map>

#include "common.hpp"
#include "timeout.hpp"

namespace {

using Palette = IconPalette;

// Each coloured palette and its grey partner have the same keys, because one map is drawn with
// both. A new character in a map needs an entry in both.
const Palette findArrowColoured = {
    {'.', {192, 192, 192}}, {'#', {232, 232, 0}}, {'X', {255, 255, 64}}, {'5', {102, 102, 0}}, {'4', {68, 68, 0}},
    {'3', {42, 42, 0}}, {'2', {0, 0, 0}}, {'s', {206, 206, 0}}, {'z', {220, 220, 0}},
};
const Palette findArrowGrey = {
    {'.', {192, 192, 192}}, {'#', {204, 204, 204}}, {'X', {224, 224, 224}}, {'5', {90, 90, 90}}, {'4', {56, 56, 56}},
    {'3', {34, 34, 34}}, {'2', {0, 0, 0}}, {'s', {174, 174, 174}}, {'z', {190, 190, 190}},
};
const Palette findCloseColoured = {
    {'.', {192, 192, 192}}, {'#', {255, 128, 128}}, {'X', {255, 176, 176}}, {'x', {255, 144, 144}}, {'1', {0, 0, 0}},
    {'2', {22, 10, 10}}, {'3', {44, 22, 22}}, {'s', {192, 96, 96}}, {'z', {216, 108, 108}},
};
const Palette findCloseGrey = {
    {'.', {192, 192, 192}}, {'#', {204, 204, 204}}, {'X', {224, 224, 224}}, {'x', {224, 210, 210}}, {'1', {0, 0, 0}},
    {'2', {20, 20, 20}}, {'3', {40, 40, 40}}, {'s', {156, 156, 156}}, {'z', {174, 174, 174}},
};

const std::vector<std::string> findDownMap = {
    "................",
    "................",
    "................",
    "................",
    "......55555.....",
    "......5XX#3.....",
    "......5X#s3.....",
    "......5X#s3.....",
    "......5X#s3.....",
    "......5X#s3.....",
    "...4555X#s3553..",
    "....3XXX###s2...",
    ".....3###zs2....",
    "......3#zs2.....",
    ".......3s2......",
    "........3.......",
    "................",
    "................",
    "................",
};
const std::vector<std::string> findUpMap = {
    "................",
    "................",
    "................",
    "................",
    "........4.......",
    ".......5X3......",
    "......5X##3.....",
    ".....5X####3....",
    "....5X###sss3...",
    "...4444##s3333..",
    "......5X#s3.....",
    "......5X#s3.....",
    "......5X#s3.....",
    "......5X#s3.....",
    "......5Xss3.....",
    "......53333.....",
    "................",
    "................",
    "................",
};
const std::vector<std::string> findCloseMap = {
    "................",
    "................",
    "................",
    "................",
    "................",
    ".....3.....3....",
    "....3X2...3X2...",
    "...3Xx#2.3X#z2..",
    "....2###3X#s1...",
    ".....2####s1....",
    "......3###2.....",
    ".....3X####2....",
    "....3X#s2###2...",
    "...3X#s1.2#zs2..",
    "....2z1...2s1...",
    ".....2.....2....",
    "................",
    "................",
    "................",
};

// The search field's frame, inside which the field and its background lie.
const int FrameWidth = 123;
const int FrameHeight = 22;

}

// Globals within one source file are initialised from top to bottom, so the icons must stay below
// the maps and palettes they are made from.
const IconPair findDownIcon = makeIconPair(findDownMap, findArrowColoured, findArrowGrey);
const IconPair findUpIcon = makeIconPair(findUpMap, findArrowColoured, findArrowGrey);
const IconPair findCloseIcon = makeIconPair(findCloseMap, findCloseColoured, findCloseGrey);

FindBar::FindBar(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<FindBarEventHandler> eventHandler)
    : Widget(std::move(parent)),
      eventHandler_(std::move(eventHandler)),
      isOpen_(false),
      found_(true),
      forward_(true)
{}

// The children take the bar as both parent and event handler through shared pointers to it, which
// do not exist yet while the constructor runs.
void FindBar::afterConstruct_(std::shared_ptr<FindBar> self) {
    textField_ = std::make_shared<TextField>(CtorTag(), self, self);
    textField_->setStopEditingOnSubmit(false);
    downButton_ = std::make_shared<IconButton>(CtorTag(), findDownIcon, self, self);
    upButton_ = std::make_shared<IconButton>(CtorTag(), findUpIcon, self, self);
    closeButton_ = std::make_shared<IconButton>(CtorTag(), findCloseIcon, self, self);
}

void FindBar::open() {
    if(isOpen_) {
        return;
    }
    isOpen_ = true;
    found_ = true;
    // The old search is forgotten before the text is cleared, so an empty text then has no search
    // to stop. Reopening thus starts afresh, forwards and with the field in its normal colour.
    lastSearch_.reset();
    textField_->setText("");
    forward_ = true;
}

void FindBar::focusSearchField() {
    textField_->takeFocusAndSelectAll();
}

void FindBar::close() {
    if(!isOpen_) {
        return;
    }
    // Cleared before the notices are posted, so that a second call returns early and each opening
    // is closed only once.
    isOpen_ = false;
    postTask(eventHandler_, &FindBarEventHandler::onStopFind, false);
    postTask(eventHandler_, &FindBarEventHandler::onFindBarClose);
}

void FindBar::findNext() {
    if(isOpen_) {
        // Repeats the last direction used: after the up button, this and a submitted text go on
        // upwards until the down button is pressed.
        find(textField_->text(), forward_);
    }
}

void FindBar::setFindResult(bool found) {
    // A result that arrives after closing is ignored, and an unchanged one causes no redraw.
    if(isOpen_ && found != found_) {
        found_ = found;
        onWidgetViewDirty();
    }
}

void FindBar::onTextFieldSubmitted(std::string text) {
    if(isOpen_) {
        find(text, forward_);
    }
}

void FindBar::onTextFieldTextChanged() {
    if(isOpen_) {
        // The return value is ignored on purpose of the flow: a text that equals the current
        // search must not step to another match, as find would.
        updateSearch_(textField_->text());
    }
}

void FindBar::onTextFieldEscKeyDown() {
    close();
}

void FindBar::onIconButtonPressed(std::weak_ptr<IconButton> button) {
    std::shared_ptr<IconButton> pressed = button.lock();
    if(pressed == closeButton_) {
        close();
    }
    // This also catches the close button just handled, since close has cleared isOpen_.
    if(!isOpen_) {
        return;
    }
    if(pressed == downButton_) {
        find(textField_->text(), true);
    } else if(pressed == upButton_) {
        find(textField_->text(), false);
    }
}

void FindBar::onIconButtonEnterKeyDown() {
    findNext();
}

void FindBar::onIconButtonEscKeyDown() {
    close();
}

void FindBar::onViewportUpdated() {
    ImageSlice area = viewport();
    // The arguments are left, right, top and bottom, with right and bottom exclusive. The field is
    // 115 by 16 pixels inside the 123 by 22 frame; the buttons follow without gaps, each 19 wide,
    // from 123 to 180.
    textField_->setViewport(area.subRect(4, 119, 2, 18));
    downButton_->setViewport(area.subRect(123, 142, 0, 22));
    upButton_->setViewport(area.subRect(142, 161, 0, 22));
    closeButton_->setViewport(area.subRect(161, 180, 0, 22));
}

void FindBar::onRender() {
    if(!isOpen_) {
        return;
    }
    ImageSlice area = viewport();
    drawSunkenFrame(area, FrameWidth, FrameHeight);
    // Leaves the two-pixel frame untouched and fills from 2 to 121 across and 2 to 20 down: white
    // normally, pink when the text was not found.
    if(found_) {
        area.fill(2, FrameWidth - 2, 2, FrameHeight - 2, 255, 255, 255);
    } else {
        area.fill(2, FrameWidth - 2, 2, FrameHeight - 2, 255, 176, 176);
    }
}

std::vector<std::shared_ptr<Widget>> FindBar::children() {
    return {textField_, downButton_, upButton_, closeButton_};
}

void FindBar::find(const std::string& text, bool forward) {
    REQUIRE(isOpen_);
    forward_ = forward;
    // Only an unchanged text steps on. Submitting "cat" after it was typed posts onFind with
    // "cat", true, true; pressing the up button then posts "cat", false, true. A new text has
    // already been sent by updateSearch_, so posting here as well would search twice.
    if(!updateSearch_(text)) {
        postTask(eventHandler_, &FindBarEventHandler::onFind, text, forward, true);
    }
}

// Starts a new search for a changed text, or stops it for an empty one;
// false when the text is the search already in progress.
bool FindBar::updateSearch_(const std::string& text) {
    REQUIRE(isOpen_);
    if(text.empty()) {
        if(lastSearch_) {
            postTask(eventHandler_, &FindBarEventHandler::onStopFind, true);
            lastSearch_.reset();
        }
        // With no text nothing can be missing, so a pink field left by the last search returns to
        // white.
        if(!found_) {
            found_ = true;
            onWidgetViewDirty();
        }
        return true;
    }
    if(text == lastSearch_) {
        return false;
    }
    // A new search starts forwards even when it was begun with the up button; the direction in
    // forward_ counts from the next step on.
    postTask(eventHandler_, &FindBarEventHandler::onFind, text, true, false);
    lastSearch_ = text;
    return true;
}
