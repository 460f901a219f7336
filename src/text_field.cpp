/*
 * Implements a one-line text input. selectionStart_ is the anchor and selectionEnd_ the caret,
 * both byte indexes into the text of textLayout_ that count only while editing_ is set. Mouse and
 * key handlers end mostly in setSelection, which starts editing, scrolls to the caret and restarts
 * the blink, or in insertText, through which typing, deleting and pasting change the text.
 * Submits, text changes and other events are posted to a handler that is held weakly, so the field
 * doesn't keep it alive.
 */
#include "text_field.hpp"

#include <algorithm>

#include "clipboard.hpp"
#include "common.hpp"
#include "key.hpp"
#include "text.hpp"
#include "timeout.hpp"

namespace {

// Special keys are negative and characters positive, which is why onKeyDown can type whatever is
// above 0.
const int BackspaceKey = -8;
const int EnterKey = -13;
const int ShiftKey = -16;
const int CtrlKey = -17;
const int EscapeKey = -27;
const int SpaceKey = -32;
const int EndKey = -35;
const int HomeKey = -36;
const int LeftKey = -37;
const int UpKey = -38;
const int RightKey = -39;
const int DownKey = -40;
const int DeleteKey = -46;

// The caret band: the bottom rows of the field.
const int BandHeight = 14;

// Accepts both cases, so shortcuts work with either: for 'c' that is 99 and 99 - 97 + 65 = 67.
bool isLetter(int key, char lower) {
    return key == lower || key == lower - 'a' + 'A';
}

}

TextField::TextField(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<TextFieldEventHandler> eventHandler)
    : Widget(std::move(parent)),
      eventHandler_(std::move(eventHandler)),
      textLayout_(std::make_shared<ScrollingTextLayout>()),
      stopEditingOnSubmit_(true),
      submitEmptyText_(true),
      focused_(false),
      dragging_(false),
      shiftDown_(false),
      ctrlDown_(false),
      editing_(false),
      selectionStart_(0),
      selectionEnd_(0),
      cursorVisible_(false),
      blinkTimeout_(std::make_shared<Timeout>(500))
{
    setCursor(TextCursor);
}

void TextField::setText(const std::string& text) {
    // Editing ends first because the old selection indexes may lie past the end of the new text or
    // inside one of its characters.
    stopEditing();
    textLayout_->setText(utf8Prefix(text, MaxTextLength));
    textLayout_->setOffset(0);
    onWidgetViewDirty();
}

std::string TextField::text() const {
    return textLayout_->text();
}

// start is the anchor and end the caret, so start may be the larger. Both must stand at character
// boundaries.
void TextField::setSelection(int start, int end) {
    REQUIRE(start >= 0 && start <= (int)textLayout_->text().size());
    REQUIRE(end >= 0 && end <= (int)textLayout_->text().size());
    // An unchanged selection returns early, so a drag within one character doesn't keep resetting
    // the blink.
    if(editing_ && selectionStart_ == start && selectionEnd_ == end) {
        return;
    }
    editing_ = true;
    selectionStart_ = start;
    selectionEnd_ = end;
    // The caret shows at once and stays for a full blink period after each move.
    cursorVisible_ = true;
    textLayout_->makeIndexVisible(end);
    restartCursorBlink();
    onWidgetViewDirty();
}

void TextField::takeFocusAndSelectAll() {
    takeFocus();
    setSelection(0, textSize_());
}

void TextField::setSubmitEmptyText(bool submitEmptyText) {
    submitEmptyText_ = submitEmptyText;
}

void TextField::setStopEditingOnSubmit(bool stopEditingOnSubmit) {
    stopEditingOnSubmit_ = stopEditingOnSubmit;
}

void TextField::onViewportUpdated() {
    // This also clamps the offset again, so a field that grew wider scrolls back when its text
    // allows.
    textLayout_->setWidth(viewport().width());
}

void TextField::onRender() {
    ImageSlice area = viewport();
    int height = area.height();
    // The text has to be painted before the selection, because markSelection_ recognises it by its
    // black pixels.
    textLayout_->render(area, 0);
    if(!editing_) {
        return;
    }
    int anchorX = textLayout_->indexToX(selectionStart_);
    int caretX = textLayout_->indexToX(selectionEnd_);
    // The caret's own column is left out of the highlight: anchor 10 and caret 30 mark columns 10
    // to 29, anchor 30 and caret 10 mark 11 to 29.
    if(anchorX < caretX) {
        markSelection_(area.subRect(anchorX, caretX, height - BandHeight, height));
    } else if(anchorX > caretX) {
        markSelection_(area.subRect(caretX + 1, anchorX, height - BandHeight, height));
    }
    if(cursorVisible_) {
        area.fill(caretX, caretX + 1, height - BandHeight, height, 0);
    }
}

