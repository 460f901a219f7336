#pragma once

// The requests of one browser's page that Fetch pauses: documents ask the
// request handler's OnBeforeBrowse (redirects to other schemes too), the own
// scheme's addresses are served from their factories or refused, and answers
// that are downloads are held by the download tracker, and dropped there when
// their requests fail. Reports the failed
// loads of the main frame's documents; one answered with an error status
// fails, as Chromium's own does, when its body turns out empty.

#include <map>
#include <set>
#include <string>

#include "cef_browser.hpp"
#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"
#include "scheme/own_schemes.hpp"
#include "scheme/scheme_gate.hpp"

namespace engine {

class Browser;
class DownloadTracker;

class RequestInterception {
public:
    // The requests of the channel's page, of the browser that shows it.
    RequestInterception(Browser& browser, PageChannel page, OwnSchemes& schemes, DownloadTracker& downloads)
        : browser_(browser), page_(std::move(page)), schemes_(schemes), downloads_(downloads) {}

    // The host navigates the main frame to engineUrl (the address Chromium loads).
    void hostNavigates(const std::string& engineUrl) { schemeGate_.hostNavigates(schemes_, engineUrl); }
    // An address that the interception will not pause asks the handler before
    // it is navigated to; a refusal ends as an aborted load.
    bool refusedBeforeNavigating(const std::string& url);

    // The page's events.
    void onRequestWillBeSent(const Json& params);
    void onRequestPaused(const Json& params);
    void onLoadingFailed(const Json& params);
    void onLoadingFinished(const Json& params);
    // A main-frame document's response (Network.responseReceived).
    void onDocumentResponse(const Json& params);
    void onDataReceived(const Json& params);
    // Whether the request loads a document of the main frame.
    bool isDocumentRequest(const std::string& requestId) const { return documentRequests_.count(requestId) != 0; }
    // The main frame has committed the document of the loader: whether its
    // load start waits until its body shows a byte (the browser reports it
    // then), since an error status without a body fails the load instead.
    bool holdsLoadStart(const std::string& loaderId);

private:
    void onResponsePaused_(const Json& params);
    // OnLoadError for the main-frame document request, which has ended.
    void reportFailedLoad_(const std::string& requestId, const std::string& errorText, bool canceled);
    // Asks the request handler whether the navigation of the frame to url is cancelled.
    bool cancelsNavigation_(CefRefPtr<CefFrame> frame, const std::string& url, const std::string& method, bool isRedirect);
    void serveOwnScheme_(const Json& params, CefRefPtr<CefFrame> frame);

    Browser& browser_;
    const PageChannel page_;
    OwnSchemes& schemes_;
    DownloadTracker& downloads_;
    SchemeGate schemeGate_;
    // Document requests of the main frame by request id: their addresses.
    std::map<std::string, std::string> documentRequests_;
    // Those among them answered with an error status whose body has shown no byte yet.
    std::set<std::string> errorAnswersWithoutBody_;
    // The committed one among those, whose load start waits.
    std::string heldLoadStart_;
};

}
