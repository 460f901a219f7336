/*
 * Drives a ControlBar without a real window: a fixture builds the bar on an in-memory image, sends
 * it mouse and key events and reads what it reports, how its children are laid out and which
 * pixels it draws. Reports travel through posted tasks, so the helpers drain the task queue before
 * the handler's log is read. Time comes from a clock that the test moves, which makes the loading
 * animation repeatable. Derived fixtures add a temporary settings folder for bookmarks and helpers
 * for judging pixels.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bookmarks.hpp"
#include "bookmarks_test_support.hpp"
#include "config.hpp"
#include "control_bar.hpp"
#include "control_bar_icons.hpp"
#include "globals.hpp"
#include "platform.hpp"
#include "root_widget.hpp"
#include "text.hpp"
#include "widget_test_support.hpp"

namespace {

using Log = std::vector<std::string>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Stands in for the window and records what the bar reports.
class WindowStandIn : public ControlBarEventHandler {
public:
    void onAddressSubmitted(std::string url) override { log.push_back("address " + url); }
    void onQualityChanged(int quality) override { log.push_back("quality " + std::to_string(quality)); }
    void onPendingDownloadAccepted() override { log.push_back("download"); }
    // The two flags become words, so a first search for x reads "find x forward new" and a
    // repeated one "find x forward next".
    void onFind(std::string text, bool forward, bool findNext) override {
        log.push_back("find " + text + (forward ? " forward" : " backward") + (findNext ? " next" : " new"));
    }
    void onStopFind(bool clearSelection) override { log.push_back(clearSelection ? "stop clear" : "stop keep"); }
    void onClipboardButtonPressed() override { log.push_back("clipboard"); }
    void onOpenBookmarksButtonPressed() override { log.push_back("bookmarks"); }
    void onNavigationButtonPressed(int direction) override { log.push_back("navigate " + std::to_string(direction)); }
    void onHomeButtonPressed() override { log.push_back("home"); }

    ~WindowStandIn() {
        if(lastWords) {
            *lastWords = log;
        }
    }

    Log log;
    // Where the log goes when the stand-in is destroyed, if anywhere.
    std::optional<Log>* lastWords = nullptr;
};

// The bar with its children in view and a clock that the test moves.
class InspectedControlBar : public ControlBar {
public:
    using ControlBar::ControlBar;
    using ControlBar::children;

    // Starts at a set time and advances only when a test adds to it, so two renders without a
    // change in between see the same moment.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point(std::chrono::hours(1));

protected:
    // Replaces the bar's source of time, from which the position of the loading dash follows.
    std::chrono::steady_clock::time_point now_() const override { return clock; }
};

// The optional parts of the bar. make() turns nav into a constructor argument and each other flag
// into the call that brings up that part.
struct Options {
    bool quality = false;
    bool clipboard = false;
    bool download = false;
    bool find = false;
    bool nav = false;
    bool progress = false;
};

class ControlBarTest : public WidgetTest {
protected:
    // Every test starts with a bar 800 wide without optional parts. A test that needs another
    // calls make() again, which replaces the window, handler, bar and image together.
    ControlBarTest() { make(800, Options()); }

    // Builds a bar in the order it needs: construct, finish construction, give it a viewport, then
    // switch on the optional parts. The state left behind is quiet, with no tasks waiting and an
    // empty handler log.
    void make(int width, const Options& options) {
        window = std::make_shared<RecordingParent>();
        handler = std::make_shared<WindowStandIn>();
        bar = std::make_shared<InspectedControlBar>(CtorTag(), window, handler, options.nav);
        // The second step of construction takes the shared pointer that owns the bar, which does
        // not exist until make_shared has returned.
        bar->afterConstruct_(bar);
        // 27 rows is the height that the root widget gives the bar. The filler byte 7 is none of
        // the bar's greys, so bytes that the bar leaves alone can be recognised later.
        image = ImageSlice::createImage(width, 27, 7);
        bar->setViewport(image);
        if(options.quality) {
            bar->setQualitySelector({"Low", "High"}, 0);
        }
        if(options.clipboard) {
            bar->enableClipboardButton();
        }
        if(options.download) {
            bar->setPendingDownloadCount(1);
        }
        if(options.progress) {
            bar->setDownloadProgress({50});
        }
        if(options.find) {
            bar->openFindBar();
        }
        // Drained before the log is cleared; the other way round, a report posted during the setup
        // could turn up in the test's first reports().
        drainTasks();
        handler->log.clear();
    }

    // Each child as "<kind> <first column> <end column> <first row> <end row>", in order.
    Log childRects() {
        Log ret;
        for(const std::shared_ptr<Widget>& child : bar->children()) {
            std::string kind = "icon";
            // The first matching type decides, and a child that matches none of them stays "icon".
            // A new kind of child would therefore be listed as an icon until it gets a branch
            // here.
            if(dynamic_cast<TextField*>(child.get())) {
                kind = "field";
            } else if(dynamic_cast<QualitySelector*>(child.get())) {
                kind = "quality";
            } else if(dynamic_cast<Button*>(child.get())) {
                kind = "download";
            } else if(dynamic_cast<FindBar*>(child.get())) {
                kind = "findbar";
            }
            // Positions are global and the ends exclusive: "icon 707 729 1 23" is a square of 22
            // by 22 pixels.
            ImageSlice v = child->viewport();
            ret.push_back(kind + " " + std::to_string(v.globalX()) + " " + std::to_string(v.globalX() + v.width()) + " " +
                          std::to_string(v.globalY()) + " " + std::to_string(v.globalY() + v.height()));
        }
        return ret;
    }

    // Row 10 lies inside the buttons as well as the address field, which covers rows 3 to 18. The
    // drain delivers what the click posted.
    void click(int x, int y = 10) {
        bar->sendMouseDownEvent(x, y, 0);
        bar->sendMouseUpEvent(x, y, 0);
        drainTasks();
    }

    // Positive keys are characters and negative ones special keys: in these tests -13 submits the
    // address, -27 abandons the edit and -8 erases a character.
    void press(int key) {
        bar->sendKeyDownEvent(key);
        bar->sendKeyUpEvent(key);
        drainTasks();
    }

    // Meant for ASCII text. Where char is signed, a byte of a longer UTF-8 character would be
    // negative and would arrive as a special key.
    void type(const std::string& text) {
        for(char c : text) {
            press(c);
        }
    }

    // Looks among the bar's direct children and returns the first text field. The fallback text
    // makes a comparison fail visibly if there is none.
    std::string fieldText() {
        for(const std::shared_ptr<Widget>& child : bar->children()) {
            if(auto* field = dynamic_cast<TextField*>(child.get())) {
                return field->text();
            }
        }
        return "no field";
    }

    // Returns what arrived since the previous call and empties the log, so consecutive checks in a
    // test do not see each other's reports.
    Log reports() {
        drainTasks();
        Log ret = handler->log;
        handler->log.clear();
        return ret;
    }

    std::shared_ptr<RecordingParent> window;
    // The fixture owns the handler; the bar must not keep it alive, which one of the tests below
    // checks by resetting this pointer.
    std::shared_ptr<WindowStandIn> handler;
    std::shared_ptr<InspectedControlBar> bar;
    // An empty placeholder until the constructor's make() call assigns the real image.
    ImageSlice image = ImageSlice::createImage(0, 0, 0);
};

// A bar width with its options, and the children expected in the form that childRects() produces.
struct LayoutCase {
    std::string name;
    int width;
    Options options;
    Log children;
};

// Groups are packed from the right edge, with one column left free. With quality and clipboard at
// width 800, the selector takes 751 to 799, its label starts at 705, a separator of 4 columns at
// 701, and the clipboard button fills 679 to 701. Navigation adds four buttons of 22 and a
// separator, moving the field from 76 to 168. At width 100 the field shrinks to zero columns
// instead of getting a negative width. The children are listed in the bar's own order, not from
// left to right.
const std::vector<LayoutCase> layoutCases = {
    {"nothing optional", 800, {}, {
        "field 76 704 3 19", "icon 707 729 1 23", "icon 729 751 1 23", "icon 755 777 1 23", "icon 777 799 1 23"}},
    {"quality and clipboard", 800, {.quality = true, .clipboard = true}, {
        "field 76 584 3 19", "icon 587 609 1 23", "icon 609 631 1 23", "icon 635 657 1 23", "icon 657 679 1 23",
        "quality 751 799 1 23", "icon 679 701 1 23"}},
    {"all five", 800, {.quality = true, .clipboard = true, .download = true, .find = true, .nav = true}, {
        "field 168 281 3 19", "icon 284 306 1 23", "icon 306 328 1 23", "icon 332 354 1 23", "icon 354 376 1 23",
        "icon 1 23 1 23", "icon 23 45 1 23", "icon 45 67 1 23", "icon 67 89 1 23",
        "quality 448 496 1 23", "icon 376 398 1 23", "download 498 586 1 23", "findbar 619 799 1 23"}},
    {"navigation and download", 800, {.download = true, .nav = true}, {
        "field 168 612 3 19", "icon 615 637 1 23", "icon 637 659 1 23", "icon 663 685 1 23", "icon 685 707 1 23",
        "icon 1 23 1 23", "icon 23 45 1 23", "icon 45 67 1 23", "icon 67 89 1 23", "download 711 799 1 23"}},
    {"running downloads only", 800, {.progress = true}, {
        "field 76 612 3 19", "icon 615 637 1 23", "icon 637 659 1 23", "icon 663 685 1 23", "icon 685 707 1 23",
        "download 711 799 1 18"}},
    {"find bar on a wide bar", 1024, {.find = true}, {
        "field 76 715 3 19", "icon 718 740 1 23", "icon 740 762 1 23", "icon 766 788 1 23", "icon 788 810 1 23",
        "findbar 843 1023 1 23"}},
    {"quality and download without clipboard", 1000, {.quality = true, .download = true}, {
        "field 76 716 3 19", "icon 719 741 1 23", "icon 741 763 1 23", "icon 767 789 1 23", "icon 789 811 1 23",
        "quality 861 909 1 23", "download 911 999 1 23"}},
    {"too narrow for the address", 100, {}, {
        "field 76 76 3 19", "icon 7 29 1 23", "icon 29 51 1 23", "icon 55 77 1 23", "icon 77 99 1 23"}},
};

TEST_F(ControlBarTest, ChildrenAndTheirRectanglesFollowWidthAndOptions) {
    for(const LayoutCase& c : layoutCases) {
        make(c.width, c.options);
        EXPECT_EQ(childRects(), c.children) << c.name;
    }
}

// Two conditions keep the button: pending offers and running downloads. With the offers gone, the
// progress of 10 still holds it, 5 rows shorter to make room for the progress bars, and the empty
// list finally removes it.
TEST_F(ControlBarTest, DownloadButtonStaysWhileDownloadsRun) {
    bar->setPendingDownloadCount(3);
    bar->setDownloadProgress({10});
    bar->setPendingDownloadCount(0);
    EXPECT_EQ(childRects().back(), "download 711 799 1 18");
    bar->setDownloadProgress({});
    EXPECT_EQ(childRects().back(), "icon 777 799 1 23") << "gone with the last download";
}

TEST_F(ControlBarTest, ClosedFindBarLeavesTheLayout) {
    bar->openFindBar();
    EXPECT_EQ(childRects().back(), "findbar 619 799 1 23");
    bar->onFindBarClose();
    // Closing twice is deliberate: a close request for a find bar that is already closed must
    // change nothing.
    bar->onFindBarClose();
    EXPECT_EQ(childRects(), layoutCases[0].children);
}

TEST_F(ControlBarTest, UnchangedStateAsksForNoRedraw) {
    bar->setDownloadProgress({5});
    bar->render();
    // Only requests made after this point count. The calls that follow repeat the current state,
    // false and Insecure being the initial values, except for the title, which changes without
    // being drawn on the bar.
    window->log.clear();
    bar->setDownloadProgress({5});
    bar->setLoading(false);
    bar->setSecurityStatus(SecurityStatus::Insecure);
    bar->setPageTitle("t");
    EXPECT_EQ(window->log, Log{});
    bar->setLoading(true);
    bar->setLoading(true);
    EXPECT_EQ(window->log, Log{"dirty"});
}

// Events.

const int GoX = 710;
// These columns, like GoX above, lie 3 columns inside their buttons in the plain layout of width
// 800; the toggle, for example, covers 729 to 751. They do not hold for other widths or options:
// with the clipboard button shown, column 780 belongs to that button.
const int ToggleX = 732;
const int BookmarksX = 758;
const int FindX = 780;
const int FieldX = 300;

// Enter in an empty field reports nothing, in contrast to the go button in the next test, which
// submits the empty address.
TEST_F(ControlBarTest, EnterSubmitsTheTypedAddressButNotAnEmptyOne) {
    click(FieldX);
    press(-13);
    EXPECT_EQ(reports(), Log{});
    for(char c : std::string("ab")) {
        press(c);
    }
    press(-13);
    EXPECT_EQ(reports(), Log{"address ab"});
}

TEST_F(ControlBarTest, GoButtonSubmitsTheFieldEvenWhenEmpty) {
    click(GoX);
    EXPECT_EQ(reports(), Log{"address "});
    bar->setAddress("http://example.com/");
    click(GoX);
    EXPECT_EQ(reports(), Log{"address http://example.com/"});
}

TEST_F(ControlBarTest, NavigationButtonsReportInTheOrderPressed) {
    make(800, {.nav = true});
    // The four buttons cover 1 to 23, 23 to 45, 45 to 67 and 67 to 89, so each click lands near
    // the middle of one. The first is clicked again at the end to show that the order of presses
    // is kept.
    click(12);
    click(34);
    click(56);
    click(78);
    click(12);
    EXPECT_EQ(reports(), (Log{"navigate -1", "navigate 1", "navigate 0", "home", "navigate -1"}));
}

TEST_F(ControlBarTest, HiddenButtonsGetNoClicks) {
    // Without navigation buttons, column 12 belongs to the "Address" label.
    click(12);
    EXPECT_EQ(reports(), Log{});
    make(800, {.nav = true});
    bar->enableClipboardButton();
    click(12);
    // The clipboard button takes the rightmost place, 777 to 799, and pushes its neighbours to the
    // left.
    click(790);
    EXPECT_EQ(reports(), (Log{"navigate -1", "clipboard"}));
}

TEST_F(ControlBarTest, BookmarksAndClipboardButtonsReport) {
    click(BookmarksX);
    EXPECT_EQ(reports(), Log{"bookmarks"});
    make(800, {.clipboard = true});
    click(780);
    EXPECT_EQ(reports(), Log{"clipboard"});
}

TEST_F(ControlBarTest, EnterAndEscapeOnAFocusedButtonDoNothing) {
    bar->sendMouseDownEvent(BookmarksX, 10, 0);
    // Moving off before the release leaves the button focused without counting as a click, so a
    // report after this could come only from the keys.
    bar->sendMouseMoveEvent(BookmarksX + 100, 10);
    bar->sendMouseUpEvent(BookmarksX + 100, 10, 0);
    press(-13);
    press(-27);
    EXPECT_EQ(reports(), Log{});
}

TEST_F(ControlBarTest, DownloadButtonAcceptsOnlyWhileAnOfferIsPending) {
    // A running download shows the button although there is nothing to accept, so the first click
    // has to be ignored.
    bar->setDownloadProgress({20});
    click(750, 8);
    EXPECT_EQ(reports(), Log{});
    bar->setPendingDownloadCount(2);
    click(750, 8);
    EXPECT_EQ(reports(), Log{"download"});
}

TEST_F(ControlBarTest, FindButtonOpensTheFindBarForTyping) {
    click(FindX);
    EXPECT_EQ(childRects().back(), "findbar 619 799 1 23");
    // Typed without a click into the find bar first: opening it has to move the keyboard focus
    // there.
    press('x');
    EXPECT_EQ(reports(), Log{"find x forward new"});
    bar->findNext();
    EXPECT_EQ(reports(), Log{"find x forward next"});
}

// With the find bar hidden, a search or a repeat of one is swallowed, but a request to stop still
// reaches the window with its flag.
TEST_F(ControlBarTest, FindRequestsWhileHiddenAreDroppedButStopsPass) {
    bar->onFind("x", true, false);
    bar->onStopFind(true);
    bar->findNext();
    EXPECT_EQ(reports(), Log{"stop clear"});
}

TEST_F(ControlBarTest, QualityChangesAreForwarded) {
    bar->onQualityChanged(1);
    EXPECT_EQ(reports(), Log{"quality 1"});
}

TEST_F(ControlBarTest, ReportsToAGoneWindowAreSkipped) {
    std::optional<Log> lastWords;
    handler->lastWords = &lastWords;
    // The events are sent by hand because click() would drain the queue. The report has to be
    // still waiting when the window goes away.
    bar->sendMouseDownEvent(GoX, 10, 0);
    bar->sendMouseUpEvent(GoX, 10, 0);
    handler.reset();
    ASSERT_TRUE(lastWords.has_value()) << "the bar keeps the window alive";
    drainTasks();
    EXPECT_EQ(*lastWords, Log{}) << "the report reached the window";
}

TEST_F(ControlBarTest, ActivateAddressSelectsTheFieldForTyping) {
    bar->setAddress("old");
    bar->activateAddress();
    // The activation selects the old text, so the first key replaces it: the result is "n" and not
    // "oldn".
    press('n');
    press(-13);
    EXPECT_EQ(reports(), Log{"address n"});
}

TEST_F(ControlBarTest, AddressesReportedWhileTheUserEditsKeepTheTypedTextForEnter) {
    bar->setAddress("http://first.test/");
    click(FieldX);
    type("ab");
    // Arrives in the middle of an edit. The typed text stays and "c" still goes to its end, giving
    // "abc"; Enter then ends the edit, so the next address is shown at once.
    bar->setAddress("http://second.test/");
    type("c");
    EXPECT_EQ(fieldText(), "abc");
    press(-13);
    EXPECT_EQ(reports(), Log{"address abc"});
    bar->setAddress("http://abc.test/");
    EXPECT_EQ(fieldText(), "http://abc.test/");
}

TEST_F(ControlBarTest, AFieldClickedIntoButNotTypedInFollowsThePagesAddressForEnter) {
    // Three ways of being in the field without having changed its text. In the last one,
    // press(-35) drops the selection first; otherwise "a" would replace the whole address, and
    // erasing it would leave an empty field instead of the original text.
    const std::vector<std::pair<std::string, std::function<void()>>> visits = {
        {"click", []() {}},
        {"caret moved", [this]() { click(FieldX); press(-36); }},
        {"typed and erased", [this]() { press(-35); type("a"); press(-8); }},
    };
    for(const auto& [name, visit] : visits) {
        bar->setAddress("http://first.test/");
        click(FieldX);
        visit();
        bar->setAddress("http://second.test/");
        EXPECT_EQ(fieldText(), "http://second.test/") << name;
        press(-13);
        EXPECT_EQ(reports(), Log{"address http://second.test/"}) << name;
    }
    // Shown selected: typing replaces it.
    bar->setAddress("http://first.test/");
    click(FieldX);
    bar->setAddress("http://second.test/");
    type("x");
    press(-13);
    EXPECT_EQ(reports(), Log{"address x"});
}

// An abandoned edit must show the address that arrived during the edit, not the one from before
// it. The third address then proves that the field follows the page again, and the empty reports
// that nothing was submitted.
TEST_F(ControlBarTest, EscapeOrTheFocusLeavingShowsThePagesLatestAddress) {
    const std::vector<std::pair<std::string, std::function<void()>>> ends = {
        {"escape", [this]() { press(-27); }},
        {"click beside the field", [this]() { click(20); }},
        {"focus leaving the bar", [this]() { bar->sendLoseFocusEvent(); drainTasks(); }},
    };
    for(const auto& [name, endEditing] : ends) {
        bar->setAddress("http://first.test/");
        click(FieldX);
        type("ab");
        bar->setAddress("http://second.test/");
        endEditing();
        EXPECT_EQ(fieldText(), "http://second.test/") << name;
        bar->setAddress("http://third.test/");
        EXPECT_EQ(fieldText(), "http://third.test/") << name;
        EXPECT_EQ(reports(), Log{}) << name;
    }
}

// Pressing the go button takes the focus from the field, which normally discards the edit, as the
// previous test shows. The typed text nevertheless has to survive until the click submits it.
TEST_F(ControlBarTest, GoButtonSubmitsTheTypedTextAfterTheFieldLostTheFocusToIt) {
    bar->setAddress("http://first.test/");
    click(FieldX);
    type("ab");
    bar->setAddress("http://second.test/");
    click(GoX);
    EXPECT_EQ(reports(), Log{"address ab"});
}

// The bookmark toggle against the bookmark file of a fresh settings folder.
class ControlBarBookmarkTest : public ControlBarTest {
protected:
    ControlBarBookmarkTest() {
        std::random_device rd;
        // Two random numbers in the name keep test runs on the same machine from sharing a folder.
        configHome_ = platform::temporaryPath() / ("wandelcroft_control_bar_test_" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directory(configHome_);
        savedConfigHome_ = platform::getEnvironmentVariable("XDG_CONFIG_HOME");
        // Set before Globals is built, so that a settings folder derived from this variable lies
        // in the temporary directory.
        platform::setEnvironmentVariable("XDG_CONFIG_HOME", configHome_.string());
        globals = std::make_shared<Globals>(std::make_shared<const Config>());
    }

    // Restores the variable exactly: a variable that was not set before is removed again and not
    // left as an empty string. The folder and its contents go last.
    ~ControlBarBookmarkTest() override {
        if(savedConfigHome_) {
            platform::setEnvironmentVariable("XDG_CONFIG_HOME", *savedConfigHome_);
        } else {
            platform::unsetEnvironmentVariable("XDG_CONFIG_HOME");
        }
        std::filesystem::remove_all(configHome_);
    }

    // Loads the bookmarks afresh instead of asking the bar, so the tests see what was really
    // saved. A load that returns null counts as no bookmarks.
    std::map<uint64_t, Bookmark> stored() {
        std::shared_ptr<Bookmarks> store = loadBookmarks();
        return store ? store->getBookmarks() : std::map<uint64_t, Bookmark>{};
    }

    // Whether the toggle shows the icon, judged by its grey look at (1, 1).
    bool toggleShows(const IconPair& icon) {
        // Moves the pointer over the "Address" label, so that the toggle is not hovered and is
        // drawn in its grey look.
        bar->sendMouseMoveEvent(20, 10);
        bar->render();
        for(int y = 0; y < 19; ++y) {
            for(int x = 0; x < 19; ++x) {
                // ToggleX - 3 is the button's first column, 729, and its first row is 1. The icon
                // starts one pixel further in, so its pixel (0, 0) is expected at (730, 2) of the
                // bar.
                if(pixelRGB(image, ToggleX - 3 + 1 + x, 1 + 1 + y) != pixelRGB(icon.grey, x, y)) {
                    return false;
                }
            }
        }
        return true;
    }

    std::filesystem::path configHome_;
    std::optional<std::string> savedConfigHome_;
};

TEST_F(ControlBarBookmarkTest, ToggleAddsAndRemovesTheBookmarkInTheFile) {
    // The random part keeps this address apart from those that other tests may have left in the
    // cache behind getCachedBookmarkIDByURL.
    std::string url = "http://toggle.example/" + std::to_string(std::random_device()());
    bar->setAddress(url);
    bar->setPageTitle("A page");
    EXPECT_TRUE(toggleShows(bookmarkOffIcon));
    click(ToggleX);
    std::map<uint64_t, Bookmark> bookmarks = stored();
    ASSERT_EQ(bookmarks.size(), 1u);
    EXPECT_EQ(bookmarks.begin()->second.url, url);
    EXPECT_EQ(bookmarks.begin()->second.title, "A page");
    EXPECT_TRUE(toggleShows(bookmarkOnIcon));
    EXPECT_EQ(getCachedBookmarkIDByURL(url), bookmarks.begin()->first);

    // A second press on the same address undoes the first, in the file as well as in the icon.
    click(ToggleX);
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(toggleShows(bookmarkOffIcon));
    EXPECT_EQ(reports(), Log{});
}

TEST_F(ControlBarBookmarkTest, AnUntitledPageIsBookmarkedUnderItsAddress) {
    std::string url = "http://untitled.example/" + std::to_string(std::random_device()());
    bar->setAddress(url);
    click(ToggleX);
    std::map<uint64_t, Bookmark> bookmarks = stored();
    ASSERT_EQ(bookmarks.size(), 1u);
    EXPECT_EQ(bookmarks.begin()->second.title, url);
}

TEST_F(ControlBarBookmarkTest, NeitherAnEmptyAddressNorTheBookmarksPageIsBookmarked) {
    click(ToggleX);
    bar->setAddress("wandelcroft://bookmarks/");
    click(ToggleX);
    EXPECT_TRUE(stored().empty());
    // Refusing the press also means not writing: no bookmark file may appear, not even an empty
    // one.
    EXPECT_FALSE(std::filesystem::exists(globals->appDataDir / "bookmarks"));
    EXPECT_TRUE(toggleShows(bookmarkOffIcon));
}

// The address is cut to MaxTextLength bytes. A cut address names a different page, so the toggle
// must not store it.
TEST_F(ControlBarBookmarkTest, AnAddressLongerThanTheFieldHoldsIsKeptCutAndNotBookmarked) {
    std::string start = "http://example.com/\xC3\xA9";
    std::string url = start + std::string(2'000'000, 'a');
    bar->setAddress(url);
    ASSERT_EQ(fieldText().size(), TextField::MaxTextLength);
    EXPECT_EQ(fieldText(), url.substr(0, TextField::MaxTextLength));
    click(ToggleX);
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(toggleShows(bookmarkOffIcon));

    // Cut at a character boundary.
    bar->setAddress(std::string(TextField::MaxTextLength - 1, 'a') + "\xC3\xA9");
    EXPECT_EQ(fieldText(), std::string(TextField::MaxTextLength - 1, 'a'));
}

TEST_F(ControlBarBookmarkTest, FailedSaveKeepsTheIconAndTheNextPressTriesAgain) {
    std::string url = "http://failing.example/" + std::to_string(std::random_device()());
    bar->setAddress(url);
    // The title alone is twice the file size allowed below, so the save is bound to fail.
    bar->setPageTitle(std::string(8192, 't'));
    CaptureStderr();
    {
        // The limit ends with this block. The retry further down is the same press without it, and
        // it has to succeed.
        FileSizeLimit limit(4096);
        click(ToggleX);
    }
    // Takes the captured output and drops it, so that messages from the intended failure do not
    // clutter the test log.
    GetCapturedStderr();
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(toggleShows(bookmarkOffIcon));
    click(ToggleX);
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_TRUE(toggleShows(bookmarkOnIcon));
}


// Rendering.

using RGB = std::tuple<int, int, int>;
const RGB White = grey(255);
const RGB LightGrey = grey(192);
const RGB DarkGrey = grey(128);
const RGB Black = grey(0);
const RGB Blue = {0, 0, 255};

struct PixelCase {
    int x;
    int y;
    RGB colour;
};

// Names the part and the position in each failure, since one call checks many pixels.
void expectPixels(const ImageSlice& image, const std::vector<PixelCase>& cases, const std::string& what) {
    for(const PixelCase& c : cases) {
        EXPECT_EQ(pixelRGB(image, c.x, c.y), c.colour) << what << " at " << c.x << "," << c.y;
    }
}

// The slice is the picture, pixel for pixel.
bool sameImage(const ImageSlice& slice, const ImageSlice& picture) {
    // Comparing the sizes first keeps the loop from reading beyond the smaller picture. The loop
    // compares colours and ignores the fourth byte.
    if(slice.width() != picture.width() || slice.height() != picture.height()) {
        return false;
    }
    for(int y = 0; y < slice.height(); ++y) {
        for(int x = 0; x < slice.width(); ++x) {
            if(pixelRGB(slice, x, y) != pixelRGB(picture, x, y)) {
                return false;
            }
        }
    }
    return true;
}

// A label as the bar draws it, on the light grey face of an area 22 rows high.
ImageSlice labelPicture(const std::string& text, int width) {
    // 192 is the light grey of the panel. The text offset of 3 and -4 in the render call has to
    // agree with the one the bar uses, or each label comparison fails.
    ImageSlice picture = ImageSlice::createImage(width, 22, 192);
    TextLayout label;
    label.setText(text);
    label.render(picture, 3, -4, 0);
    return picture;
}

class ControlBarRenderTest : public ControlBarTest {
protected:
    // Runs after the base constructor has already built the plain bar and replaces it with one
    // that has a quality selector and a clipboard button.
    ControlBarRenderTest() { make(800, {.quality = true, .clipboard = true}); }

    // The columns of row 20 from 74 to 583 that are blue, as ranges.
    std::vector<std::pair<int, int>> blueRuns(int row, int start, int end) {
        // Scans the given row from start up to but not including end, and returns ranges with
        // exclusive ends. Blue pixels at 74 to 107 and 533 to 583 give {74, 108} and {533, 584}.
        std::vector<std::pair<int, int>> runs;
        for(int x = start; x < end; ++x) {
            if(pixelRGB(image, x, row) != Blue) {
                continue;
            }
            // The last range ends exactly at x when the previous pixel was blue too, so it is
            // extended; after a gap a new range begins.
            if(!runs.empty() && runs.back().second == x) {
                runs.back().second = x + 1;
            } else {
                runs.push_back({x, x + 1});
            }
        }
        return runs;
    }
};

using Runs = std::vector<std::pair<int, int>>;

TEST_F(ControlBarRenderTest, PanelHasItsHighlightsShadowsAndDividingLines) {
    bar->render();
    expectPixels(image, {
        {0, 0, White}, {798, 0, White}, {799, 0, DarkGrey}, {0, 1, White}, {0, 22, White}, {799, 22, DarkGrey},
        {0, 23, DarkGrey}, {798, 23, DarkGrey}, {799, 23, DarkGrey}, {0, 24, White}, {799, 24, White},
        {0, 25, DarkGrey}, {799, 25, DarkGrey}, {0, 26, Black}, {799, 26, Black}, {2, 21, LightGrey}, {720, 21, LightGrey},
    }, "panel");
    // The image was filled with 7, so a 7 here shows that the black line writes just the three
    // colour bytes.
    EXPECT_EQ(image.data()[4 * (5 + image.pitch() * 26) + 3], 7) << "the line under the bar keeps its fourth byte";
}

// Dark edges at the top and left with light ones at the bottom and right make the box look sunken.
// There are two nested frames: the outer from (53, 1) to (585, 22), the inner from (54, 2) to
// (584, 21), with the white area inside.
TEST_F(ControlBarRenderTest, AddressBoxIsASunkenWhiteFrame) {
    bar->render();
    expectPixels(image, {
        {53, 1, DarkGrey}, {584, 1, DarkGrey}, {585, 1, White}, {53, 2, DarkGrey}, {53, 21, DarkGrey},
        {53, 22, White}, {584, 22, White}, {585, 22, White},
        {54, 2, Black}, {583, 2, Black}, {584, 2, LightGrey}, {54, 3, Black}, {54, 20, Black},
        {54, 21, LightGrey}, {583, 21, LightGrey}, {584, 21, LightGrey},
        {55, 3, White}, {55, 20, White}, {583, 20, White}, {586, 10, LightGrey},
    }, "address box");
}

// A separator takes four columns: grey, dark, white, grey. The one at 631 fills the gap between
// the toggle, which ends at 631, and the bookmarks button, which starts at 635. The rows tested
// include the first and last of the button area.
TEST_F(ControlBarRenderTest, SeparatorsAreGroovesBetweenTheGroups) {
    bar->render();
    for(int y : {1, 12, 22}) {
        expectPixels(image, {{631, y, LightGrey}, {632, y, DarkGrey}, {633, y, White}, {634, y, LightGrey},
                             {701, y, LightGrey}, {702, y, DarkGrey}, {703, y, White}, {704, y, LightGrey}}, "separator");
    }
    make(800, {.find = true, .nav = true});
    bar->render();
    for(int y : {1, 22}) {
        expectPixels(image, {{90, y, DarkGrey}, {91, y, White}, {587, y, DarkGrey}, {588, y, White}}, "separator");
    }
}

TEST_F(ControlBarRenderTest, LabelsSitInTheirAreas) {
    bar->render();
    // subRect takes first column, end column, first row and end row, so this area is 52 wide and
    // 22 high, the size of the picture it is compared with.
    EXPECT_TRUE(sameImage(image.subRect(1, 53, 1, 23), labelPicture("Address", 52)));
    EXPECT_TRUE(sameImage(image.subRect(705, 751, 1, 23), labelPicture("Quality", 46)));
    make(800, {.find = true});
    bar->render();
    EXPECT_TRUE(sameImage(image.subRect(590, 619, 1, 23), labelPicture("Find", 29)));
}

TEST_F(ControlBarRenderTest, SecurityIconFollowsTheStatus) {
    // The slice shares its pixels with the image, so it is taken once and shows the result of each
    // later render.
    ImageSlice iconArea = image.subRect(59, 72, 6, 19);
    bar->render();
    EXPECT_TRUE(sameImage(iconArea, insecureIcon));
    bar->setSecurityStatus(SecurityStatus::Warning);
    bar->render();
    EXPECT_TRUE(sameImage(iconArea, warningIcon));
    bar->setSecurityStatus(SecurityStatus::Secure);
    bar->render();
    EXPECT_TRUE(sameImage(iconArea, secureIcon));
}

// Percentages of the running downloads and the blue column ranges they should produce.
struct ProgressCase {
    std::vector<int> progress;
    Runs blue;
};

// The download area is [711, 799).
const std::vector<ProgressCase> progressCases = {
    {{50, 100}, {{711, 732}, {755, 799}}},
    {{100, 100, 100}, {{711, 740}, {741, 769}, {770, 799}}},
    {{0}, {}},
    {{100}, {{711, 799}}},
    {{0, 100}, {{755, 799}}},
};

// The area of 88 columns is divided among the downloads, with one column free between neighbours:
// three full ones leave 740 and 769 unpainted. A download at 0 keeps its place, so {0, 100} starts
// at 755. Rows 18 and 22 are the first and last below the button, which ends at row 17.
TEST_F(ControlBarRenderTest, DownloadProgressIsSegmentedBars) {
    make(800, {});
    for(const ProgressCase& c : progressCases) {
        bar->setDownloadProgress(c.progress);
        bar->render();
        for(int y : {18, 22}) {
            EXPECT_EQ(blueRuns(y, 700, 800), c.blue) << c.progress.size() << " downloads, row " << y;
            if(c.blue.empty()) {
                EXPECT_EQ(pixelRGB(image, 711, y), LightGrey);
            }
        }
        EXPECT_EQ(blueRuns(17, 700, 800), Runs{}) << "the button ends above the bars";
    }
}

TEST_F(ControlBarRenderTest, LoadingDashRunsAlongTheBoxOnceEveryFiveSeconds) {
    bar->setLoading(true);
    bar->render();
    EXPECT_EQ(blueRuns(20, 0, 800), (Runs{{74, 159}}));
    EXPECT_EQ(pixelRGB(image, 200, 20), White);
    bar->clock += std::chrono::milliseconds(2500);
    bar->render();
    EXPECT_EQ(blueRuns(20, 0, 800), (Runs{{329, 414}}));
    bar->clock += std::chrono::milliseconds(2000);
    bar->render();
    EXPECT_EQ(blueRuns(20, 0, 800), (Runs{{74, 108}, {533, 584}}));

    bar->setLoading(false);
    bar->render();
    EXPECT_EQ(blueRuns(20, 0, 800), Runs{});
    // An odd pause between the loads: if the position followed the clock instead of the start of
    // the load, the dash would not be back at 74.
    bar->clock += std::chrono::milliseconds(1234);
    bar->setLoading(true);
    bar->render();
    EXPECT_EQ(blueRuns(20, 0, 800), (Runs{{74, 159}})) << "a new load starts from the left";
}

// Stands in for the window and ends the message loop at the first redraw request.
struct QuittingParent : RecordingParent {
    void onWidgetViewDirty() override {
        RecordingParent::onWidgetViewDirty();
        // Lets runMessageLoop() return as soon as a redraw has been asked for, without a waiting
        // time chosen by the test.
        CefQuitMessageLoop();
    }
};

// The animation goes on because drawing a frame while loading also schedules the next redraw. The
// second render stands for a later frame, which has to do so as well as the first.
TEST_F(ControlBarRenderTest, EveryLoadingFrameArmsTheNextOne) {
    auto quittingWindow = std::make_shared<QuittingParent>();
    auto loadingBar = std::make_shared<InspectedControlBar>(CtorTag(), quittingWindow, handler, false);
    loadingBar->afterConstruct_(loadingBar);
    loadingBar->setViewport(image);
    loadingBar->setLoading(true);
    loadingBar->render();
    loadingBar->render();
    // Drops the requests made so far, so the single "dirty" expected below must come from a task
    // that the message loop ran.
    quittingWindow->log.clear();
    runMessageLoop();
    EXPECT_EQ(quittingWindow->log, Log{"dirty"});
}

// At width 175 the go button starts at 175 - 93 = 82 and the line ends three columns before it, at
// 79. That leaves five columns from 74, too few for a dash, and the row has to stay white.
TEST_F(ControlBarRenderTest, LoadingLineTooShortForADashShowsNothing) {
    make(175, {});
    bar->setLoading(true);
    bar->render();
    EXPECT_EQ(blueRuns(20, 0, 175), Runs{});
    EXPECT_EQ(pixelRGB(image, 76, 20), White);
}

TEST_F(ControlBarRenderTest, UnknownSecurityStatusIsFatal) {
    // In this style the death test runs in a freshly started copy of the test program instead of a
    // plain fork, which matters when the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Setting the value is accepted; the requirement fails when the icon for it has to be chosen
    // during drawing.
    bar->setSecurityStatus((SecurityStatus)3);
    EXPECT_DEATH(bar->render(), "Requirement 'false' failed");
}


// Reference images: each bar state drawn whole, children included, against a
// picture that was made once, looked at and kept next to this file. With
// WANDELCROFT_WRITE_REFERENCE_IMAGES set, a missing picture is written instead.

const std::filesystem::path ReferenceFolder = std::filesystem::path(__FILE__).parent_path() / "control_bar_reference";

// One complete state of the bar. The name is also the file name of its picture, so renaming a case
// requires renaming the file.
struct ReferenceCase {
    std::string name;
    int width;
    Options options;
    SecurityStatus status;
    std::string address;
    bool loading;
    std::vector<int> progress;
};

const std::vector<ReferenceCase> referenceCases = {
    {"plain", 800, {}, SecurityStatus::Insecure, "", false, {}},
    {"quality_clipboard_loading", 800, {.quality = true, .clipboard = true}, SecurityStatus::Secure,
     "https://example.com/", true, {}},
    {"everything", 800, {.quality = true, .clipboard = true, .download = true, .find = true, .nav = true},
     SecurityStatus::Warning, "https://example.com/a/long/path/that/does/not/fit/into/the/box", false, {50, 100}},
    {"narrow", 300, {.nav = true}, SecurityStatus::Insecure, "http://example.com/", false, {}},
};

TEST_F(ControlBarTest, BarStatesMatchTheirReferenceImages) {
    for(const ReferenceCase& c : referenceCases) {
        make(c.width, c.options);
        bar->setSecurityStatus(c.status);
        bar->setAddress(c.address);
        bar->setDownloadProgress(c.progress);
        bar->setLoading(c.loading);
        bar->render();
        // Moves the dash to the middle of its run, so that the loading case shows it away from its
        // starting point. The second render also draws over a finished frame, so leftovers of the
        // first would show up in the comparison.
        bar->clock += std::chrono::milliseconds(2500);
        bar->render();
        std::string rendered = ppmBytes(image);
        std::filesystem::path file = ReferenceFolder / (c.name + ".ppm");
        if(!std::filesystem::exists(file) && std::getenv("WANDELCROFT_WRITE_REFERENCE_IMAGES")) {
            writeFileBytes(file, rendered);
        }
        // Ends the whole test at the first missing picture, while a picture that differs lets the
        // remaining cases run.
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_TRUE(readFileBytes(file) == rendered) << c.name << " differs from " << file;
    }
}


struct FullWindowStandIn : WindowStandIn, BrowserAreaEventHandler {
    void onBrowserAreaViewDirty() override {}
};

// Of 600 rows the bar gets the first 27 and the browser area the remaining 573. The pixels at rows
// 26 and 27 check the border between them: the bar's black bottom line, then the untouched filler
// value 7.
TEST_F(ControlBarTest, RootWidgetGivesTheBarItsRowsAndTheAreaTheRest) {
    auto fullWindow = std::make_shared<FullWindowStandIn>();
    auto root = std::make_shared<RootWidget>(CtorTag(), window, fullWindow, fullWindow, false);
    root->afterConstruct_(root);
    ImageSlice windowImage = ImageSlice::createImage(800, 600, 7);
    root->setViewport(windowImage);
    root->render();
    ImageSlice barView = root->controlBar()->viewport();
    ImageSlice areaView = root->browserArea()->viewport();
    EXPECT_EQ(std::make_tuple(barView.globalY(), barView.width(), barView.height()), std::make_tuple(0, 800, 27));
    EXPECT_EQ(std::make_tuple(areaView.globalY(), areaView.width(), areaView.height()), std::make_tuple(27, 800, 573));
    EXPECT_EQ(pixelRGB(windowImage, 5, 0), grey(255));
    EXPECT_EQ(pixelRGB(windowImage, 5, 26), grey(0));
    EXPECT_EQ(pixelRGB(windowImage, 5, 27), grey(7)) << "the area draws nothing itself";
}

}