void TextField::onMouseDown(int x, int, int button) {
    if(button != 0) {
        return;
    }
    // The first press on an idle field selects everything and starts no drag. Later presses place
    // the caret, and with Shift down the anchor stays where it is.
    if(editing_) {
        dragging_ = true;
        int idx = textLayout_->xCoordToIndex(x);
        setSelection(shiftDown_ ? selectionStart_ : idx, idx);
    } else {
        setSelection(0, textSize_());
    }
}

void TextField::onMouseUp(int, int, int button) {
    if(button == 0) {
        dragging_ = false;
    }
}

void TextField::onMouseDoubleClick(int, int) {
    setSelection(0, textSize_());
}

void TextField::onMouseWheel(int, int, int delta) {
    postTask(eventHandler_, &TextFieldEventHandler::onTextFieldWheelEvent, delta);
}

void TextField::onMouseMove(int x, int) {
    // Editing can end while the button is still down, for instance by a submit; without the second
    // test the next move would start it again.
    if(dragging_ && editing_) {
        setSelection(selectionStart_, textLayout_->xCoordToIndex(x));
    }
}

// The order of the branches matters: the Ctrl shortcuts must come before the key > 0 case, which
// would type their letters.
void TextField::onKeyDown(int key) {
    REQUIRE(isValidKey(key));
    if(key == ShiftKey) {
        shiftDown_ = true;
    } else if(key == CtrlKey) {
        ctrlDown_ = true;
    } else if(key == DownKey || key == UpKey) {
        postTask(eventHandler_, &TextFieldEventHandler::onTextFieldUpDownKeyDown, key == DownKey);
    } else if(key == EscapeKey) {
        postTask(eventHandler_, &TextFieldEventHandler::onTextFieldEscKeyDown);
    } else if((key == LeftKey || key == RightKey) && editing_) {
        // The step starts from the caret even when a range is selected, so without Shift the range
        // collapses to one step beyond the caret, not to its edge.
        int caret = textLayout_->visualMoveIdx(selectionEnd_, key == RightKey);
        setSelection(shiftDown_ ? selectionStart_ : caret, caret);
    } else if((key == HomeKey || key == EndKey) && editing_) {
        int target = key == HomeKey ? 0 : textSize_();
        setSelection(shiftDown_ ? selectionStart_ : target, target);
    } else if(isLetter(key, 'c') && ctrlDown_) {
        copySelection();
    } else if(isLetter(key, 'x') && ctrlDown_) {
        copySelection();
        deleteSelection();
    } else if(isLetter(key, 'v') && ctrlDown_) {
        paste();
    } else if(isLetter(key, 'a') && ctrlDown_) {
        setSelection(0, textSize_());
    } else if(key > 0) {
        typeKey(key);
    } else if(key == SpaceKey && editing_) {
        insertText(" ");
    } else if((key == BackspaceKey || key == DeleteKey) && editing_) {
        if(selectionStart_ == selectionEnd_) {
            // With nothing selected, the range is stretched by one visual step and then deleted.
            // At the end of the text Delete gets the same index back, so the text stays as it is.
            selectionEnd_ = textLayout_->visualMoveIdx(selectionEnd_, key == DeleteKey);
        }
        deleteSelection();
    } else if(key == EnterKey && editing_) {
        submit_();
    }
}

void TextField::onKeyUp(int key) {
    REQUIRE(isValidKey(key));
    if(key == DownKey || key == UpKey) {
        postTask(eventHandler_, &TextFieldEventHandler::onTextFieldUpDownKeyUp, key == DownKey);
    } else if(key == ShiftKey) {
        shiftDown_ = false;
    } else if(key == CtrlKey) {
        ctrlDown_ = false;
    }
}

void TextField::onGainFocus(int, int) {
    focused_ = true;
}

void TextField::onLoseFocus() {
    focused_ = false;
    // The handler hears of lost focus only if it interrupted editing; after a submit that stopped
    // editing, it does not.
    if(editing_) {
        stopEditing();
        postTask(eventHandler_, &TextFieldEventHandler::onTextFieldLostFocus);
    }
}

// Leaves text and selection indexes alone and tells the handler nothing; callers post their own
// event.
void TextField::stopEditing() {
    if(!editing_) {
        return;
    }
    editing_ = false;
    blinkTimeout_->clear(false);
    onWidgetViewDirty();
}

