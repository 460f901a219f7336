// The user moves around the web through the host: typed addresses, history,
// reload and home, zoom, find, keys typed into the page, and the mouse cursor.

#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <regex>
#include <set>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

const Colour SiteGreen = {0, 200, 0};
const Colour LinkBlue = {0, 0, 230};
const Colour SubmittedCyan = {0, 200, 200};
const Colour TypedRed = {220, 0, 0};
const Colour WidthYellow = {230, 230, 0};
const Colour FindFound = {255, 255, 255};
const Colour FindNotFound = {255, 176, 176};
const Colour SelectionNavy = {0, 0, 128};

const int Shift = 8;

// The start page: a link in the top left corner, a text field below it and
// a line of text further down.
const char* const StartPage = R"HTML(<!DOCTYPE html>
<html><head><title>Start</title><style>
body { margin: 0; background: #00c800; }
a { position: absolute; left: 0; top: 0; width: 200px; height: 100px; background: #0000e6; }
input { position: absolute; left: 0; top: 150px; width: 300px; height: 40px; font-size: 20px; }
p { position: absolute; left: 0; top: 250px; font-size: 20px; }
</style></head><body>
<a href="/typed">link</a>
<form action="/submitted"><input name="q"></form>
<p>apple banana</p>
</body></html>)HTML";

// The start page again, on another background.
std::string submittedPage() {
    std::string ret = StartPage;
    ret.replace(ret.find("#00c800"), 7, "#00c8c8");
    return ret;
}

const char* const TypedPage =
    "<!DOCTYPE html><html><head><title>Typed</title></head><body style=\"margin: 0; background: #dc0000\"></body></html>";

// Reports its layout width to the site whenever it changes.
const char* const WidthPage = R"HTML(<!DOCTYPE html>
<html><head><title>Width</title></head><body style="margin: 0; background: #e6e600"><script>
let reported = 0;
setInterval(() => {
  if (innerWidth !== reported) {
    reported = innerWidth;
    new Image().src = '/width?w=' + reported;
  }
}, 100);
</script></body></html>)HTML";

// A page that changes its address every 200 ms in one of the ways pages do,
// and tells the site the number of each change ("/tick?N", or "/?N" as the
// redirect's load).
struct AddressChange {
    const char* name;
    const char* change;
};

const AddressChange AddressChanges[] = {
    {"PushState", "history.pushState(null, '', '/?' + n)"},
    {"ReplaceState", "history.replaceState(null, '', '/?' + n)"},
    {"HashChange", "location.hash = String(n)"},
    {"ScriptRedirect", "location.replace('/?' + n)"},
};

std::string movingPage(const AddressChange& change) {
    return std::string(R"HTML(<!DOCTYPE html>
<html><head><title>Moving</title></head><body style="margin: 0; background: #00c800"><script>
let n = Number(location.search.slice(1)) || 0;
setInterval(() => { n++; new Image().src = '/tick?' + n; )HTML") + change.change + R"HTML(; }, 200);
</script></body></html>)HTML";
}

class UserNavigation : public SystemTest {
protected:
    UserNavigation() {
        site_.setPage("/", StartPage);
        site_.setPage("/typed", TypedPage);
        site_.setPage("/submitted", submittedPage());
        site_.setPage("/width", WidthPage);
    }

    // Opens the user's browser on the host's page and waits for the start page.
    void openHostPage() {
        chromium_ = std::make_unique<Chromium>();
        page_ = std::make_unique<BrowserPage>(*chromium_);
        page_->call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    }

    // The user's browser, started with the extra arguments, takes its time to
    // get the window's page: longer than the window's history steps ever
    // waited for it.
    void openHostPageOnASlowClient(const std::vector<std::string>& browserArgs) {
        chromium_ = std::make_unique<Chromium>(browserArgs);
        page_ = std::make_unique<BrowserPage>(*chromium_);
        page_->delayRequests(std::regex(windowAddress_() + "|" + hostAddress_() + "/favicon\\.ico"), std::chrono::seconds(3));
        page_->call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    }

