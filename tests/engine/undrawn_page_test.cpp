// A page that never draws under the headless shell is opened again in a new
// page at its address, while the pages that draw keep theirs; the browser
// forgets the old page at once (its history is gone with it, also when its
// replies come late); one that still draws nothing after two new pages is
// left open, with no more new pages. A certificate error being decided as
// the page is opened again holds for the new page.
// The pages are kept from drawing by a stand-in for the shell that takes the
// pictures out of their frames, and records what passes through the pipe.

#include "engine_test_support.hpp"
#include "test_certificate.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "browsers/browser.hpp"
#include "chromium/chromium_instance.hpp"

namespace enginetest {
namespace {

const char* const GreenPage = "<html><head><title>green</title></head><body style='background:#00ff00'></body></html>";
const char* const BluePage = "<html><head><title>blue</title></head><body style='background:#0000ff'></body></html>";

// Goes to a place in its own history as it loads, unless it is there already.
const char* const GreenPageWithHistory = "<html><head><title>green</title></head><body style='background:#00ff00'>"
                                         "<script>if(!location.hash) history.pushState({}, '', '#pushed');</script></body></html>";

bool showsGreen(const CefRefPtr<RecordingClient>& client) {
    Pixel pixel = client->pixel(100, 100);
    return pixel.g > 200 && pixel.r < 50 && pixel.b < 50;
}

bool showsBlue(const CefRefPtr<RecordingClient>& client) {
    Pixel pixel = client->pixel(100, 100);
    return pixel.b > 200 && pixel.r < 50 && pixel.g < 50;
}

// Keeps the callback of every certificate error until the test answers it.
class LaterDecidingClient : public RecordingClient {
public:
    LaterDecidingClient() : RecordingClient(320, 200) {}

    bool OnCertificateError(CefRefPtr<CefBrowser>, ErrorCode, const CefString&, CefRefPtr<CefSSLInfo>, CefRefPtr<CefCallback> callback) override {
        callbacks.push_back(callback);
        return true;
    }

    std::vector<CefRefPtr<CefCallback>> callbacks;
};

engine::Browser& engineBrowser(const CefRefPtr<RecordingClient>& client) {
    return *static_cast<engine::Browser*>(client->browser().get());
}

// The page targets in the browser's Chromium.
std::set<std::string> pageTargets(const CefRefPtr<RecordingClient>& client) {
    std::optional<std::set<std::string>> pages;
    engineBrowser(client).chromium()->client().send("Target.getTargets", engine::Json::object(), "",
                                                     [&](const engine::Json& result, const std::string&) {
        pages.emplace();
        for(const engine::Json& target : result.value("targetInfos", engine::Json::array())) {
            if(target.value("type", "") == "page") {
                pages->insert(target.value("targetId", ""));
            }
        }
    });
    EXPECT_TRUE(runUntil([&]() { return pages.has_value(); }));
    return pages.value_or(std::set<std::string>());
}

// The engine started anew on one Chromium process of the stand-in shell,
// which keeps the first page or every page from drawing.
class UndrawnPages : public OwnEngineTest {
protected:
    // Replies to lateMethod on an undrawn page, from its command numbered
    // lateFrom on, come only when the engine closes it, or (lateUntil
    // "drawn") once the new page answers.
    void startWith(const std::string& undrawnPages, const std::string& lateMethod = "", const std::string& lateFrom = "1",
                   const std::string& lateUntil = "close") {
        char folder[] = "/tmp/wandelcroft-pipe-record-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        record_.emplace("PIPE_RECORD", (folder_ / "pipe").string());
        binary_.emplace("WANDELCROFT_CHROMIUM", UNDRAWN_PAGE_SHELL);
        processes_.emplace("WANDELCROFT_CHROMIUM_PROCESSES", "1");
        undrawnPages_.emplace("UNDRAWN_PAGES", undrawnPages);
        lateReplies_.emplace("LATE_REPLIES", lateMethod);
        lateRepliesFrom_.emplace("LATE_REPLIES_FROM", lateFrom);
        lateRepliesUntil_.emplace("LATE_REPLIES_UNTIL", lateUntil);
        restartEngine();
    }

