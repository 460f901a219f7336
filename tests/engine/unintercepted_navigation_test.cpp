// Navigations that Chromium makes without a request that the interception
// pauses (its own pages, view-source:, data:, redirects to schemes other than
// http and https) still ask the request handler, which can refuse them.

#include "engine_test_support.hpp"

namespace enginetest {
namespace {

// The tests send a browser to addresses that load without a paused request and read from the
// client's log whether the handler was asked and how a refusal ended. The browser first shows a
// served start page, with a client set to refuse addresses that contain a given text, and only
// then is it sent on. A refusal leaves two entries, OnBeforeBrowse with "cancelled" and, for the
// main frame, OnLoadError with -3. Most refusals are followed by one more ordinary load, which
// shows that the browser was not left stuck.
std::string titledPage(const std::string& title, const std::string& body = "") {
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

class EngineUninterceptedNavigation : public EngineTest {
protected:
    // A browser showing the page titled "start" that refuses addresses containing blocked.
    CefRefPtr<RecordingClient> openAtStart(const std::string& blocked) {
        server_.setPage("/start", titledPage("start"));
        CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
        // Set before the browser opens, so it holds for the start page too: a text found in that
        // page's own address would refuse it, and the wait for its title would fail. The
        // view-source: address of the start page is no such text, as it is longer than the address
        // itself.
        client->blockAddressesContaining(blocked);
        EXPECT_TRUE(openBrowser(client, server_.url("/start")));
        // The attempt must begin from a loaded page, or it could overtake the start page's own
        // load.
        EXPECT_TRUE(runUntil([&]() { return client->title() == "start"; })) << describe(client);
        return client;
    }

    // The browser still works and shows what it loads next.
    void expectStillNavigates(const CefRefPtr<RecordingClient>& client) {
        server_.setPage("/next", titledPage("next"));
        client->browser()->GetMainFrame()->LoadURL(server_.url("/next"));
        // The title differs from those of the pages before, so a browser that stayed where it was
        // cannot pass.
        EXPECT_TRUE(runUntil([&]() { return client->title() == "next"; })) << describe(client);
    }
};

TEST_F(EngineUninterceptedNavigation, HostAddressesOfChromiumsOwnSchemesAskAndARefusalEndsAsAborted) {
    struct Case {
        std::string loaded;
        // As the handler sees it: without surrounding blanks and line breaks, the scheme in lower case.
        std::string asked;
    };
    const std::vector<Case> cases = {
        {"chrome://version/", "chrome://version/"},
        {" CHROME://version/\n", "chrome://version/"},
        {"chr\tome://net-export/", "chrome://net-export/"},
        {"about:version", "about:version"},
        {"devtools://devtools/bundled/inspector.html", "devtools://devtools/bundled/inspector.html"},
        {"chrome-untrusted://print/", "chrome-untrusted://print/"},
        // Would end the page's renderer if it were navigated to.
        {"chrome://kill/", "chrome://kill/"},
        {"view-source:VIEWED", "view-source:VIEWED"},
    };
    // Taken by value because the table is const and the loop below writes into both addresses.
    for(Case c : cases) {
        for(std::string* address : {&c.loaded, &c.asked}) {
            // The server's address is known only at run time, so the table holds a six-letter mark
            // for it. "view-source:VIEWED" becomes "view-source:" followed by the start page's
            // address; entries without the mark stay as they are.
            if(size_t at = address->find("VIEWED"); at != std::string::npos) {
                address->replace(at, 6, server_.url("/start"));
            }
        }
        // The refusal is given the tidied address, so it takes effect only if the handler is asked
        // in that form.
        CefRefPtr<RecordingClient> client = openAtStart(c.asked);
        client->browser()->GetMainFrame()->LoadURL(c.loaded);
        EXPECT_TRUE(runUntil([&]() { return client->logged("OnLoadError -3 " + c.asked + " main"); })) << c.loaded << describe(client);
        EXPECT_TRUE(client->logged("OnBeforeBrowse " + c.asked + " cancelled")) << c.loaded;
        expectStillNavigates(client);
        // Checked after the next page has loaded, which gives a late address change time to appear
        // in the log.
        EXPECT_FALSE(client->logged("OnAddressChange " + c.asked)) << describe(client);
        EXPECT_FALSE(client->closed()) << c.loaded;
        closeBrowser(client);
    }
}

TEST_F(EngineUninterceptedNavigation, AnAllowedDataAddressIsAskedAndLoads) {
    // No address in this test contains "/never", so nothing is refused.
    CefRefPtr<RecordingClient> client = openAtStart("/never");
    const std::string address = "data:text/html,<title>inline</title>";
    client->browser()->GetMainFrame()->LoadURL(address);
    EXPECT_TRUE(runUntil([&]() { return client->title() == "inline"; })) << describe(client);
    EXPECT_TRUE(client->logged("OnBeforeBrowse " + address)) << describe(client);
    closeBrowser(client);
}

// The address of /away does not contain the refused target, so the first request goes through and
// only the redirect is refused. The error must then name the target, not /away, which is the
// address that was loaded.
TEST_F(EngineUninterceptedNavigation, RedirectsToOtherSchemesAskAndARefusalReportsTheirTarget) {
    for(const std::string target : {"chrome://version/", "file:///etc/hostname", "devtools://devtools/bundled/inspector.html"}) {
        server_.setRedirect("/away", target);
        CefRefPtr<RecordingClient> client = openAtStart(target);
        client->browser()->GetMainFrame()->LoadURL(server_.url("/away"));
        EXPECT_TRUE(runUntil([&]() { return client->logged("OnLoadError -3 " + target + " main"); })) << target << describe(client);
        EXPECT_TRUE(client->logged("OnBeforeBrowse " + target + " cancelled")) << target;
        expectStillNavigates(client);
        closeBrowser(client);
    }
}

// The refusal hits only the frame: the page around it still gets its title, and no error is logged
// for the main frame.
TEST_F(EngineUninterceptedNavigation, ASubFrameRedirectIsAskedAndLeavesThePage) {
    server_.setRedirect("/away", "chrome://version/");
    CefRefPtr<RecordingClient> client = openAtStart("chrome://version/");
    server_.setPage("/framed", titledPage("framed", "<iframe src=\"/away\"></iframe>"));
    client->browser()->GetMainFrame()->LoadURL(server_.url("/framed"));
    EXPECT_TRUE(runUntil([&]() { return client->logged("OnBeforeBrowse chrome://version/ cancelled"); })) << describe(client);
    EXPECT_TRUE(runUntil([&]() { return client->title() == "framed"; })) << describe(client);
    EXPECT_FALSE(client->logged("OnLoadError -3 chrome://version/ main")) << describe(client);
    closeBrowser(client);
}

// Pages cannot go to Chromium's own pages at all: Chromium refuses that in the
// page itself, and the page stays.
TEST_F(EngineUninterceptedNavigation, PagesCannotReachChromiumsOwnPagesByLinkScriptPopupOrFrame) {
    const std::vector<std::string> attempts = {
        "document.getElementById('link').click()",
        "location = 'chrome://version/'",
        "location.assign('devtools://devtools/bundled/inspector.html')",
        "location = 'view-source:chrome://version/'",
        "window.open('chrome://version/')",
        "document.body.appendChild(document.createElement('iframe')).src = 'chrome://version/'",
    };
    for(const std::string& attempt : attempts) {
        CefRefPtr<RecordingClient> client = openAtStart("/never");
        // With popups accepted, window.open is not stopped by the client, so what keeps the page
        // out is Chromium itself.
        client->acceptPopups(true);
        // The title changes a while after the attempt, unless the page was left.
        server_.setPage("/try", titledPage("try", "<a id=\"link\" href=\"chrome://version/\">x</a><script>addEventListener('load', () => {" +
                                                      attempt + "; setTimeout(() => document.title = 'stayed', 500); });</script>"));
        client->browser()->GetMainFrame()->LoadURL(server_.url("/try"));
        EXPECT_TRUE(runUntil([&]() { return client->title() == "stayed"; })) << attempt << describe(client);
        // The title alone shows that the script ran on; the address shows that the main frame did
        // not move.
        EXPECT_EQ(client->browser()->GetMainFrame()->GetURL().ToString(), server_.url("/try")) << attempt;
        // An attempt may leave a popup open or none at all. Those that exist must not have reached
        // the internal page, and they are closed before their opener.
        for(const CefRefPtr<RecordingClient>& popup : client->popups()) {
            EXPECT_FALSE(popup->logged("OnAddressChange chrome://version/")) << attempt << describe(popup);
            closeBrowser(popup);
        }
        closeBrowser(client);
    }
}

}
}
