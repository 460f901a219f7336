// Mouse and keyboard input reaching the page, which records the events it
// receives in its title.

#include "engine_test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace enginetest {
namespace {

// Sends mouse, wheel and key events through a real browser's host and observes them from inside
// the page. The page's listeners append each event to a log and put the joined log in
// document.title, which the client records and the tests poll with runUntil. A test registers its
// page, opens it, waits for the title that says it is ready, gives the host the focus and only
// then sends input, waiting for the matching text wherever the next step depends on it. The last
// fixture also restarts the engine with a changed PATH, to see whether a link makes it start
// another program.
const char* const RecordingPage = R"(<html><head><title>loading</title></head>
<body style="margin:0;height:3000px">
<input id="field" style="position:absolute;left:200px;top:10px;width:100px;height:20px">
<script>
const log = [];
const rec = (s) => { log.push(s); document.title = log.join(' '); };
addEventListener('mousedown', e => rec('down' + e.button + '@' + e.clientX + ',' + e.clientY + (e.shiftKey ? '+shift' : '')));
addEventListener('mouseup', e => rec('up' + e.button));
addEventListener('dblclick', e => rec('dbl'));
addEventListener('wheel', e => rec('wheel' + (e.deltaY > 0 ? 'down' : 'up')));
addEventListener('keydown', e => rec('key:' + e.key + ':' + e.code + (e.shiftKey ? '+shift' : '')));
addEventListener('focusin', e => rec('focus'));
document.getElementById('field').addEventListener('input', e => rec('value:' + e.target.value));
// Input that comes before the first frame may be dropped.
requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'ready'; }));
</script></body></html>)";

// Links to schemes that Chromium hands to other programs, beside the recording
// page's listeners; the page also records when its window loses the focus.
std::string pageWithLinkTo(const std::string& address) {
    std::string page = RecordingPage;
    // The link covers x 0 to 100 and y 200 to 250, so a click at 50,220 hits it and one at 110,100
    // misses both it and the field. The "<input" marker must stay in RecordingPage: without it
    // find returns npos and insert throws.
    page.insert(page.find("<input"), "<a id=\"away\" href=\"" + address + "\" style=\"position:absolute;left:0;top:200px;width:100px;height:50px;background:#00f\">away</a>\n");
    // Placed at the end of the page's own script, where rec is in scope. The target check keeps an
    // element's loss of focus from being taken for the window's.
    page.insert(page.find("</script>"), "addEventListener('blur', e => { if(e.target === window) rec('windowblur'); });\n");
    return page;
}

// Searches the whole log since the page loaded, so text from an earlier event matches as well. A
// wait proves something only if its text cannot be there yet, which is why the tests vary
// positions and letters.
bool titleHas(const CefRefPtr<RecordingClient>& client, const std::string& text) {
    return client->title().find(text) != std::string::npos;
}

// Sends a press and a release and returns without waiting for the page. A double click takes two
// calls, with counts 1 and 2.
void click(CefRefPtr<CefBrowserHost> host, int x, int y, MouseButtonType button, uint32_t modifiers, int clickCount = 1) {
    const uint32_t flag = button == MBT_LEFT ? EVENTFLAG_LEFT_MOUSE_BUTTON : button == MBT_RIGHT ? EVENTFLAG_RIGHT_MOUSE_BUTTON : EVENTFLAG_MIDDLE_MOUSE_BUTTON;
    host->SendMouseClickEvent({x, y, modifiers}, button, false, clickCount);
    // Flags describe the state before the event, so the release includes the button that is still
    // down while the press does not.
    host->SendMouseClickEvent({x, y, modifiers | flag}, button, true, clickCount);
}

// A key as the host sends it: raw key down, the character when it types one, key up.
void typeKey(CefRefPtr<CefBrowserHost> host, int windowsKeyCode, char16_t character, uint32_t modifiers = 0) {
    CefKeyEvent event;
    event.type = KEYEVENT_RAWKEYDOWN;
    event.windows_key_code = windowsKeyCode;
    event.character = character;
    event.unmodified_character = character;
    event.modifiers = modifiers;
    host->SendKeyEvent(event);
    // Keys such as the arrows and Backspace type nothing and send just the down and the up.
    if(character != 0) {
        CefKeyEvent charEvent = event;
        charEvent.type = KEYEVENT_CHAR;
        // A char event holds the character where the other two hold the key: for 'A' typing u'a'
        // the code is 97 instead of 65. The change is made on a copy, so the key up below still
        // carries 65.
        charEvent.windows_key_code = character;
        host->SendKeyEvent(charEvent);
    }
    event.type = KEYEVENT_KEYUP;
    host->SendKeyEvent(event);
}

using EngineInput = EngineTest;