    void TearDown() override {
        OwnEngineTest::TearDown();
        if(!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }

    // How many lines of the pipe's record read so ("command Runtime.callFunctionOn").
    size_t recorded(const std::string& line) const {
        std::ifstream file(folder_ / "pipe");
        size_t count = 0;
        for(std::string read; std::getline(file, read);) {
            count += read == line;
        }
        return count;
    }

    CefRefPtr<RecordingClient> open(const std::string& path, const std::string& html) {
        server_.setPage(path, html);
        CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
        clients_.push_back(client);
        EXPECT_TRUE(openBrowser(client, server_.url(path)));
        return client;
    }

    std::optional<EnvironmentSetting> binary_;
    std::optional<EnvironmentSetting> processes_;
    std::optional<EnvironmentSetting> undrawnPages_;
    std::optional<EnvironmentSetting> lateReplies_;
    std::optional<EnvironmentSetting> lateRepliesFrom_;
    std::optional<EnvironmentSetting> lateRepliesUntil_;
    std::optional<EnvironmentSetting> record_;
    std::filesystem::path folder_;
};

TEST_F(UndrawnPages, APageThatNeverDrawsIsOpenedAgainInANewPageAtItsAddress) {
    startWith("first");
    CefRefPtr<RecordingClient> undrawn = open("/green", GreenPage);
    ASSERT_TRUE(runUntil([&]() { return !engineBrowser(undrawn).targetId().empty(); }));
    const std::string firstTarget = engineBrowser(undrawn).targetId();
    CefRefPtr<RecordingClient> drawn = open("/blue", BluePage);
    ASSERT_TRUE(runUntil([&]() { return showsBlue(drawn); })) << describe(drawn);
    const std::string drawnTarget = engineBrowser(drawn).targetId();

    // Only the new page can draw.
    EXPECT_TRUE(runUntil([&]() { return showsGreen(undrawn); })) << describe(undrawn);
    EXPECT_NE(engineBrowser(undrawn).targetId(), firstTarget);
    EXPECT_EQ(engineBrowser(drawn).targetId(), drawnTarget);
    std::set<std::string> pages = pageTargets(undrawn);
    EXPECT_EQ(pages.count(firstTarget), 0u) << "the undrawn page is closed";
    EXPECT_EQ(pages.count(engineBrowser(undrawn).targetId()), 1u);
    EXPECT_EQ(undrawn->title(), "green");
    EXPECT_EQ(undrawn->browser()->GetMainFrame()->GetURL().ToString(), server_.url("/green"));
    EXPECT_FALSE(undrawn->browser()->CanGoBack());
    EXPECT_FALSE(undrawn->closed());
}

TEST_F(UndrawnPages, ABrowserWhosePageIsOpenedAgainHasNoHistoryFromThatMoment) {
    startWith("first");
    CefRefPtr<RecordingClient> client = open("/green", GreenPageWithHistory);
    ASSERT_TRUE(runUntil([&]() { return !engineBrowser(client).targetId().empty(); }));
    const std::string firstTarget = engineBrowser(client).targetId();
    ASSERT_TRUE(runUntil([&]() { return client->browser()->CanGoBack(); })) << describe(client);
    ASSERT_EQ(engineBrowser(client).targetId(), firstTarget);

    ASSERT_TRUE(runUntil([&]() { return engineBrowser(client).targetId() != firstTarget; }));
    EXPECT_FALSE(client->browser()->CanGoBack()) << "as soon as the new page exists";
    ASSERT_TRUE(runUntil([&]() { return showsGreen(client); })) << describe(client);
    EXPECT_FALSE(client->browser()->CanGoBack()) << "once the new page shows";
    EXPECT_EQ(client->browser()->GetMainFrame()->GetURL().ToString(), server_.url("/green#pushed"));
}

// The old page's history, asked for before it was closed, comes after the new
// page exists: it is the old page's, not the new one's. The first question
// is asked as the page commits, before it pushes its entry, and is answered;
// the later ones, whose answers can go back, come late.
TEST_F(UndrawnPages, RepliesForTheOldPageThatComeLateLeaveTheNewPageAlone) {
    startWith("first", "Page.getNavigationHistory", "2");
    CefRefPtr<RecordingClient> client = open("/green", GreenPageWithHistory);
    ASSERT_TRUE(runUntil([&]() { return !engineBrowser(client).targetId().empty(); }));
    const std::string firstTarget = engineBrowser(client).targetId();
    ASSERT_TRUE(runUntil([&]() { return engineBrowser(client).targetId() != firstTarget; }, 60));
    bool couldGoBack = false;
    ASSERT_TRUE(runUntil([&]() {
        couldGoBack = couldGoBack || client->browser()->CanGoBack();
        return showsGreen(client);
    })) << describe(client);
    EXPECT_FALSE(couldGoBack) << "the old page's history reached the new page";
    EXPECT_FALSE(client->browser()->CanGoBack());
}

// A search of the old page whose finder script is answered only once the new
// page runs: the old page's finder goes on with its search on the old page
// alone, which has gone, and sends nothing to the new page (which the host
// never searches: only the finder calls functions in a page).
TEST_F(UndrawnPages, ASearchOfTheOldPageAnsweredLateSendsNothingToTheNewPage) {
    startWith("first", "Runtime.evaluate", "1", "drawn");
    CefRefPtr<RecordingClient> client = open("/green", GreenPage);
    ASSERT_TRUE(runUntil([&]() { return client->title() == "green"; })) << describe(client);
    const std::string firstTarget = engineBrowser(client).targetId();
    client->browser()->GetHost()->Find("green", true, false, false);
    ASSERT_TRUE(runUntil([&]() { return engineBrowser(client).targetId() != firstTarget; }, 60));
    ASSERT_TRUE(runUntil([&]() { return showsGreen(client); })) << describe(client);
    EXPECT_EQ(recorded("command Runtime.callFunctionOn"), 0u) << "the old page's search went on in the new page";
    EXPECT_EQ(client->title(), "green");
}

TEST_F(UndrawnPages, APageThatStillDrawsNothingAfterTwoNewPagesIsLeftOpen) {
    startWith("all");
    CefRefPtr<RecordingClient> client = open("/green", GreenPage);
    std::set<std::string> targets;
    auto noteTarget = [&]() {
        if(!engineBrowser(client).targetId().empty()) {
            targets.insert(engineBrowser(client).targetId());
        }
    };
    ASSERT_TRUE(runUntil([&]() {
        noteTarget();
        return targets.size() == 3;
    }, 60));
    // Longer than a page is given to draw: no fourth page.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ASSERT_TRUE(runUntil([&]() {
        noteTarget();
        return std::chrono::steady_clock::now() > until;
    }));
    EXPECT_EQ(targets.size(), 3u);
    std::set<std::string> pages = pageTargets(client);
    for(const std::string& target : targets) {
        EXPECT_EQ(pages.count(target), target == engineBrowser(client).targetId() ? 1u : 0u) << "the undrawn pages are closed";
    }
    EXPECT_FALSE(client->closed());
    EXPECT_EQ(client->paints(), 0);
    closeBrowser(client);
    EXPECT_TRUE(client->closed());
}

