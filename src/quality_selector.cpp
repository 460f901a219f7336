/*
 * Turns arrow clicks, wheel turns, up and down keys and typed text into a choice among a fixed
 * list of labels. These paths end in setChoice_ or, for text that matches no label, in
 * updateText_; setChoice_ posts the new index to the event handler only when it differs from the
 * old one. A mouse press on an arrow keeps stepping through two timeouts until the button is
 * released.
 */
#include "quality_selector.hpp"

#include <algorithm>

#include "common.hpp"
#include "timeout.hpp"

namespace {

const int UpKey = -38;
const int DownKey = -40;

const int Width = 48;
const int Height = 22;
// The arrows' hit rectangle, one column wider than the drawn buttons.
const int ArrowsLeft = 31;
const int ArrowsRight = 46;
const int ArrowsTop = 2;
const int ArrowsBottom = 19;
// Each button is nine rows high: the upper covers rows 2 to 10 and the lower rows 11 to 19, so
// this row divides the clicks.
const int LowerArrowTop = 11;

// Without spaces and with the capitals made small.
std::string normalizeLabel(const std::string& text) {
    std::string ret;
    std::copy_if(text.begin(), text.end(), std::back_inserter(ret), [](char c) { return c != ' '; });
    return asciiToLower(ret);
}

// Runs inside the constructor's initialiser list; since the labels never change afterwards, size()
// - 1 in step cannot wrap below zero.
std::vector<std::string> checkedLabels(std::vector<std::string> labels, size_t choiceIdx) {
    REQUIRE(!labels.empty());
    REQUIRE(choiceIdx < labels.size());
    return labels;
}

// A three-row triangle around (cx, cy); dir -1 points up, +1 down.
void drawTriangle(const ImageSlice& area, int cx, int cy, int dir, uint8_t value) {
    // With dir -1 and cy 6 this puts one pixel in row 5, three in row 6 and five in row 7.
    area.fill(cx, cx + 1, cy + dir, cy + dir + 1, value);
    area.fill(cx - 1, cx + 2, cy, cy + 1, value);
    area.fill(cx - 2, cx + 3, cy - dir, cy - dir + 1, value);
}

}

QualitySelector::QualitySelector(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<QualitySelectorEventHandler> eventHandler,
                                 std::vector<std::string> labels, size_t choiceIdx)
    : Widget(std::move(parent)),
      eventHandler_(std::move(eventHandler)),
      repeatDelayTimeout_(std::make_shared<Timeout>(500)),
      repeatTimeout_(std::make_shared<Timeout>(50)),
      labels_(checkedLabels(std::move(labels), choiceIdx)),
      choiceIdx_(choiceIdx),
      focused_(false),
      upKeyDown_(false),
      downKeyDown_(false),
      upHeld_(false),
      downHeld_(false)
{}

// The field needs a shared pointer to the selector, which the constructor cannot give.
// onViewportUpdated uses the field, so this must run before the first viewport.
void QualitySelector::afterConstruct_(std::shared_ptr<QualitySelector> self) {
    textField_ = std::make_shared<TextField>(CtorTag(), self, self);
    updateText_();
}

void QualitySelector::onTextFieldSubmitted(std::string text) {
    chooseByText_(text);
}

void QualitySelector::onTextFieldLostFocus() {
    chooseByText_(textField_->text());
}

void QualitySelector::onTextFieldUpDownKeyDown(bool down) {
    onKeyDown(down ? DownKey : UpKey);
}

void QualitySelector::onTextFieldUpDownKeyUp(bool down) {
    onKeyUp(down ? DownKey : UpKey);
}

void QualitySelector::onTextFieldWheelEvent(int delta) {
    if(delta != 0 && (focused_ || textField_->isFocused())) {
        step(delta > 0 ? 1 : -1);
    }
}

void QualitySelector::onViewportUpdated() {
    textField_->setViewport(viewport().subRect(4, 29, 2, 18));
}

void QualitySelector::onRender() {
    ImageSlice area = viewport();
    drawSunkenFrame(area, Width, Height);
    area.fill(2, 31, 2, 20, 255);
    drawArrow(ArrowsTop, true, upKeyDown_ || upHeld_, choiceIdx_ + 1 < labels_.size());
    drawArrow(LowerArrowTop, false, downKeyDown_ || downHeld_, choiceIdx_ > 0);
}

std::vector<std::shared_ptr<Widget>> QualitySelector::children() {
    return {textField_};
}

void QualitySelector::onMouseDown(int x, int y, int button) {
    if(button != 0 || x < ArrowsLeft || x > ArrowsRight || y < ArrowsTop || y > ArrowsBottom) {
        return;
    }
    // Ends any repeat still running, and must come before the held flag is set because it clears
    // both flags.
    stopRepeat_();
    if(y < LowerArrowTop) {
        upHeld_ = true;
        stepAndRepeat_(1, true);
    } else {
        downHeld_ = true;
        stepAndRepeat_(-1, true);
    }
    onWidgetViewDirty();
}