    // The user's history entries on the window's pages, by the path after the
    // window's address ("/prev/", "/", "/next/"); the current one marked "now".
    std::vector<std::string> windowHistory() {
        JSONObject history = page_->call("Page.getNavigationHistory", jsonObject({}));
        Poco::JSON::Array::Ptr entries = history->getArray("entries");
        std::vector<std::string> ret;
        for(unsigned i = 0; i < entries->size(); ++i) {
            std::string url = entries->getObject(i)->getValue<std::string>("url");
            std::smatch match;
            if(std::regex_match(url, match, std::regex(windowAddress_() + "(.*)"))) {
                ret.push_back((i == history->getValue<unsigned>("currentIndex") ? "now /" : "/") + match[1].str());
            }
        }
        return ret;
    }

    // The user's Back (-1) or Forward (1) button.
    void goInHistory(int offset) {
        JSONObject history = page_->call("Page.getNavigationHistory", jsonObject({}));
        int index = history->getValue<int>("currentIndex") + offset;
        int entryId = history->getArray("entries")->getObject((unsigned)index)->getValue<int>("id");
        page_->call("Page.navigateToHistoryEntry", jsonObject({{"entryId", entryId}}));
    }

    int waitForStartPage() { return waitForPageColour(*page_, 100, 50, LinkBlue, SiteGreen); }

    int waitForTypedPage() { return waitForPageColour(*page_, 100, 50, TypedRed, TypedRed); }

    void typeText(const std::string& text) { e2e::typeText(*page_, text); }

    void pressWithCtrl(char letter) { pressWithControl(*page_, letter); }

    void pressBackspace(bool withShift = false) {
        if(withShift) {
            page_->holdKey(16, "Shift", "ShiftLeft", true, Shift);
        }
        page_->pressKey(8, "Backspace", "Backspace", "", withShift ? Shift : 0);
        if(withShift) {
            page_->holdKey(16, "Shift", "ShiftLeft", false, 0);
        }
    }

    void pressEnter() { e2e::pressEnter(*page_); }

    // Types the address into the control bar's address field and loads it;
    // typing starts once the field shows its selected text.
    void goTo(const std::string& url) {
        RGBImage before = page_->screenshot();
        pressWithCtrl('l');
        EXPECT_TRUE(waitFor([&]() { return addressRow_(page_->screenshot()) != addressRow_(before); })) << host_->output();
        typeText(url);
        pressEnter();
    }

    size_t countRequests(const std::string& request) const {
        std::vector<std::string> all = site_.requests();
        return (size_t)std::count(all.begin(), all.end(), request);
    }

