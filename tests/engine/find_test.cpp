// Find in page: counts, stepping through the matches with wrapping, a search
// without matches, what stopping leaves selected, and a search once the
// engine has ended.

#include <string>
#include <vector>

#include "engine_test_support.hpp"

namespace enginetest {
namespace {

// Runs searches against one fixed page and checks what the find handler is told. The fixture opens
// the page before a test and closes it afterwards; its find() sends a search, runs the message
// loop until a final result is recorded, and returns that one. The page is built for the
// expectations: three visible apples and a hidden one, the third 2000 pixels down and so outside
// the view, and a script that copies the selection into the title, where a test can see it.
const char* const FindPage = R"html(<html><head><title>ready</title></head>
<body style="margin:0;font-size:40px">
<p>Apple one</p><p>apple two</p><p style="display:none">apple hidden</p>
<p style="margin-top:2000px">APPLE three</p>
<script>
document.addEventListener('selectionchange', () => { document.title = 'selection:' + getSelection().toString(); });
</script></body></html>)html";

struct FindResult {
    int identifier;
    int count;
    CefRect rect;
    int ordinal;
    bool finalUpdate;
};

class FindClient : public RecordingClient, public CefFindHandler {
public:
    FindClient() : RecordingClient(400, 300) {}

    CefRefPtr<CefFindHandler> GetFindHandler() override { return this; }
    void OnFindResult(CefRefPtr<CefBrowser>, int identifier, int count, const CefRect& selectionRect, int activeMatchOrdinal,
                      bool finalUpdate) override {
        // One search can report several times, with finalUpdate set on its last result, so they
        // are all kept in order.
        results.push_back({identifier, count, selectionRect, activeMatchOrdinal, finalUpdate});
    }

    std::vector<FindResult> results;
};

class EngineFind : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        server_.setPage("/find", FindPage);
        client_ = new FindClient();
        ASSERT_TRUE(openBrowser(client_, server_.url("/find")));
        // A search sent before the page has loaded could miss matches, so the tests start after
        // its load has ended.
        ASSERT_TRUE(runUntil([&]() { return client_->logged("OnLoadEnd " + server_.url("/find") + " 200"); })) << describe(client_);
        host_ = client_->browser()->GetHost();
    }
    void TearDown() override { closeBrowser(client_); }

    // Searches and waits for the final result of this search.
    FindResult find(const std::string& text, bool forward, bool matchCase, bool findNext) {
        // Results of earlier searches stay in the list. Without this mark, the last search's final
        // result would end the wait at once.
        size_t before = client_->results.size();
        host_->Find(text, forward, matchCase, findNext);
        EXPECT_TRUE(runUntil([&]() { return client_->results.size() > before && client_->results.back().finalUpdate; })) << "no final result for \"" << text << "\"";
        // An empty list is possible after a timeout, where back() would be undefined; the failure
        // is already reported by then.
        return client_->results.empty() ? FindResult{} : client_->results.back();
    }

    CefRefPtr<FindClient> client_;
    CefRefPtr<CefBrowserHost> host_;
};

TEST_F(EngineFind, CountsVisibleMatchesAndStepsThroughThemWrapping) {
    struct Step {
        const char* text;
        bool forward;
        bool matchCase;
        bool findNext;
        int count;
        int ordinal;
    };
    // Stepping on from match 3 gives 1, and back from 1 gives 3. "APPLE" with matchCase finds the
    // third paragraph alone; "one apple" finds nothing, as its words lie in two paragraphs.
    const Step steps[] = {
        {"apple", true, false, false, 3, 1},  {"apple", true, false, true, 3, 2},  {"apple", true, false, true, 3, 3},
        {"apple", true, false, true, 3, 1},   {"apple", false, false, true, 3, 3}, {"apple", false, false, true, 3, 2},
        {"APPLE", true, true, false, 1, 1},   {"banana", true, false, false, 0, 0}, {"apple two", true, false, false, 1, 1},
        {"one apple", true, false, false, 0, 0},
    };
    int lastIdentifier = 0;
    for(const Step& step : steps) {
        std::string name = std::string(step.text) + (step.forward ? " forward" : " backward") + (step.findNext ? " next" : "");
        FindResult result = find(step.text, step.forward, step.matchCase, step.findNext);
        EXPECT_EQ(result.count, step.count) << name;
        EXPECT_EQ(result.ordinal, step.ordinal) << name;
        // Stepping gets a new identifier as well, so it must grow with every step, from at least
        // 1.
        EXPECT_GT(result.identifier, lastIdentifier) << name;
        lastIdentifier = result.identifier;
    }
}

TEST_F(EngineFind, ActiveMatchIsScrolledIntoViewAndMarked) {
    FindResult result = find("three", true, false, false);
    ASSERT_EQ(result.count, 1);
    ASSERT_GT(result.rect.width, 0);
    EXPECT_GE(result.rect.y, 0);
    // 300 is the view's height, given in FindClient's constructor.
    EXPECT_LE(result.rect.y + result.rect.height, 300);
    // The active match's mark (orange) shows at its top left corner.
    ASSERT_TRUE(runUntil([&]() {
        // Polled, because the frame with the mark may be painted after the result has arrived.
        Pixel p = client_->pixel(result.rect.x + 1, result.rect.y + 1);
        return p.r > 200 && p.g > 110 && p.g < 190 && p.b < 100;
    })) << describe(client_);
}

TEST_F(EngineFind, StoppingKeepsOrClearsTheActiveMatchAsSelection) {
    ASSERT_EQ(find("two", true, false, false).count, 1);
    host_->StopFinding(false);
    ASSERT_TRUE(runUntil([&]() { return client_->title() == "selection:two"; })) << describe(client_);
    ASSERT_EQ(find("one", true, false, false).count, 1);
    host_->StopFinding(true);
    ASSERT_TRUE(runUntil([&]() { return client_->title() == "selection:"; })) << describe(client_);
}

TEST_F(EngineFind, ASearchOfABrowserThatOutlivedItsEngineIsAnsweredWithoutMatches) {
    // The browser is still held, and its page's commands have nowhere to go:
    // each search still gets its one final result.
    CefShutdown();
    for(const char* text : {"apple", "two"}) {
        FindResult result = find(text, true, false, false);
        EXPECT_EQ(result.count, 0) << text;
        // Tells an answer from a timeout: the empty FindResult has a count of 0 too, but no
        // finalUpdate.
        EXPECT_TRUE(result.finalUpdate) << text;
    }
}

}
}
