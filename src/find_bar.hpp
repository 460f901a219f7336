#pragma once

// The find-in-page strip of the control bar: a search field and the down, up
// and close buttons, turning typing, Enter, Escape and clicks into find
// requests. UI thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "icon_button.hpp"
#include "text_field.hpp"
#include "widget.hpp"

// The find bar's buttons, 16 x 19 pixels each.
extern const IconPair findDownIcon;
extern const IconPair findUpIcon;
extern const IconPair findCloseIcon;

// How the find bar reports to the control bar; every report is posted.
class FindBarEventHandler {
public:
    virtual void onFindBarClose() = 0;
    // A new search when findNext is false, else the next match in the direction.
    virtual void onFind(std::string text, bool forward, bool findNext) = 0;
    virtual void onStopFind(bool clearSelection) = 0;

protected:
    ~FindBarEventHandler() = default;
};

class FindBar : public Widget, public TextFieldEventHandler, public IconButtonEventHandler {
public:
    FindBar(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<FindBarEventHandler> eventHandler);
    // Makes the children; called by the maker right after making the bar.
    void afterConstruct_(std::shared_ptr<FindBar> self);

    // Opens the bar with an empty field; does nothing on an open bar.
    void open();
    void focusSearchField();
    void close();
    // Repeats the current search in the last direction.
    void findNext();
    void setFindResult(bool found);

    void onTextFieldSubmitted(std::string text) override;
    void onTextFieldTextChanged() override;
    void onTextFieldEscKeyDown() override;
    void onIconButtonPressed(std::weak_ptr<IconButton> button) override;
    void onIconButtonEnterKeyDown() override;
    void onIconButtonEscKeyDown() override;

protected:
    void onViewportUpdated() override;
    void onRender() override;
    std::vector<std::shared_ptr<Widget>> children() override;

private:
    void find(const std::string& text, bool forward);
    bool updateSearch_(const std::string& text);

    std::weak_ptr<FindBarEventHandler> eventHandler_;
    std::shared_ptr<TextField> textField_;
    std::shared_ptr<IconButton> downButton_;
    std::shared_ptr<IconButton> upButton_;
    std::shared_ptr<IconButton> closeButton_;
    bool isOpen_;
    bool found_;
    std::optional<std::string> lastSearch_;
    bool forward_;
};