// The page goes on to an address whose certificate error the handler still
// decides when the page is opened again (at its address, which goes there
// once more): the new page's error for that address waits for the same
// decision, and the new page loads once it is made.
TEST_F(UndrawnPages, ACertificateErrorDecidedWhileThePageIsOpenedAgainHoldsForTheNewPage) {
    startWith("first");
    RecordingPageServer https(makeSelfSignedCertificate());
    https.setPage("/secure", "<html><head><title>secure</title></head><body style='background:#00ff00'></body></html>");
    const std::string secure = https.url("/secure");
    server_.setPage("/going", "<html><head><title>going</title></head><body><script>"
                              "onload = () => setTimeout(() => { location.href = '" + secure + "'; }, 0);</script></body></html>");
    CefRefPtr<LaterDecidingClient> client = new LaterDecidingClient();
    clients_.push_back(client);
    ASSERT_TRUE(openBrowser(client, server_.url("/going")));
    ASSERT_TRUE(runUntil([&]() { return client->callbacks.size() == 1; })) << describe(client);
    const std::string firstTarget = engineBrowser(client).targetId();
    const size_t firstPageErrors = recorded("event Security.certificateError");

    ASSERT_TRUE(runUntil([&]() { return engineBrowser(client).targetId() != firstTarget; }, 60));
    ASSERT_TRUE(runUntil([&]() { return recorded("event Security.certificateError") > firstPageErrors; })) << describe(client);
    EXPECT_EQ(client->callbacks.size(), 1u) << "asked again while it decides";
    client->callbacks.front()->Continue();
    EXPECT_TRUE(runUntil([&]() { return client->title() == "secure" && showsGreen(client); })) << describe(client);
    EXPECT_TRUE(client->logged("OnLoadEnd " + secure + " 200")) << describe(client);
}

}
}
