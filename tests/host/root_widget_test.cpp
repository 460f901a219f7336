#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "root_widget.hpp"
#include "widget_test_support.hpp"

namespace {

using Log = std::vector<std::string>;

// The handlers are empty because the tests only ask whether the child was given the same object.
struct BarHandlerStandIn {};
struct AreaHandlerStandIn {};

// Paints its whole viewport in one grey and records the presses it gets.
class PaintingStandIn : public Widget {
public:
    PaintingStandIn(std::weak_ptr<WidgetParent> parent, uint8_t value, std::string name)
        : Widget(std::move(parent)), value_(value), name_(std::move(name)) {}

    // One entry a press, such as "bar 5,26", with the position in the widget's own coordinates.
    Log presses;

protected:
    void onRender() override {
        // The viewport is filled from edge to edge, so a child given too large or too small a
        // slice shows up in the row greys.
        ImageSlice area = viewport();
        area.fill(0, area.width(), 0, area.height(), value_);
    }
    void onMouseDown(int x, int y, int) override { presses.push_back(name_ + " " + std::to_string(x) + "," + std::to_string(y)); }

private:
    uint8_t value_;
    std::string name_;
};

class ControlBarStandIn : public PaintingStandIn {
public:
    ControlBarStandIn(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<BarHandlerStandIn> handler, bool showSoftNavigationButtons)
        : PaintingStandIn(std::move(parent), 100, "bar"), handler(std::move(handler)), showSoftNavigationButtons(showSoftNavigationButtons) {}

    // Becomes true only if the root calls this second step with the pointer to this very bar.
    void afterConstruct_(std::shared_ptr<ControlBarStandIn> self) { completed = self.get() == this; }

    std::weak_ptr<BarHandlerStandIn> handler;
    bool showSoftNavigationButtons;
    bool completed = false;
};

class BrowserAreaStandIn : public PaintingStandIn {
public:
    BrowserAreaStandIn(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<AreaHandlerStandIn> handler)
        : PaintingStandIn(std::move(parent), 200, "area"), handler(std::move(handler)) {}

    std::weak_ptr<AreaHandlerStandIn> handler;
};

using Root = BasicRootWidget<ControlBarStandIn, BarHandlerStandIn, BrowserAreaStandIn, AreaHandlerStandIn>;

// The configuration has to exist before the WidgetTest base is constructed, so the fixtures build
// it in a function they can call in the initialiser.
Config withControlBar(bool shown) {
    Config config;
    config.showControlBar = shown;
    return config;
}

class RootWidgetTest : public WidgetTest {
protected:
    explicit RootWidgetTest(bool controlBarShown = true) : WidgetTest(withControlBar(controlBarShown)) {
        window = std::make_shared<RecordingParent>();
        barHandler = std::make_shared<BarHandlerStandIn>();
        areaHandler = std::make_shared<AreaHandlerStandIn>();
        root = std::make_shared<Root>(CtorTag(), window, barHandler, areaHandler, true);
        // This makes the two children. Setting the viewport first would end the program, as the
        // death test below shows.
        root->afterConstruct_(root);
        image = ImageSlice::createImage(800, 600, 7);
        root->setViewport(image);
    }

    // The grey of each row's first and last pixel, which must agree.
    std::vector<int> rowGreys() {
        // Renders first, so the result is the present state. Red stands for the grey, and
        // comparing the first with the last column finds a row that was not painted across its
        // whole width.
        root->render();
        std::vector<int> ret;
        for(int y = 0; y < image.height(); ++y) {
            EXPECT_EQ(pixelRGB(image, 0, y), pixelRGB(image, image.width() - 1, y)) << y;
            ret.push_back(std::get<0>(pixelRGB(image, 0, y)));
        }
        return ret;
    }

