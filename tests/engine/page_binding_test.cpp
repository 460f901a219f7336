// The engine's scripts report titles, focused fields, cursors and copies
// through bindings that a page's own scripts can neither see nor call, and a
// page cannot pass off events of its own making as the user's.

#include "engine_test_support.hpp"

#include "cef_clipboard.hpp"

namespace enginetest {
namespace {

// Tries every way in: the bindings by name, a made-up move over its link and
// a made-up copy of its selected text; then shows what it found in its title.
const char* const PosingPage = R"html(<html><head><title>posing</title></head>
<body style="margin:0;font-size:20px">
<a id="link" href="/elsewhere" style="position:absolute;left:10px;top:10px">a link</a>
<p id="secret" style="position:absolute;left:10px;top:60px">posed copy</p>
<script>
const seen = ['__wandelcroftEngine', '__wandelcroftCursor', '__wandelcroftClipboardCopied'].map((name) => {
  try { globalThis[name](JSON.stringify({title: 'posed', cursor: 'pointer', copied: 'posed'})); return name; } catch (e) { return ''; }
});
const link = document.getElementById('link').getBoundingClientRect();
document.getElementById('link').dispatchEvent(new MouseEvent('mousemove', {bubbles: true, clientX: link.left + 5, clientY: link.top + 5}));
getSelection().selectAllChildren(document.getElementById('secret'));
document.dispatchEvent(new Event('copy'));
setTimeout(() => { document.title = 'done:' + seen.join(''); }, 100);
</script></body></html>)html";

std::string hostPaste() {
    char* text = cef_chromiumWandelcroftClipboardPaste();
    std::string ret = text;
    cef_chromiumWandelcroftClipboardFreePasteResult(text);
    return ret;
}

class CursorClient : public RecordingClient {
public:
    CursorClient() : RecordingClient(400, 300) {}

    bool OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle, cef_cursor_type_t, const CefCursorInfo&) override {
        ++cursorChanges;
        return true;
    }

    int cursorChanges = 0;
};

using EngineBindings = EngineTest;

TEST_F(EngineBindings, APageCanNeitherCallTheBindingsNorPassOffItsOwnEvents) {
    cef_chromiumWandelcroftClipboardCopy("the host's");
    server_.setPage("/posing", PosingPage);
    CefRefPtr<CursorClient> client = new CursorClient();
    ASSERT_TRUE(openBrowser(client, server_.url("/posing")));
    ASSERT_TRUE(runUntil([&]() { return client->title().rfind("done:", 0) == 0; })) << describe(client);
    EXPECT_EQ(client->title(), "done:") << "the page reached a binding";
    EXPECT_FALSE(client->logged("OnTitleChange posed")) << describe(client);
    EXPECT_EQ(client->cursorChanges, 0);
    EXPECT_EQ(hostPaste(), "the host's");
    closeBrowser(client);
}

}
}