void TextField::restartCursorBlink() {
    blinkTimeout_->clear(false);
    std::weak_ptr<TextField> weakSelf = weak_from_this();
    // The callback holds the field weakly, so a pending blink doesn't keep it alive. blink_ sets
    // the next timeout itself, and the chain ends once editing_ is off.
    blinkTimeout_->set([weakSelf]() {
        if(std::shared_ptr<TextField> self = weakSelf.lock()) {
            self->blink_();
        }
    });
}

void TextField::blink_() {
    if(!editing_) {
        return;
    }
    cursorVisible_ = !cursorVisible_;
    onWidgetViewDirty();
    restartCursorBlink();
}

// Replaces the selection; what would take the text past its limit is left out.
void TextField::insertText(std::string bytes) {
    // paste posts this call as a task, so editing may have ended by the time it runs.
    if(!editing_) {
        return;
    }
    int lo = std::min(selectionStart_, selectionEnd_);
    int hi = std::max(selectionStart_, selectionEnd_);
    // With editing_ off, setSelection below can't return early, so it scrolls and restarts the
    // blink even if the caret lands on the old indexes.
    editing_ = false;
    blinkTimeout_->clear(false);
    onWidgetViewDirty();
    std::string oldText = textLayout_->text();
    int idx1 = lo;
    int idx2 = hi;
    REQUIRE(idx1 >= 0 && idx2 <= (int)oldText.size());
    size_t kept = oldText.size() - (size_t)(hi - lo);
    // The room is what the kept bytes leave: with a limit of 100, 95 bytes of text and 10 of them
    // selected, 85 are kept and 15 fit. std::min stops the unsigned subtraction from wrapping.
    std::string inserted = utf8Prefix(bytes, MaxTextLength - std::min(kept, MaxTextLength));
    textLayout_->setText(oldText.substr(0, (size_t)lo) + inserted + oldText.substr((size_t)hi));
    // Counts the bytes that went in, which can be fewer than were given.
    int caret = lo + (int)inserted.size();
    setSelection(caret, caret);
    postTask(eventHandler_, &TextFieldEventHandler::onTextFieldTextChanged);
}

void TextField::deleteSelection() {
    if(editing_) {
        insertText(std::string());
    }
}

void TextField::typeKey(int key) {
    if(!editing_) {
        return;
    }
    KeyUTF8 utf8 = keyToUTF8(key);
    insertText(std::string(utf8.bytes, (size_t)utf8.length));
}

void TextField::copySelection() {
    if(!editing_) {
        return;
    }
    int idx1 = std::min(selectionStart_, selectionEnd_);
    int idx2 = std::max(selectionStart_, selectionEnd_);
    // With nothing selected the clipboard keeps its content.
    if(idx1 >= idx2) {
        return;
    }
    std::string text = textLayout_->text();
    REQUIRE(idx1 >= 0 && idx2 <= (int)text.size());
    copyTextToClipboard(text.substr((size_t)idx1, (size_t)(idx2 - idx1)));
}

// The clipboard can hold anything a remote client put there: only its
// well-formed UTF-8 is inserted.
void TextField::paste() {
    if(!editing_) {
        return;
    }
    std::string text = sanitizeUTF8String(pasteFromClipboard());
    postTask(weak_from_this(), &TextField::insertText, std::move(text));
}

void TextField::submit_() {
    std::string text = textLayout_->text();
    if(text.empty() && !submitEmptyText_) {
        // A refused empty submit leaves the field in editing.
        return;
    }
    if(stopEditingOnSubmit_) {
        stopEditing();
    }
    postTask(eventHandler_, &TextFieldEventHandler::onTextFieldSubmitted, std::move(text));
}

// Text pixels become white, the rest navy.
void TextField::markSelection_(const ImageSlice& area) {
    for(int y = 0; y < area.height(); ++y) {
        // The pitch counts pixels, hence the factor 4 to get bytes.
        uint8_t* pixel = area.data() + 4 * (size_t)y * (size_t)area.pitch();
        for(int x = 0; x < area.width(); ++x, pixel += 4) {
            // Works because onRender paints the text in grey 0 without blending. Black in the
            // background would count as text too.
            bool isText = pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0;
            pixel[0] = isText ? 255 : 128;
            pixel[1] = isText ? 255 : 0;
            pixel[2] = isText ? 255 : 0;
        }
    }
}

int TextField::textSize_() const {
    return (int)textLayout_->text().size();
}