void QualitySelector::onMouseUp(int, int, int button) {
    if(button != 0) {
        return;
    }
    stopRepeat_();
    onWidgetViewDirty();
}

void QualitySelector::onMouseWheel(int, int, int delta) {
    onTextFieldWheelEvent(delta);
}

void QualitySelector::onKeyDown(int key) {
    if(key != UpKey && key != DownKey) {
        return;
    }
    upKeyDown_ = key == UpKey;
    downKeyDown_ = key == DownKey;
    step(key == UpKey ? 1 : -1);
    onWidgetViewDirty();
}

void QualitySelector::onKeyUp(int key) {
    if(key != UpKey && key != DownKey) {
        return;
    }
    upKeyDown_ = false;
    downKeyDown_ = false;
    onWidgetViewDirty();
}

void QualitySelector::onGainFocus(int, int) {
    focused_ = true;
}

void QualitySelector::onLoseFocus() {
    focused_ = false;
}

// The text is written back even for an unchanged choice, so that typed text in another spelling
// turns into the label itself.
void QualitySelector::setChoice_(size_t choiceIdx) {
    REQUIRE(choiceIdx < labels_.size());
    if(choiceIdx != choiceIdx_) {
        choiceIdx_ = choiceIdx;
        postTask(eventHandler_, &QualitySelectorEventHandler::onQualityChanged, (int)choiceIdx);
        onWidgetViewDirty();
    }
    updateText_();
}

void QualitySelector::updateText_() {
    REQUIRE(choiceIdx_ < labels_.size());
    textField_->setText(labels_[choiceIdx_]);
}

void QualitySelector::step(int delta) {
    if(delta > 0) {
        setChoice_(std::min(choiceIdx_ + (size_t)delta, labels_.size() - 1));
    } else if(delta < 0) {
        // Widening before the negation keeps the smallest int from overflowing. From index 3 a
        // delta of -1 gives 2; from index 0 it stays 0.
        size_t down = (size_t)-(int64_t)delta;
        setChoice_(choiceIdx_ > down ? choiceIdx_ - down : 0);
    }
}

// The first step waits for the longer timeout and later ones for the shorter, each callback
// setting the next. The weak pointer keeps a pending repeat from holding the selector, which owns
// the timeouts, alive.
void QualitySelector::stepAndRepeat_(int delta, bool first) {
    step(delta);
    std::weak_ptr<QualitySelector> weakSelf = weak_from_this();
    (first ? repeatDelayTimeout_ : repeatTimeout_)->set([weakSelf, delta]() {
        if(std::shared_ptr<QualitySelector> self = weakSelf.lock()) {
            self->stepAndRepeat_(delta, false);
        }
    });
}

// An exact match goes first, so labels that differ only in case or spaces stay distinguishable;
// otherwise the first label equal after normalising wins, and without one the current label
// returns to the field.
void QualitySelector::chooseByText_(const std::string& text) {
    auto exact = std::find(labels_.begin(), labels_.end(), text);
    if(exact != labels_.end()) {
        setChoice_((size_t)(exact - labels_.begin()));
        return;
    }
    std::string wanted = normalizeLabel(text);
    auto similar = std::find_if(labels_.begin(), labels_.end(), [&](const std::string& label) { return normalizeLabel(label) == wanted; });
    if(similar != labels_.end()) {
        setChoice_((size_t)(similar - labels_.begin()));
        return;
    }
    updateText_();
}

void QualitySelector::stopRepeat_() {
    repeatDelayTimeout_->clear(false);
    repeatTimeout_->clear(false);
    upHeld_ = false;
    downHeld_ = false;
}

void QualitySelector::drawArrow(int top, bool up, bool pressed, bool enabled) {
    ImageSlice area = viewport();
    // A button at the end of the list is drawn raised even while held; a pressed one swaps its
    // light and dark edges and moves the triangle by one pixel.
    bool p = pressed && enabled;
    area.fill(31, 45, top, top + 1, p ? 128 : 192);
    area.fill(31, 32, top + 1, top + 8, p ? 128 : 192);
    area.fill(31, 46, top + 8, top + 9, p ? 255 : 0);
    area.fill(45, 46, top, top + 8, p ? 255 : 0);
    area.fill(32, 44, top + 1, top + 2, p ? 0 : 255);
    area.fill(32, 33, top + 2, top + 7, p ? 0 : 255);
    area.fill(32, 45, top + 7, top + 8, p ? 192 : 128);
    area.fill(44, 45, top + 1, top + 7, p ? 192 : 128);
    area.fill(33, 44, top + 2, top + 7, 192);
    int cx = 38 + p;
    int cy = top + 4 + p;
    int dir = up ? -1 : 1;
    if(enabled) {
        drawTriangle(area, cx, cy, dir, 0);
    } else {
        // The grey triangle must come second, as it covers all but the shifted white edge.
        drawTriangle(area, cx + 1, cy + 1, dir, 255);
        drawTriangle(area, cx, cy, dir, 128);
    }
}
