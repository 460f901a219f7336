#pragma once

// The top of a window's widget tree: splits the window image between the
// control bar (the top rows) and the browser area below it. Without the
// control bar in the configuration, the browser area takes the whole image
// and the control bar, still made, neither draws nor gets input. UI thread only.
//
// The window's root widget is BasicRootWidget with the control bar and the
// browser area and their event-handler interfaces.

#include <memory>
#include <vector>

#include "browser_area.hpp"
#include "common.hpp"
#include "control_bar.hpp"
#include "widget.hpp"

constexpr int ControlBarHeight = 27;

// Whether the configuration shows the control bar; needs the global object.
bool isControlBarShown();

// The children in drawing order: the control bar only while it is shown.
std::vector<std::shared_ptr<Widget>> rootChildren(std::shared_ptr<Widget> controlBar, std::shared_ptr<Widget> browserArea);

// Gives both children their part of the root's viewport.
void layOutRootChildren(const ImageSlice& viewport, Widget& controlBar, Widget& browserArea);

template <typename ControlBarT, typename ControlBarEventHandlerT, typename BrowserAreaT, typename BrowserAreaEventHandlerT>
class BasicRootWidget : public Widget {
public:
    BasicRootWidget(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<ControlBarEventHandlerT> controlBarEventHandler,
                    std::weak_ptr<BrowserAreaEventHandlerT> browserAreaEventHandler, bool showSoftNavigationButtons)
        : Widget(std::move(parent)),
          showSoftNavigationButtons_(showSoftNavigationButtons),
          controlBarEventHandler_(std::move(controlBarEventHandler)),
          browserAreaEventHandler_(std::move(browserAreaEventHandler))
    {}

    // Makes both children and hands the handlers on; called by the window
    // right after making the root widget, before its first viewport.
    void afterConstruct_(std::shared_ptr<BasicRootWidget> self) {
        auto controlBar = std::make_shared<ControlBarT>(CtorTag(), self, controlBarEventHandler_, showSoftNavigationButtons_);
        controlBar->afterConstruct_(controlBar);
        controlBar_ = controlBar;
        browserArea_ = std::make_shared<BrowserAreaT>(CtorTag(), self, browserAreaEventHandler_);
        controlBarEventHandler_.reset();
        browserAreaEventHandler_.reset();
    }

    // Also while the control bar is hidden.
    std::shared_ptr<ControlBarT> controlBar() const { return controlBar_; }
    std::shared_ptr<BrowserAreaT> browserArea() const { return browserArea_; }

protected:
    void onViewportUpdated() override {
        REQUIRE(controlBar_ && browserArea_);
        layOutRootChildren(viewport(), *controlBar_, *browserArea_);
    }
    std::vector<std::shared_ptr<Widget>> children() override { return rootChildren(controlBar_, browserArea_); }

private:
    bool showSoftNavigationButtons_;
    std::weak_ptr<ControlBarEventHandlerT> controlBarEventHandler_;
    std::weak_ptr<BrowserAreaEventHandlerT> browserAreaEventHandler_;
    std::shared_ptr<ControlBarT> controlBar_;
    std::shared_ptr<BrowserAreaT> browserArea_;
};

using RootWidget = BasicRootWidget<ControlBar, ControlBarEventHandler, BrowserArea, BrowserAreaEventHandler>;
