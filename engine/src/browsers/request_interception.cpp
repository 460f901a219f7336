#include "browsers/request_interception.hpp"

#include <algorithm>
#include <cctype>

#include "browsers/browser.hpp"
#include "browsers/load_errors.hpp"
#include "browsers/navigation_address.hpp"
#include "cef_task.hpp"
#include "page/download_tracker.hpp"

namespace engine {

namespace {

// Where a paused redirect answer leads when that is an address with a scheme
// of its own; empty for other answers and for relative addresses.
std::string redirectTarget(const Json& params) {
    int status = params.value("responseStatusCode", 0);
    if(status < 300 || status > 399) {
        return "";
    }
    auto isLocation = [](const std::string& name) {
        return name.size() == 8 && std::equal(name.begin(), name.end(), "location",
                                              [](char a, char b) { return std::tolower((unsigned char)a) == b; });
    };
    for(const Json& header : params.value("responseHeaders", Json::array())) {
        if(isLocation(header.value("name", ""))) {
            std::string target = normalizedAddress(header.value("value", ""));
            return addressScheme(target).empty() ? "" : target;
        }
    }
    return "";
}

}

void RequestInterception::onRequestWillBeSent(const Json& params) {
    if(params.value("type", "") == "Document" && params.value("frameId", "") == browser_.targetId()) {
        documentRequests_[params.value("requestId", "")] = schemes_.shownUrl(params.at("request").value("url", ""));
    }
}

void RequestInterception::onDocumentResponse(const Json& params) {
    if(params.at("response").value("status", 0) >= 400) {
        errorAnswersWithoutBody_.insert(params.value("requestId", ""));
    }
}

bool RequestInterception::holdsLoadStart(const std::string& loaderId) {
    heldLoadStart_ = errorAnswersWithoutBody_.count(loaderId) != 0 ? loaderId : "";
    return !heldLoadStart_.empty();
}

void RequestInterception::onDataReceived(const Json& params) {
    std::string requestId = params.value("requestId", "");
    if(params.value("dataLength", 0) <= 0 || errorAnswersWithoutBody_.erase(requestId) == 0) {
        return;
    }
    if(heldLoadStart_ == requestId) {
        heldLoadStart_.clear();
        browser_.reportLoadStart();
    }
}

// Chromium fails the load of an error status whose answer has no body (and
// shows its error page), while the headless shell shows the empty page: the
// engine reports such a load as failed there too. Only the first bytes tell,
// so the body is never held, however large or endless.
void RequestInterception::onLoadingFinished(const Json& params) {
    std::string requestId = params.value("requestId", "");
    if(errorAnswersWithoutBody_.count(requestId) != 0) {
        reportFailedLoad_(requestId, "net::ERR_HTTP_RESPONSE_CODE_FAILURE", false);
    }
    documentRequests_.erase(requestId);
}

void RequestInterception::onLoadingFailed(const Json& params) {
    downloads_.onRequestFailed(&browser_, params.value("requestId", ""));
    reportFailedLoad_(params.value("requestId", ""), params.value("errorText", ""), params.value("canceled", false));
}

void RequestInterception::reportFailedLoad_(const std::string& requestId, const std::string& errorText, bool canceled) {
    errorAnswersWithoutBody_.erase(requestId);
    if(heldLoadStart_ == requestId) {
        heldLoadStart_.clear();
    }
    auto request = documentRequests_.find(requestId);
    if(request == documentRequests_.end()) {
        return;
    }
    std::string failedUrl = request->second;
    documentRequests_.erase(request);
    ErrorCode code = canceled ? ERR_ABORTED : errorCodeOf(errorText);
    if(CefRefPtr<CefLoadHandler> handler = browser_.client()->GetLoadHandler()) {
        handler->OnLoadError(&browser_, browser_.GetMainFrame(), code, errorText, failedUrl);
    }
}

void RequestInterception::onRequestPaused(const Json& params) {
    if(params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
        onResponsePaused_(params);
        return;
    }
    std::string requestId = params.value("requestId", "");
    const Json& request = params.at("request");
    bool ownScheme = schemes_.isEngineUrl(request.value("url", ""));
    bool document = params.value("resourceType", "") == "Document";
    if(!document && !ownScheme) {
        page_.send("Fetch.continueRequest", {{"requestId", requestId}});
        return;
    }
    std::string url = schemes_.shownUrl(request.value("url", ""));
    std::string frameId = params.value("frameId", "");
    // Refused as the real scheme refuses a web page: as if nothing was asked.
    if(ownScheme && !schemeGate_.admits(schemes_, params, frameId == browser_.targetId(), browser_.url())) {
        page_.send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
        return;
    }
    CefRefPtr<CefFrame> frame = browser_.frameFor(frameId, url);
    bool cancel = document && cancelsNavigation_(frame, url, request.value("method", "GET"), params.contains("redirectedRequestId"));
    if(cancel) {
        page_.send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
    } else if(ownScheme) {
        serveOwnScheme_(params, frame);
    } else {
        page_.send("Fetch.continueRequest", {{"requestId", requestId}});
    }
}

// A download waits here, unread, for the download handler. Chromium follows a
// redirect to any other scheme than http and https without a paused request
// (or refuses it as unsafe): the request handler decides here.
void RequestInterception::onResponsePaused_(const Json& params) {
    if(downloads_.holdIfDownload(&browser_, page_, params)) {
        // The page's navigation has ended; its user answers the download apart.
        if(params.value("frameId", "") == browser_.mainFrameId()) {
            browser_.navigationBecameDownload();
        }
        return;
    }
    std::string requestId = params.value("requestId", "");
    std::string target = redirectTarget(params);
    if(!target.empty() && !isWebAddress(target) &&
       cancelsNavigation_(browser_.frameFor(params.value("frameId", ""), target), target, "GET", true)) {
        // The aborted load reports the refused address.
        if(auto document = documentRequests_.find(params.value("networkId", "")); document != documentRequests_.end()) {
            document->second = target;
        }
        page_.send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
        return;
    }
    page_.send("Fetch.continueRequest", {{"requestId", requestId}});
}

bool RequestInterception::cancelsNavigation_(CefRefPtr<CefFrame> frame, const std::string& url, const std::string& method, bool isRedirect) {
    CefRefPtr<CefRequestHandler> handler = browser_.client()->GetRequestHandler();
    if(!handler) {
        return false;
    }
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod(method);
    return handler->OnBeforeBrowse(&browser_, frame, request, false, isRedirect);
}

bool RequestInterception::refusedBeforeNavigating(const std::string& url) {
    // A javascript: address runs in the page: no navigation.
    if(isInterceptedAddress(url) || addressScheme(url) == "javascript" || !cancelsNavigation_(browser_.GetMainFrame(), url, "GET", false)) {
        return false;
    }
    CefRefPtr<Browser> browser = &browser_;
    CefPostTask(TID_UI, [browser, url]() {
        CefRefPtr<CefLoadHandler> handler = browser->isOpen() ? browser->client()->GetLoadHandler() : nullptr;
        if(handler) {
            handler->OnLoadError(browser, browser->GetMainFrame(), ERR_ABORTED, "net::ERR_ABORTED", url);
        }
    });
    return true;
}

void RequestInterception::serveOwnScheme_(const Json& params, CefRefPtr<CefFrame> frame) {
    schemes_.serve(&browser_, frame, params, [page = page_](const std::string& method, const Json& answer) { page.send(method, answer); });
}

}
