/*
 * Tests what a window passes to its page through the iframe, and the popups opened that way.
 * Clipboard button presses and new popups put actions in the window's queue; each iframe request
 * takes the oldest one, and "OK" means that the queue is empty. PopupTest opens a parent, creates
 * popups from it and reads a popup's address from the parent's opener page, as a browser would.
 * The other tests cover the quality that a popup takes from its parent and what remains when the
 * parent closes.
 */
#include "window_test_support.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace ambertallow {
namespace {

using test::Answer;
using test::renderPage;
using test::TestClient;
using test::TestProgramName;
using test::WindowFixture;
using test::WindowFixtureOptions;

using QualityList = std::optional<std::pair<std::vector<std::string>, size_t>>;

std::string clipboardOpener() {
    return renderPage(writeClipboardOpenerHTML, ProgramNameHTMLArgs{TestProgramName});
}

TEST(ClipboardButton, EveryPressOpensTheClipboardPageOnce) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    // All three presses come before the first iframe request, so they must be queued one by one
    // and not merged into a single action.
    fixture.call([&]() {
        for(int i = 0; i < 3; ++i) {
            fixture.manager->clipboardButtonPressed(client.handle());
        }
    });
    for(int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.iframe().body, clipboardOpener()) << i;
    }
    EXPECT_EQ(client.iframe().body, "OK");
}

TEST(ClipboardButton, PressOnAWindowClosedBeforeTheTaskRuns_QueuesNothing) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    // Both calls share one turn of the API thread, so the window is closed before the work that
    // the press put off gets to run.
    fixture.call([&]() {
        fixture.manager->clipboardButtonPressed(client.handle());
        fixture.manager->closeWindow(client.handle());
    });
    // An empty call gives the API thread another turn, in which the postponed press meets a window
    // that no longer exists.
    fixture.call([]() {});
    EXPECT_EQ(client.iframe().body, "ERROR: Invalid window handle\n");
}

class PopupTest : public testing::Test {
protected:
    explicit PopupTest(WindowFixtureOptions options = {}) : fixture(options), parent(fixture.open()) {
        parent.loadPage();
    }

    void createPopup(uint64_t popupHandle) {
        std::string reason;
        bool accepted = false;
        fixture.call([&]() { accepted = fixture.manager->createPopupWindow(parent.handle(), popupHandle, reason); });
        EXPECT_TRUE(accepted) << reason;
    }

    // Takes the parent's next iframe action, which must open the popup with
    // this handle at the target; returns the popup's client.
    TestClient takeOpener(uint64_t popupHandle, const std::string& target) {
        // Uses up one queued action, so popups have to be taken in the order in which they were
        // created.
        Answer answer = parent.iframe();
        std::smatch match;
        // For handle 77 this finds "/77/" and 32 letters or digits. The slash after them is
        // outside the group, so the prefix has the form that TestClient takes.
        std::regex prefixRegex("(/" + std::to_string(popupHandle) + "/[0-9A-Za-z]{32})/");
        if(!std::regex_search(answer.body, match, prefixRegex)) {
            ADD_FAILURE() << answer.body;
            // ADD_FAILURE does not leave the function, which still owes its caller a client; this
            // one has handle 0 and no prefix.
            return TestClient(fixture.server.port(), 0, "");
        }
        std::string prefix = match[1].str();
        EXPECT_EQ(answer.body, renderPage(writePopupOpenerHTML, TargetHTMLArgs{TestProgramName, prefix, target}));
        return TestClient(fixture.server.port(), popupHandle, prefix);
    }

    // The second value of the result is the position in the label list, ten less than the quality
    // itself.
    QualityList quality(uint64_t window) {
        QualityList query;
        fixture.call([&]() { query = fixture.manager->qualitySelectorQuery(window); });
        return query;
    }

    // Must stay declared before parent: members are initialized in declaration order, and parent
    // is opened through the fixture.
    WindowFixture fixture;
    TestClient parent;
};