    void moveMouse(int x, int y) {
        page_->call("Input.dispatchMouseEvent", jsonObject({{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
    }

    // The class of the window's image that is in front.
    std::string cursorClass() {
        return page_->evaluate("Array.from(document.images).find((i) => i.style.zIndex === '3').className").toString();
    }

    // Whether the address field shows a selection (navy behind the text).
    bool addressFieldShowsSelection() {
        RGBImage shot = page_->screenshot();
        for(int x = 100; x < 500; ++x) {
            if(shows(shot, x, 12, SelectionNavy)) {
                return true;
            }
        }
        return false;
    }

    // The changes of address that the moving page has reported.
    size_t addressChangesReported() const {
        std::set<std::string> numbers;
        for(const std::string& request : site_.requests()) {
            for(const std::string prefix : {"GET /tick?", "GET /?"}) {
                if(request.rfind(prefix, 0) == 0) {
                    numbers.insert(request.substr(prefix.size()));
                }
            }
        }
        return numbers.size();
    }

    std::unique_ptr<Chromium> chromium_;
    std::unique_ptr<BrowserPage> page_;

private:
    // A pattern for the host's address.
    std::string hostAddress_() const { return "http://127\\.0\\.0\\.1:" + std::to_string(port_); }

    // A pattern for the address of a window's page, up to its final slash.
    std::string windowAddress_() const { return hostAddress_() + "/[0-9]+/[^/]+/"; }

    static std::vector<uint8_t> addressRow_(const RGBImage& shot) {
        const size_t row = 12;
        auto start = shot.pixels.begin() + (long)(3 * row * shot.width);
        return std::vector<uint8_t>(start + 3 * 100, start + 3 * 500);
    }
};

// The widths that the width page reported, in order.
std::vector<int> reportedWidths(const TestSite& site) {
    const std::string prefix = "GET /width?w=";
    std::vector<int> ret;
    for(const std::string& request : site.requests()) {
        if(request.rfind(prefix, 0) == 0) {
            ret.push_back(std::stoi(request.substr(prefix.size())));
        }
    }
    return ret;
}

std::optional<int> lastWidth(const TestSite& site) {
    std::vector<int> widths = reportedWidths(site);
    return widths.empty() ? std::nullopt : std::optional<int>(widths.back());
}

TEST_F(UserNavigation, TypedAddressesLoadAndHistoryReloadAndHomeMoveBetweenPages) {
    ASSERT_NO_FATAL_FAILURE(startHost({"--show-soft-navigation-buttons=yes"}));
    openHostPage();
    int barHeight = waitForStartPage();

    goTo(site_.url("/typed"));
    EXPECT_TRUE(waitFor([&]() { return site_.received("GET /typed"); })) << host_->output();
    waitForTypedPage();

    // Keys outside text fields go back and forward.
    page_->click(400, barHeight + 300);
    pressBackspace();
    waitForStartPage();
    pressBackspace(true);
    waitForTypedPage();

    size_t typedLoads = countRequests("GET /typed");
    page_->pressKey(116, "F5", "F5", "");
    EXPECT_TRUE(waitFor([&]() { return countRequests("GET /typed") > typedLoads; })) << host_->output();
    waitForTypedPage();

    // The control bar's back, forward, reload and home buttons.
    const int buttonY = 12;
    page_->click(12, buttonY);
    waitForStartPage();
    page_->click(34, buttonY);
    waitForTypedPage();
    typedLoads = countRequests("GET /typed");
    page_->click(56, buttonY);
    EXPECT_TRUE(waitFor([&]() { return countRequests("GET /typed") > typedLoads; })) << host_->output();
    size_t startLoads = countRequests("GET /");
    page_->click(78, buttonY);
    waitForStartPage();
    EXPECT_GT(countRequests("GET /"), startLoads);
}

struct SlowClient {
    const char* name;
    std::vector<std::string> browserArgs;
};

// A user's browser that keeps pages in its back-forward cache despite
// no-store, and one that asks for every page again, as old browsers do.
const SlowClient SlowClients[] = {
    {"WithBackForwardCache", {}},
    {"WithoutBackForwardCache", {"--disable-features=BackForwardCache"}},
};

class SlowClientHistory : public UserNavigation, public testing::WithParamInterface<SlowClient> {};

TEST_P(SlowClientHistory, TheBrowsersBackAndForwardEachMoveTheWindowOneStep) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    openHostPageOnASlowClient(GetParam().browserArgs);
    int barHeight = waitForStartPage();
    ASSERT_FALSE(HasFailure()) << "the window's page never came up";
    const std::vector<std::string> setUp = {"/prev/", "now /", "/next/"};
    EXPECT_EQ(windowHistory(), setUp);

    page_->click(100, barHeight + 50);
    waitForTypedPage();
    ASSERT_FALSE(HasFailure());

    goInHistory(-1);
    waitForStartPage();
    ASSERT_FALSE(HasFailure()) << "Back did not move the window back";
    EXPECT_EQ(windowHistory(), setUp);

    goInHistory(1);
    waitForTypedPage();
    ASSERT_FALSE(HasFailure()) << "Forward did not move the window forward";
    EXPECT_EQ(windowHistory(), setUp);
}

INSTANTIATE_TEST_SUITE_P(UserNavigation, SlowClientHistory, testing::ValuesIn(SlowClients),
                         [](const testing::TestParamInfo<SlowClient>& info) { return std::string(info.param.name); });

TEST_F(UserNavigation, ZoomKeysChangeThePageLayoutAndResetRestoresIt) {
    site_.setPage("/", WidthPage);
    ASSERT_NO_FATAL_FAILURE(startHost());
    openHostPage();
    waitForPageColour(*page_, 100, 50, WidthYellow, WidthYellow);
    ASSERT_TRUE(waitFor([&]() { return lastWidth(site_).has_value(); })) << host_->output();
    int unzoomed = *lastWidth(site_);

    pressWithCtrl('k');
    EXPECT_TRUE(waitFor([&]() { return *lastWidth(site_) < unzoomed; })) << host_->output();
    pressWithCtrl('m');
    EXPECT_TRUE(waitFor([&]() { return *lastWidth(site_) == unzoomed; })) << host_->output();
    pressWithCtrl('j');
    EXPECT_TRUE(waitFor([&]() { return *lastWidth(site_) > unzoomed; })) << host_->output();
    pressWithCtrl('m');
    EXPECT_TRUE(waitFor([&]() { return *lastWidth(site_) == unzoomed; })) << host_->output();
}

TEST_F(UserNavigation, TheFindFieldShowsWhetherTheTextIsOnThePage) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    openHostPage();
    waitForStartPage();

    pressWithCtrl('f');
    typeText("apqz");
    int fieldX = -1;
    auto fieldShows = [&](Colour colour) {
        RGBImage shot = page_->screenshot();
        fieldX = (int)shot.width - 181 + 3;
        return shows(shot, fieldX, 12, colour);
    };
    EXPECT_TRUE(waitFor([&]() { return fieldShows(FindNotFound); })) << "at x " << fieldX << "\n" << host_->output();

    // "ap" is on the page.
    pressBackspace();
    pressBackspace();
    EXPECT_TRUE(waitFor([&]() { return fieldShows(FindFound); })) << "at x " << fieldX << "\n" << host_->output();
}

TEST_F(UserNavigation, BackspaceInAPageFieldEditsTheFieldAndStaysOnThePage) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    openHostPage();
    int barHeight = waitForStartPage();

    // A first submission leaves the start page in the history to go back to.
    page_->click(150, barHeight + 170);
    typeText("x");
    pressEnter();
    ASSERT_TRUE(waitFor([&]() { return site_.received("GET /submitted?q=x"); })) << host_->output();
    waitForPageColour(*page_, 100, 50, LinkBlue, SubmittedCyan);

    page_->click(150, barHeight + 170);
    typeText("abc");
    pressBackspace();
    pressEnter();
    EXPECT_TRUE(waitFor([&]() { return site_.received("GET /submitted?q=ab"); })) << host_->output();
    EXPECT_EQ(countRequests("GET /"), 1u);
}

TEST_F(UserNavigation, TheCursorOverThePageReachesTheUsersPage) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    openHostPage();
    int barHeight = waitForStartPage();

