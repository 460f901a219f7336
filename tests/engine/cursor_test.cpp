// The cursor follows the pointer: a hand over links, an I-beam over text and
// text fields, the arrow elsewhere, reported once per change.

#include <chrono>
#include <iterator>
#include <vector>

#include "engine_test_support.hpp"

namespace enginetest {
namespace {

const char* const CursorPage = R"html(<html><head><title>ready</title></head>
<body style="margin:0;font-size:20px">
<a href="/elsewhere" style="position:absolute;left:10px;top:10px">a link</a>
<span style="position:absolute;left:10px;top:60px">plain text</span>
<input style="position:absolute;left:10px;top:110px;width:150px;height:30px">
<button style="position:absolute;left:10px;top:160px;width:150px;height:30px"></button>
</body></html>)html";

class CursorClient : public RecordingClient {
public:
    CursorClient() : RecordingClient(400, 300) {}

    bool OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle, cef_cursor_type_t type, const CefCursorInfo&) override {
        cursors.push_back(type);
        return true;
    }

    std::vector<cef_cursor_type_t> cursors;
};

using EngineCursor = EngineTest;

TEST_F(EngineCursor, CursorChangesAreReportedOnceEach) {
    struct Move {
        int x;
        int y;
        cef_cursor_type_t shown;
    };
    // Links, text, a field, a button and empty space; moves within one of them change nothing.
    const Move moves[] = {
        {20, 20, CT_HAND}, {30, 22, CT_HAND}, {40, 125, CT_IBEAM}, {300, 250, CT_POINTER}, {30, 70, CT_IBEAM},
        {40, 175, CT_POINTER}, {35, 18, CT_HAND}, {300, 20, CT_POINTER},
    };
    server_.setPage("/cursor", CursorPage);
    CefRefPtr<CursorClient> client = new CursorClient();
    ASSERT_TRUE(openBrowser(client, server_.url("/cursor")));
    // The whole page, not only its title.
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadEnd " + server_.url("/cursor") + " 200"); })) << describe(client);
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    // The engine's script comes to a new document after its commit, on a busy
    // machine after its load too, and sees only the moves after it: the
    // pointer goes on moving over the link until the first report.
    auto nextMove = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&]() {
        if(std::chrono::steady_clock::now() >= nextMove && client->cursors.empty()) {
            host->SendMouseMoveEvent({moves[0].x, moves[0].y, 0}, false);
            nextMove += std::chrono::milliseconds(500);
        }
        return !client->cursors.empty();
    }));
    std::vector<cef_cursor_type_t> expected = {moves[0].shown};
    for(const Move& move : std::vector<Move>(std::begin(moves) + 1, std::end(moves))) {
        if(move.shown != expected.back()) {
            expected.push_back(move.shown);
        }
        host->SendMouseMoveEvent({move.x, move.y, 0}, false);
        EXPECT_TRUE(runUntil([&]() { return client->cursors.size() >= expected.size(); })) << move.x << "," << move.y;
    }
    EXPECT_EQ(client->cursors, expected);
    closeBrowser(client);
}

}
}
