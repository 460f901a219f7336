#pragma once

// The control bar's spin box for the window's image quality: the current
// label in a text field and two arrow buttons that step through the labels.
// UI thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "text_field.hpp"
#include "widget.hpp"

class Timeout;

// How the quality selector reports to the control bar; every report is posted.
class QualitySelectorEventHandler {
public:
    virtual void onQualityChanged(int choiceIdx) = 0;

protected:
    ~QualitySelectorEventHandler() = default;
};

class QualitySelector : public Widget, public TextFieldEventHandler, public std::enable_shared_from_this<QualitySelector> {
public:
    // The labels must not be empty and choiceIdx must be one of them.
    QualitySelector(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<QualitySelectorEventHandler> eventHandler,
                    std::vector<std::string> labels, size_t choiceIdx);
    // Makes the field; called by the maker right after making the selector.
    void afterConstruct_(std::shared_ptr<QualitySelector> self);

    void onTextFieldSubmitted(std::string text) override;
    void onTextFieldLostFocus() override;
    void onTextFieldUpDownKeyDown(bool down) override;
    void onTextFieldUpDownKeyUp(bool down) override;
    void onTextFieldWheelEvent(int delta) override;

protected:
    void onViewportUpdated() override;
    void onRender() override;
    std::vector<std::shared_ptr<Widget>> children() override;
    void onMouseDown(int x, int y, int button) override;
    void onMouseUp(int x, int y, int button) override;
    void onMouseWheel(int x, int y, int delta) override;
    void onKeyDown(int key) override;
    void onKeyUp(int key) override;
    void onGainFocus(int x, int y) override;
    void onLoseFocus() override;

private:
    void setChoice_(size_t choiceIdx);
    void updateText_();
    void step(int delta);
    void stepAndRepeat_(int delta, bool first);
    void chooseByText_(const std::string& text);
    void stopRepeat_();
    void drawArrow(int top, bool up, bool pressed, bool enabled);

    std::weak_ptr<QualitySelectorEventHandler> eventHandler_;
    std::shared_ptr<TextField> textField_;
    std::shared_ptr<Timeout> repeatDelayTimeout_;
    std::shared_ptr<Timeout> repeatTimeout_;
    std::vector<std::string> labels_;
    size_t choiceIdx_;
    bool focused_;
    bool upKeyDown_;
    bool downKeyDown_;
    bool upHeld_;
    bool downHeld_;
};