TEST_F(EngineInput, ClicksDoubleClicksAndWheelReachThePage) {
    server_.setPage("/page", RecordingPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(400, 300);
    ASSERT_TRUE(openBrowser(client, server_.url("/page")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "ready"; })) << describe(client);
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    host->SetFocus(true);

    click(host, 50, 60, MBT_LEFT, 0);
    // The text is matched as one piece, so the release must follow the press directly, with no
    // other event recorded between them.
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "down0@50,60 up0"); })) << describe(client);
    click(host, 70, 80, MBT_RIGHT, EVENTFLAG_SHIFT_DOWN);
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "down2@70,80+shift up2"); })) << describe(client);
    click(host, 90, 90, MBT_LEFT, 0, 1);
    click(host, 90, 90, MBT_LEFT, 0, 2);
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "dbl"); })) << describe(client);
    // The host's negative delta turns the wheel downwards and reaches the page as a positive
    // deltaY, recorded as "wheeldown"; the positive one below gives "wheelup".
    host->SendMouseWheelEvent({100, 100, 0}, 0, -120);
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "wheeldown"); })) << describe(client);
    host->SendMouseWheelEvent({100, 100, 0}, 0, 120);
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "wheelup"); })) << describe(client);
    closeBrowser(client);
}

TEST_F(EngineInput, TypedTextAndSpecialKeysReachTheFocusedField) {
    server_.setPage("/page", RecordingPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(400, 300);
    ASSERT_TRUE(openBrowser(client, server_.url("/page")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "ready"; })) << describe(client);
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    host->SetFocus(true);
    click(host, 250, 20, MBT_LEFT, 0);
    // The point 250,20 lies inside the field, which spans x 200 to 300 and y 10 to 30. The focus
    // must be seen before typing starts, or the first keys could go to the document instead.
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "focus"); })) << describe(client);

    typeKey(host, 'A', u'a');
    typeKey(host, 'B', u'B', EVENTFLAG_SHIFT_DOWN);
    // A character without a key code still has to arrive as text.
    typeKey(host, 0, u'\u00e9');
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "value:aB\u00e9") && titleHas(client, "key:B:KeyB+shift"); })) << describe(client);
    typeKey(host, 37, 0);
    typeKey(host, 8, 0);
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "key:ArrowLeft:ArrowLeft") && titleHas(client, "value:a\u00e9"); })) << describe(client);
    typeKey(host, 13, u'\r');
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "key:Enter:Enter"); })) << describe(client);
    closeBrowser(client);
}

TEST_F(EngineInput, PreKeyHandlerConsumesBackspaceOutsideEditableFields) {
    server_.setPage("/first", "<html><head><title>first</title></head><body></body></html>");
    server_.setPage("/page", RecordingPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(400, 300);
    client->navigateOnBackspace();
    ASSERT_TRUE(openBrowser(client, server_.url("/first")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "first"; })) << describe(client);
    client->browser()->GetMainFrame()->LoadURL(server_.url("/page"));
    // Both conditions are needed: the title shows that the page takes input, and CanGoBack that
    // the first page is in the history for the handler to return to.
    ASSERT_TRUE(runUntil([&]() { return client->title() == "ready" && client->browser()->CanGoBack(); })) << describe(client);
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    host->SetFocus(true);

    // In the field the key edits the text.
    click(host, 250, 20, MBT_LEFT, 0);
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "focus"); })) << describe(client);
    typeKey(host, 'X', u'x');
    typeKey(host, 8, 0);
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "value:x") && titleHas(client, "key:Backspace:Backspace"); })) << describe(client);
    // Checked after the page has recorded the key, so the handler has already had its chance to
    // take it.
    EXPECT_FALSE(client->logged("Backspace consumed"));

    // Outside it the handler takes the key and goes back.
    click(host, 20, 200, MBT_LEFT, 0);
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "down0@20,200"); })) << describe(client);
    // The condition itself sends input each time it is polled. It stops once the handler has
    // logged the key, so no further Backspace follows the one that goes back, and it then waits
    // for the first page's title.
    ASSERT_TRUE(runUntil([&]() {
        // Blurring the field reaches the layer through the page; retry until it has.
        if(!client->logged("Backspace consumed")) {
            typeKey(host, 8, 0);
        }
        return client->title() == "first";
    })) << describe(client);
    EXPECT_EQ(client->browser()->GetMainFrame()->GetURL().ToString(), server_.url("/first"));
    closeBrowser(client);
}

}
}