    std::shared_ptr<RecordingParent> window;
    std::shared_ptr<BarHandlerStandIn> barHandler;
    std::shared_ptr<AreaHandlerStandIn> areaHandler;
    std::shared_ptr<Root> root;
    ImageSlice image = ImageSlice::createImage(0, 0, 0);
};

class RootWidgetWithoutControlBarTest : public RootWidgetTest {
protected:
    // The flag passes through the base constructor because the configuration is fixed before this
    // body runs.
    RootWidgetWithoutControlBarTest() : RootWidgetTest(false) {}
};

std::vector<int> rows(int count, int value) {
    return std::vector<int>(count, value);
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(RootWidgetTest, ChildrenAreMadeWithTheHandlersAndTheNavigationFlag) {
    // The bar's grey is 100 and the area's 200, so either can be told from the background, 7.
    ControlBarStandIn& bar = *root->controlBar();
    EXPECT_TRUE(bar.completed);
    EXPECT_EQ(bar.handler.lock(), barHandler);
    EXPECT_TRUE(bar.showSoftNavigationButtons);
    EXPECT_EQ(root->browserArea()->handler.lock(), areaHandler);
}

TEST_F(RootWidgetTest, ControlBarTakesTheTop27RowsAndTheBrowserAreaTheRest) {
    ImageSlice bar = root->controlBar()->viewport();
    ImageSlice area = root->browserArea()->viewport();
    // Of 600 rows the bar takes 27, which leaves 573 for the area, starting at row 27.
    EXPECT_EQ((std::vector<int>{bar.globalX(), bar.globalY(), bar.width(), bar.height()}), (std::vector<int>{0, 0, 800, 27}));
    EXPECT_EQ((std::vector<int>{area.globalX(), area.globalY(), area.width(), area.height()}), (std::vector<int>{0, 27, 800, 573}));
    EXPECT_EQ(rowGreys(), concat(rows(27, 100), rows(573, 200)));
    // Row 26 is the last of the bar and row 27 the first of the area, which sees it as its own row
    // 0.
    root->sendMouseDownEvent(5, 26, 0);
    root->sendMouseUpEvent(5, 26, 0);
    root->sendMouseDownEvent(5, 27, 0);
    EXPECT_EQ(root->controlBar()->presses, Log{"bar 5,26"});
    EXPECT_EQ(root->browserArea()->presses, Log{"area 5,0"});
}

TEST_F(RootWidgetTest, ResizeLaysBothChildrenOutAgain) {
    // A new image of 100 rows leaves 100 - 27 = 73 to the area, while the bar keeps its height and
    // takes the new width.
    image = ImageSlice::createImage(300, 100, 7);
    root->setViewport(image);
    EXPECT_EQ(root->browserArea()->viewport().height(), 73);
    EXPECT_EQ(root->controlBar()->viewport().width(), 300);
    EXPECT_EQ(rowGreys(), concat(rows(27, 100), rows(73, 200)));
}

TEST_F(RootWidgetTest, ImageLowerThanTheBarGivesTheBrowserAreaNothing) {
    // With only 20 rows the bar is cut to 20 and the area gets a height of 0, not a negative one.
    image = ImageSlice::createImage(50, 20, 7);
    root->setViewport(image);
    EXPECT_EQ(root->controlBar()->viewport().height(), 20);
    EXPECT_EQ(root->browserArea()->viewport().height(), 0);
    EXPECT_EQ(rowGreys(), rows(20, 100));
}

TEST_F(RootWidgetWithoutControlBarTest, BrowserAreaTakesTheWholeImageAndAllInput) {
    ImageSlice area = root->browserArea()->viewport();
    EXPECT_EQ((std::vector<int>{area.globalX(), area.globalY(), area.width(), area.height()}), (std::vector<int>{0, 0, 800, 600}));
    EXPECT_EQ(root->controlBar()->viewport().height(), 27) << "the hidden bar still gets its slice";
    // The hidden bar's slice lies over the top rows of the area, but its grey must not appear
    // there.
    EXPECT_EQ(rowGreys(), rows(600, 200));
    // Row 0 would belong to the bar if it were shown; here the area gets the press, with its
    // position unshifted.
    root->sendMouseDownEvent(5, 0, 0);
    EXPECT_EQ(root->browserArea()->presses, Log{"area 5,0"});
    EXPECT_EQ(root->controlBar()->presses, Log{});
}

TEST_F(RootWidgetWithoutControlBarTest, HiddenControlBarNeverReachesTheImage) {
    root->render();
    // Reports a change from the hidden bar directly, as a visible one might; the image must still
    // be the area's alone.
    root->controlBar()->onWidgetViewDirty();
    EXPECT_EQ(rowGreys(), rows(600, 200));
}

TEST(RootWidgetDeathTest, ViewportBeforeTheChildrenAreMadeIsFatal) {
    auto window = std::make_shared<RecordingParent>();
    // afterConstruct_ is left out on purpose, so neither child exists. The empty handlers do not
    // matter, since the requirement fails first.
    auto root = std::make_shared<Root>(CtorTag(), window, std::weak_ptr<BarHandlerStandIn>(), std::weak_ptr<AreaHandlerStandIn>(), false);
    EXPECT_EXIT(root->setViewport(ImageSlice::createImage(10, 40, 0)), testing::KilledBySignal(SIGABRT), "Requirement 'controlBar_ && browserArea_' failed");
}

}