TEST_F(PopupTest, Opener_OpensThePopupsOwnPage) {
    createPopup(77);
    TestClient popup = takeOpener(77, "");
    Answer page = popup.loadPage();
    EXPECT_EQ(page.status, 200);
    // The popup counts its own page loads, so its first page has index 1 although the parent has
    // loaded one already.
    EXPECT_EQ(popup.mainIdx(), 1u);
    EXPECT_EQ(popup.image("MOUT_1_2/").status, 200);
    EXPECT_TRUE(fixture.host->hasEvent("leave 77 1 2"));
}

TEST_F(PopupTest, Popup_StartsAtTheParentsCurrentQuality) {
    // Position 40 is quality 50. The popup must report the same position, and its 92 labels show
    // that PNG stays on offer.
    fixture.call([&]() { fixture.manager->qualityChanged(parent.handle(), 40); });
    createPopup(77);
    QualityList query = quality(77);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->second, 40u);
    EXPECT_EQ(query->first.size(), 92u);
}

TEST_F(PopupTest, Popups_AreOpenedAfterEarlierActionsInOrder) {
    fixture.call([&]() {
        fixture.manager->clipboardButtonPressed(parent.handle());
        fixture.manager->clipboardButtonPressed(parent.handle());
    });
    createPopup(77);
    createPopup(78);
    EXPECT_EQ(parent.iframe().body, clipboardOpener());
    EXPECT_EQ(parent.iframe().body, clipboardOpener());
    takeOpener(77, "");
    takeOpener(78, "");
    EXPECT_EQ(parent.iframe().body, "OK");
}

// The popup exists from createPopupWindow on, not from the moment its opener is fetched, so it
// outlives a parent that never delivered the opener. The program closed the parent itself, so only
// the popup is reported at shutdown.
TEST_F(PopupTest, ClosingTheParent_DiscardsTheOpenerAndKeepsThePopup) {
    createPopup(77);
    fixture.call([&]() { fixture.manager->closeWindow(parent.handle()); });
    fixture.host->takeEvents();
    EXPECT_TRUE(quality(77)) << "the popup is still open";
    fixture.closeManager();
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"closed 77"}));
}

class ForwardingPopupTest : public PopupTest {
protected:
    ForwardingPopupTest() : PopupTest(options()) {}

    // Static because it runs to supply the base class's constructor argument, before this object
    // has any members of its own.
    static WindowFixtureOptions options() {
        WindowFixtureOptions options;
        options.navigationForwarding = true;
        options.defaultQuality = 101;
        return options;
    }
};

TEST_F(ForwardingPopupTest, Opener_SendsThePopupThroughPrev) {
    createPopup(77);
    TestClient popup = takeOpener(77, "prev/");
    // The opener sends the popup to prev/ first, which answers with a page that reloads after a
    // delay.
    EXPECT_EQ(popup.get("/prev/").body, renderPage(writeDelayedReloadHTML, WindowHTMLArgs{TestProgramName, popup.prefix()}));
}

TEST_F(ForwardingPopupTest, PNGParent_MakesAPNGPopup) {
    createPopup(77);
    QualityList query = quality(77);
    ASSERT_TRUE(query);
    // Quality 101 sits at position 91, the last of 92 labels.
    EXPECT_EQ(query->second, 91u);
    EXPECT_EQ(query->first.back(), "PNG");
}

TEST(Popup, ParentWithoutPNG_NeverMakesAPNGPopup) {
    WindowFixtureOptions options;
    // The parent's default of 101 is cut to 100 because of its User-Agent, and the popup takes
    // over both the limit and the value: 91 labels with position 90 selected.
    options.defaultQuality = 101;
    WindowFixture fixture(options);
    TestClient parent = fixture.open("/", "User-Agent: Mozilla/3.0 (Win16; I)\r\n");
    std::string reason;
    QualityList query;
    fixture.call([&]() {
        // A failed ASSERT leaves only the lambda; query then stays empty and the check after the
        // call stops the test.
        ASSERT_TRUE(fixture.manager->createPopupWindow(parent.handle(), 9, reason));
        query = fixture.manager->qualitySelectorQuery(9);
    });
    ASSERT_TRUE(query);
    EXPECT_EQ(query->first.size(), 91u);
    EXPECT_EQ(query->second, 90u);
}

}
}
