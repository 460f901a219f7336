/*
 * Checks how browser history becomes navigation events for the program. With forwarding on, a
 * chain of small pages surrounds the client page with history entries, so that back and forward
 * arrive as requests for prev/ and next/. With forwarding off, the client page comes at once and a
 * further load counts as a reload. Page bodies are compared whole with the output of the same page
 * writers, and the navigations are filtered from the host's record.
 */
#include "window_test_support.hpp"

#include "key.hpp"

#include <gtest/gtest.h>

namespace ambertallow {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::renderPage;
using test::TestClient;
using test::TestProgramName;
using test::WindowFixture;
using test::WindowFixtureOptions;

WindowFixtureOptions forwarding(bool on) {
    WindowFixtureOptions options;
    options.navigationForwarding = on;
    return options;
}

class HistoryTest : public testing::Test {
protected:
    explicit HistoryTest(WindowFixtureOptions options) : fixture(options) {}

    WindowHTMLArgs windowArgs(const TestClient& client) { return WindowHTMLArgs{TestProgramName, client.prefix()}; }

    // Serves the client page and checks it whole against its mask and index.
    void expectClientPage(TestClient& client, uint64_t mainIdx) {
        Answer page = client.loadPage();
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(client.mainIdx(), mainIdx);
        std::string maskLines = snakeOilKeyLines(client.mask());
        EXPECT_EQ(page.body, renderPage(writeMainHTML, MainHTMLArgs{TestProgramName, client.prefix(), mainIdx, nonCharKeyListString, maskLines}));
    }

    // Goes through the set-up that a client opening "/" goes through.
    TestClient setUp() {
        TestClient client = fixture.open();
        EXPECT_EQ(client.get("/prev/").body, renderPage(writeDelayedReloadHTML, windowArgs(client)));
        EXPECT_EQ(client.get("/").body, renderPage(writeForwardToNextHTML, windowArgs(client)));
        EXPECT_EQ(client.get("/next/").body, renderPage(writeBackThenReloadHTML, windowArgs(client)));
        expectClientPage(client, 1);
        return client;
    }

    // Empties the whole record but returns only navigate and goto lines, so a second call sees
    // just what came later.
    std::vector<std::string> navigations() {
        std::vector<std::string> ret;
        for(const std::string& line : fixture.host->takeEvents()) {
            if(line.rfind("navigate", 0) == 0 || line.rfind("goto", 0) == 0) {
                ret.push_back(line);
            }
        }
        return ret;
    }

