// The host's clipboard and the pages': a page's copy reaches the host's
// paste, the host's copy reaches a page's paste, by keys and by the frame's
// editing commands, and a page's copy reaches a page in another Chromium
// process.

#include "engine_test_support.hpp"

#include "cef_clipboard.hpp"

namespace enginetest {
namespace {

// The title tells a test when it may act: it turns from "loading" to "selected" two animation
// frames after the field's text was selected. The text put in for %TEXT% lands inside a
// double-quoted attribute, so it must hold no double quote.
const char* const SelectedTextPage = R"(<html><head><title>loading</title></head><body style="margin:0">
<input id="field" value="%TEXT%" style="position:absolute;left:0;top:0;width:200px;height:100px">
<script>
const field = document.getElementById('field');
field.focus();
field.select();
// Once a frame is out: keys that come before the first one may be dropped.
requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'selected'; }));
</script></body></html>)";

// The field starts empty, so the title shows exactly what one paste brought. A test has to wait
// for "ready" before it pastes: the title set in the frame callback would otherwise overwrite an
// earlier "pasted ...".
const char* const PastePage = R"(<html><head><title>loading</title></head><body style="margin:0">
<textarea id="field" style="position:absolute;left:0;top:0;width:200px;height:100px"></textarea>
<script>
const field = document.getElementById('field');
field.addEventListener('input', e => { document.title = 'pasted ' + e.target.value; });
field.focus();
requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'ready'; }));
</script></body></html>)";

// The text is copied into a string first, since the buffer goes back through its own free function
// before the return.
std::string hostPaste() {
    char* text = cef_chromiumWandelcroftClipboardPaste();
    std::string ret = text;
    cef_chromiumWandelcroftClipboardFreePasteResult(text);
    return ret;
}

// Replaces the first occurrence only. The text must contain it: otherwise find() gives npos and
// replace() throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

const uint32_t Ctrl = EVENTFLAG_CONTROL_DOWN;

// One way to trigger the same edit. The name labels a failure and also goes into the copied text.
struct Way {
    const char* name;
    std::function<void(CefRefPtr<CefBrowser>)> act;
};

using EngineClipboard = EngineTest;

TEST_F(EngineClipboard, PagesCopyReachesTheHostsPaste) {
    const Way ways[] = {
        {"ctrl-c", [](CefRefPtr<CefBrowser> browser) { pressKey(browser->GetHost(), 'C', Ctrl); }},
        {"frame-copy", [](CefRefPtr<CefBrowser> browser) { browser->GetFocusedFrame()->Copy(); }},
        {"ctrl-x", [](CefRefPtr<CefBrowser> browser) { pressKey(browser->GetHost(), 'X', Ctrl); }},
    };
    for(const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The way's name makes the text differ in each round, so what an earlier round left on the
        // clipboard cannot pass for this one's. The last two bytes are one character in UTF-8,
        // which checks more than ASCII.
        const std::string text = std::string("copied by ") + way.name + " \xC3\xA4";
        server_.setPage("/copy", replaced(SelectedTextPage, "%TEXT%", text));
        // Known other text, so that a match further down can only come from the page's copy.
        cef_chromiumWandelcroftClipboardCopy("before");
        CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
        ASSERT_TRUE(openBrowser(client, server_.url("/copy")));
        ASSERT_TRUE(runUntil([&]() { return client->title() == "selected"; })) << describe(client);
        way.act(client->browser());
        EXPECT_TRUE(runUntil([&]() { return hostPaste() == text; })) << hostPaste();
        closeBrowser(client);
    }
}

TEST_F(EngineClipboard, HostsCopyReachesThePagesPaste) {
    const Way ways[] = {
        {"ctrl-v", [](CefRefPtr<CefBrowser> browser) { pressKey(browser->GetHost(), 'V', Ctrl); }},
        {"shift-insert", [](CefRefPtr<CefBrowser> browser) { pressKey(browser->GetHost(), 0x2D, EVENTFLAG_SHIFT_DOWN); }},
        {"frame-paste", [](CefRefPtr<CefBrowser> browser) { browser->GetFocusedFrame()->Paste(); }},
    };
    server_.setPage("/paste", PastePage);
    for(const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string text = std::string("from the host by ") + way.name + " \xE2\x9C\x93";
        CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
        ASSERT_TRUE(openBrowser(client, server_.url("/paste")));
        ASSERT_TRUE(runUntil([&]() { return client->title() == "ready"; })) << describe(client);
        // The paste follows at once, so the host's text has to be there for the page without any
        // wait in between.
        cef_chromiumWandelcroftClipboardCopy(text.c_str());
        way.act(client->browser());
        EXPECT_TRUE(runUntil([&]() { return client->title() == "pasted " + text; })) << describe(client);
        closeBrowser(client);
    }
}