namespace enginetest {
namespace {

// Focusing the first field selects its text, so the click before Copy is what gives it something
// to copy. The clicks and the commands are sent without waiting in between, so the test also
// relies on them taking effect in the order sent: a Copy ahead of the focus would find no
// selection, and a Paste ahead of the second click would miss the other field.
TEST_F(EngineInput, CopyAndPasteMoveTheSelectionBetweenFields) {
    server_.setPage("/fields", R"(<html><head><title>loading</title></head><body style="margin:0">
<input id="from" value="hello" style="position:absolute;left:0;top:0;width:100px;height:20px">
<input id="to" style="position:absolute;left:0;top:50px;width:100px;height:20px">
<script>
document.getElementById('from').addEventListener('focus', e => e.target.select());
document.getElementById('to').addEventListener('input', e => { document.title = 'pasted ' + e.target.value; });
requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'fields'; }));
</script></body></html>)");
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/fields")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "fields"; })) << describe(client);
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    host->SetFocus(true);
    click(host, 50, 10, MBT_LEFT, 0);
    client->browser()->GetFocusedFrame()->Copy();
    click(host, 50, 60, MBT_LEFT, 0);
    client->browser()->GetFocusedFrame()->Paste();
    EXPECT_TRUE(runUntil([&]() { return client->title() == "pasted hello"; })) << describe(client);
    closeBrowser(client);
}
// The desktop's programs that open an address (xdg-open, and xdg-email for
// mail) are stand-ins, first on the engine's PATH, that record that they ran.
class EngineExternalLinks : public OwnEngineTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The programs must exist and be executable before the engine restarts, and PATH must be
    // changed by then, because a process takes its environment when it starts. The setting is a
    // local that stays in scope until restartEngine returns.
    void SetUp() override {
        // A writable array, as mkdtemp replaces the X's in place with the name it made.
        char folder[] = "/tmp/wandelcroft-desktop-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        for(const char* program : {"xdg-open", "xdg-email"}) {
            std::filesystem::path file = folder_ / program;
            // Each run appends a line with the program's path and arguments. The stream is a
            // temporary, so the file is written and closed before its permissions change.
            std::ofstream(file) << "#!/bin/sh\necho \"$0 $*\" >> \"" << (folder_ / "started").string() << "\"\n";
            std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        }
        EnvironmentSetting path("PATH", folder_.string() + ":" + getenv("PATH"));
        restartEngine();
    }

    void TearDown() override {
        OwnEngineTest::TearDown();
        std::filesystem::remove_all(folder_);
    }

    // What the stand-ins were asked to open.
    std::string started() const {
        std::ifstream file(folder_ / "started");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    std::filesystem::path folder_;
};

// Lets the message loop run for a while.
void runFor(int milliseconds) {
    // A steady clock keeps the wait right when the system time changes. A failed ASSERT here
    // returns from this helper only, not from the test that called it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    ASSERT_TRUE(runUntil([&]() { return std::chrono::steady_clock::now() >= until; }));
}

// Chromium deals with such a link some time after the click (the full binary
// asks the desktop about the scheme first: a few hundred milliseconds on a
// quiet machine), so clicks and keys are tried right away and then for a
// while after it.
TEST_P(EngineExternalLinks, ClicksAndKeysReachThePageAndNoProgramStarts) {
    server_.setPage("/page", pageWithLinkTo(GetParam()));
    CefRefPtr<RecordingClient> client = new RecordingClient(400, 300);
    clients_.push_back(client);
    ASSERT_TRUE(openBrowser(client, server_.url("/page")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "ready"; })) << describe(client);
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    host->SetFocus(true);

    click(host, 50, 220, MBT_LEFT, 0);
    ASSERT_TRUE(runUntil([&]() { return titleHas(client, "down0@50,220") && titleHas(client, "up0"); })) << describe(client);
    // Eight rounds with a 250 ms pause after each watch the page for at least two seconds after
    // the link was clicked.
    for(int attempt = 0; attempt < 8; ++attempt) {
        // Each round has its own position and letter, so an earlier round's entry cannot satisfy
        // the wait: attempt 2 looks for "down0@112,100" and then "key:c".
        const std::string down = "down0@" + std::to_string(110 + attempt) + ",100";
        click(host, 110 + attempt, 100, MBT_LEFT, 0);
        ASSERT_TRUE(runUntil([&]() { return titleHas(client, down); })) << "attempt " << attempt << ": " << describe(client);
        const char letter = (char)('a' + attempt);
        typeKey(host, 'A' + attempt, letter);
        ASSERT_TRUE(runUntil([&]() { return titleHas(client, std::string("key:") + letter); })) << "attempt " << attempt << ": " << describe(client);
        runFor(250);
    }
    // The log alone could be satisfied by the page's first load, so the browser must also be idle
    // now. As an EXPECT it lets the two checks below run even when it fails.
    EXPECT_TRUE(runUntil([&]() { return client->logged("OnLoadingStateChange stopped") && !client->browser()->IsLoading(); }));
    // Nothing was shown over the page, and nothing of the host was started.
    EXPECT_FALSE(titleHas(client, "windowblur")) << describe(client);
    EXPECT_EQ(started(), "");
}

// One address for a mail program and one with a made-up scheme, each run with its own fixture and
// so its own restarted engine and empty record.
INSTANTIATE_TEST_SUITE_P(Schemes, EngineExternalLinks, ::testing::Values("mailto:someone@example.invalid", "foo:bar"));

}
}