    moveMouse(100, barHeight + 50);
    EXPECT_TRUE(waitFor([&]() { return cursorClass() == "handCursor"; })) << host_->output();
    moveMouse(150, barHeight + 170);
    EXPECT_TRUE(waitFor([&]() { return cursorClass() == "textCursor"; })) << host_->output();
    moveMouse(600, barHeight + 120);
    EXPECT_TRUE(waitFor([&]() { return cursorClass() == "normalCursor"; })) << host_->output();
}

class AddressTyping : public UserNavigation, public testing::WithParamInterface<AddressChange> {};

TEST_P(AddressTyping, TextTypedIntoTheAddressFieldSurvivesThePageChangingItsAddress) {
    site_.setPage("/", movingPage(GetParam()));
    ASSERT_NO_FATAL_FAILURE(startHost());
    openHostPage();
    waitForPageColour(*page_, 100, 50, SiteGreen, SiteGreen);
    ASSERT_TRUE(waitFor([&]() { return addressChangesReported() >= 2; })) << host_->output();

    pressWithCtrl('l');
    EXPECT_TRUE(waitFor([&]() { return addressFieldShowsSelection(); })) << host_->output();
    std::string address = site_.url("/typed");
    size_t half = address.find(':', 5) + 1;
    typeText(address.substr(0, half));
    // The page changes its address while the user types.
    size_t changes = addressChangesReported();
    ASSERT_TRUE(waitFor([&]() { return addressChangesReported() >= changes + 3; })) << host_->output();
    typeText(address.substr(half));
    pressEnter();
    EXPECT_TRUE(waitFor([&]() { return site_.received("GET /typed"); })) << host_->output();
}

INSTANTIATE_TEST_SUITE_P(UserNavigation, AddressTyping, testing::ValuesIn(AddressChanges),
                         [](const testing::TestParamInfo<AddressChange>& info) { return std::string(info.param.name); });

}
}