    WindowFixture fixture;
};

class ForwardingHistoryTest : public HistoryTest {
protected:
    ForwardingHistoryTest() : HistoryTest(forwarding(true)) {}
};

TEST_F(ForwardingHistoryTest, SetUp_NavigatesNothing) {
    setUp();
    EXPECT_TRUE(navigations().empty());
}

// Two requests for prev/ in a row count as one step back, and the client page that follows is the
// return from it, not a reload. The record therefore holds a single -1 and no 0.
TEST_F(ForwardingHistoryTest, Back_NavigatesBackAndReturnsToThePage) {
    TestClient client = setUp();
    EXPECT_EQ(client.get("/prev/").body, renderPage(writeHistoryForwardHTML, ProgramNameHTMLArgs{TestProgramName}));
    EXPECT_EQ(client.get("/prev/").body, renderPage(writeHistoryForwardHTML, ProgramNameHTMLArgs{TestProgramName}));
    expectClientPage(client, 2);
    EXPECT_EQ(navigations(), (std::vector<std::string>{"navigate 1 -1"}));
}

TEST_F(ForwardingHistoryTest, Forward_NavigatesForwardAndReturnsToThePage) {
    TestClient client = setUp();
    EXPECT_EQ(client.get("/next/").body, renderPage(writeBackThenReloadHTML, windowArgs(client)));
    expectClientPage(client, 2);
    EXPECT_EQ(navigations(), (std::vector<std::string>{"navigate 1 1"}));
}

TEST_F(ForwardingHistoryTest, Reload_NavigatesZero) {
    TestClient client = setUp();
    expectClientPage(client, 2);
    expectClientPage(client, 3);
    EXPECT_EQ(navigations(), (std::vector<std::string>{"navigate 1 0", "navigate 1 0"}));
}

// The address is passed on undecoded, with %20 and %41 as they came, and an empty one is still
// reported. The redirect leads to prev/, so the set-up chain runs again, yet the page index goes
// on to 2 and no reload is reported.
TEST_F(ForwardingHistoryTest, Goto_PassesTheExactAddressAndStartsTheSetUpAgain) {
    TestClient client = setUp();
    Answer answer = client.get("/goto/http://example.test/a%20b?q=1&r=%41");
    EXPECT_EQ(answer.body, renderPage(writeRedirectHTML, TargetHTMLArgs{TestProgramName, client.prefix(), "prev/"}));
    EXPECT_EQ(client.get("/prev/").body, renderPage(writeDelayedReloadHTML, windowArgs(client)));
    EXPECT_EQ(client.get("/").body, renderPage(writeForwardToNextHTML, windowArgs(client)));
    EXPECT_EQ(client.get("/next/").body, renderPage(writeBackThenReloadHTML, windowArgs(client)));
    expectClientPage(client, 2);
    client.get("/goto/");
    EXPECT_EQ(navigations(), (std::vector<std::string>{"goto 1 http://example.test/a%20b?q=1&r=%41", "goto 1 "}));
}

class PlainHistoryTest : public HistoryTest {
protected:
    PlainHistoryTest() : HistoryTest(forwarding(false)) {}
};

TEST_F(PlainHistoryTest, FirstPage_IsTheClientPageAndLaterOnesReload) {
    // This plain request creates window 1 and keeps its raw redirect for the last check, which is
    // why the client's window is number 2.
    Answer redirect = fixture.get("/");
    TestClient client = fixture.open();
    EXPECT_EQ(client.handle(), 2u);
    EXPECT_EQ(client.get("/prev/").status, 200);
    expectClientPage(client, 1);
    EXPECT_TRUE(navigations().empty());
    expectClientPage(client, 2);
    EXPECT_EQ(navigations(), (std::vector<std::string>{"navigate 2 0"}));
    // Cuts the 32 characters after "/1/" out of the redirect to rebuild the window's prefix, which
    // differs from run to run.
    std::string firstPrefix = "/1/" + redirect.body.substr(redirect.body.find("/1/") + 3, 32);
    EXPECT_EQ(redirect.body, renderPage(writeRedirectHTML, TargetHTMLArgs{TestProgramName, firstPrefix, ""}));
}

TEST_F(PlainHistoryTest, Goto_RedirectsToThePageWithoutReload) {
    TestClient client = fixture.open();
    expectClientPage(client, 1);
    Answer answer = client.get("/goto/x");
    EXPECT_EQ(answer.body, renderPage(writeRedirectHTML, TargetHTMLArgs{TestProgramName, client.prefix(), ""}));
    // The first load after a goto is its result, so no navigate line joins the two goto lines.
    expectClientPage(client, 2);
    // The bytes C3 A9 are a valid UTF-8 character and stay. ED A0 80 would encode a surrogate,
    // which UTF-8 forbids, and is removed.
    client.get("/goto/caf\xC3\xA9\xED\xA0\x80/");
    EXPECT_EQ(navigations(), (std::vector<std::string>{"goto 1 x", "goto 1 caf\xC3\xA9/"}));
}

TEST(HistoryRateLimit, NavigationSoonAfterTheLastOneIsDropped) {
    WindowFixtureOptions options;
    // No test lasts an hour, so the reload, the back step and the forward step all fall inside the
    // interval, and not even the first may be reported.
    options.timings.minNavigateInterval = 1h;
    WindowFixture fixture(options);
    TestClient client = fixture.open();
    client.loadPage();
    client.loadPage();
    client.get("/prev/");
    client.get("/next/");
    for(const std::string& line : fixture.host->events()) {
        EXPECT_NE(line.rfind("navigate", 0), 0u) << line;
    }
}

}
}
