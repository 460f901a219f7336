#pragma once

// The editable one-line text field: caret, selection, caret blink, keyboard
// and mouse editing and the host clipboard. UI thread only.

#include <cstddef>
#include <memory>
#include <string>

#include "widget.hpp"

class ScrollingTextLayout;
class Timeout;

// How a text field reports to its owner; every report is posted.
class TextFieldEventHandler {
public:
    virtual void onTextFieldSubmitted(std::string) {}
    virtual void onTextFieldLostFocus() {}
    virtual void onTextFieldTextChanged() {}
    virtual void onTextFieldUpDownKeyDown(bool) {}
    virtual void onTextFieldEscKeyDown() {}
    virtual void onTextFieldUpDownKeyUp(bool) {}
    virtual void onTextFieldWheelEvent(int) {}

protected:
    ~TextFieldEventHandler() = default;
};

class TextField : public Widget, public std::enable_shared_from_this<TextField> {
public:
    // The most bytes of text a field holds; longer texts are cut at a
    // character boundary. Pango's caret moves take time quadratic in the
    // text's length, so the limit keeps every key press short.
    static constexpr size_t MaxTextLength = 2048;

    TextField(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<TextFieldEventHandler> eventHandler);

    // Ends editing without a report and shows the text from its start.
    void setText(const std::string& text);
    std::string text() const;
    // Starts editing with the anchor at start and the caret at end.
    void setSelection(int start, int end);
    void takeFocusAndSelectAll();
    void setSubmitEmptyText(bool submitEmptyText);
    void setStopEditingOnSubmit(bool stopEditingOnSubmit);
    bool isFocused() const { return focused_; }
    // Whether the user is editing: the caret or a selection is shown.
    bool isEditing() const { return editing_; }

protected:
    void onViewportUpdated() override;
    void onRender() override;
    void onMouseDown(int x, int y, int button) override;
    void onMouseUp(int x, int y, int button) override;
    void onMouseDoubleClick(int x, int y) override;
    void onMouseWheel(int x, int y, int delta) override;
    void onMouseMove(int x, int y) override;
    void onKeyDown(int key) override;
    void onKeyUp(int key) override;
    void onGainFocus(int x, int y) override;
    void onLoseFocus() override;

private:
    void stopEditing();
    void restartCursorBlink();
    void blink_();
    void insertText(std::string bytes);
    void deleteSelection();
    void typeKey(int key);
    void copySelection();
    void paste();
    void submit_();
    void markSelection_(const ImageSlice& area);
    int textSize_() const;

    std::weak_ptr<TextFieldEventHandler> eventHandler_;
    std::shared_ptr<ScrollingTextLayout> textLayout_;
    bool stopEditingOnSubmit_;
    bool submitEmptyText_;
    bool focused_;
    bool dragging_;
    bool shiftDown_;
    bool ctrlDown_;
    bool editing_;
    int selectionStart_;
    int selectionEnd_;
    bool cursorVisible_;
    std::shared_ptr<Timeout> blinkTimeout_;
};