// Three texts are in play, "selected text", "from the host" and "from the page", so the title
// tells which of them the paste took.
TEST_F(EngineClipboard, PagesCopyRightAfterTheHostsIsWhatThePagePastes) {
    // The page puts its own text on the clipboard when it is copied from.
    server_.setPage("/copy", replaced(SelectedTextPage, "%TEXT%", "selected text") + R"(<script>
field.addEventListener('copy', e => { e.clipboardData.setData('text/plain', 'from the page'); e.preventDefault(); });
field.addEventListener('input', e => { document.title = 'pasted ' + e.target.value; });
</script>)");
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/copy")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "selected"; })) << describe(client);
    cef_chromiumWandelcroftClipboardCopy("from the host");
    // Copied over the host's text, then pasted over the selection: the page's text.
    client->browser()->GetFocusedFrame()->Copy();
    // Sent without waiting for the copy to reach the host, as the order of the two commands alone
    // must decide what is pasted.
    client->browser()->GetFocusedFrame()->Paste();
    EXPECT_TRUE(runUntil([&]() { return client->title() == "pasted from the page"; })) << describe(client);
    EXPECT_TRUE(runUntil([&]() { return hostPaste() == "from the page"; })) << hostPaste();
    closeBrowser(client);
}

// A copy reaches the host up to its first MiB of UTF-8, never half a character.
TEST_F(EngineClipboard, PagesLongCopyReachesTheHostsPasteCutToAMebibyteAtACharacter) {
    const std::string grin = "\xF0\x9F\x98\x80";
    // The value is 1 + 300000 * 4 = 1200001 bytes of UTF-8, over the limit of 1048576. The leading
    // one-byte 'a' shifts the four-byte characters so that the limit falls inside one of them.
    server_.setPage("/copy", replaced(SelectedTextPage, "%TEXT%", "") + R"(<script>
field.value = 'a' + '\u{1F600}'.repeat(300000);
field.select();
</script>)");
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/copy")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "selected"; })) << describe(client);
    cef_chromiumWandelcroftClipboardCopy("before");
    pressKey(client->browser()->GetHost(), 'C', Ctrl);
    // Waits for any change, not for the expected text, so a wrong cut shows up in the size
    // comparison below instead of as a timeout.
    ASSERT_TRUE(runUntil([&]() { return hostPaste() != "before"; }));
    std::string expected = "a";
    // (1048576 - 1) / 4 is 262143 characters, which makes 1 + 262143 * 4 = 1048573 bytes. One more
    // would end at 1048577, a byte past the limit.
    for(int i = 0; i < ((1 << 20) - 1) / 4; ++i) {
        expected += grin;
    }
    // Before, the whole text of 1.2 MB came.
    EXPECT_EQ(hostPaste().size(), expected.size());
    // Compared as a bool, so that a failure does not print two texts of a mebibyte each.
    EXPECT_TRUE(hostPaste() == expected);
    closeBrowser(client);
}

TEST_F(EngineClipboard, PagesCopyIsWhatAPageInAnotherChromiumProcessPastes) {
    {
        // The setting lives only in this block, so the engine has to restart before the block
        // ends.
        EnvironmentSetting twoProcesses("WANDELCROFT_CHROMIUM_PROCESSES", "2");
        restartEngine();
    }
    // A shared_ptr runs its deleter even for a null pointer, so the engine with two processes is
    // shut down also when an ASSERT returns early. Declared before the clients, it runs after
    // their references are gone.
    std::shared_ptr<void> restartLater(nullptr, [](void*) { CefShutdown(); });
    server_.setPage("/copy", replaced(SelectedTextPage, "%TEXT%", "copied across"));
    server_.setPage("/paste", PastePage);
    CefRefPtr<RecordingClient> copying = new RecordingClient(320, 200);
    CefRefPtr<RecordingClient> pasting = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(copying, server_.url("/copy")));
    ASSERT_TRUE(openBrowser(pasting, server_.url("/paste")));
    // Within a single Chromium the paste could work without the text ever crossing processes, and
    // the test would prove nothing.
    ASSERT_NE(chromiumPidOf(copying->browser()), chromiumPidOf(pasting->browser()));
    ASSERT_TRUE(runUntil([&]() { return copying->title() == "selected" && pasting->title() == "ready"; }))
        << describe(copying) << describe(pasting);
    cef_chromiumWandelcroftClipboardCopy("from the host");

    copying->browser()->GetFocusedFrame()->Copy();
    // The copy and the paste go to different processes, so waiting for the host to have the text
    // is what puts them in order.
    ASSERT_TRUE(runUntil([&]() { return hostPaste() == "copied across"; })) << hostPaste();
    pasting->browser()->GetFocusedFrame()->Paste();
    EXPECT_TRUE(runUntil([&]() { return pasting->title() == "pasted copied across"; })) << describe(pasting);
    closeBrowser(copying);
    closeBrowser(pasting);
}

}
}
