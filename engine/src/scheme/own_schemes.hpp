#pragma once

// The application's own URL schemes. Chromium cannot learn a new scheme, so
// every address of a registered scheme ("name://host/path") is loaded as a
// reserved address that never reaches the network ("http://host.name.invalid/path"),
// whose requests the browsers intercept and hand to the scheme's handler
// factory on the scheme's IO thread. Addresses are turned back into the
// scheme's form wherever the host reads them. Used on the UI thread.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cef_scheme.hpp"
#include "chromium/devtools_client.hpp"
#include "scheme/io_thread.hpp"

namespace engine {

// A header of a request in the protocol's form (names in any case); null
// when the request has none.
const Json* requestHeader(const Json& headers, const std::string& name);

class OwnSchemes {
public:
    // A Fetch command ("Fetch.fulfillRequest" or "Fetch.failRequest") and its parameters.
    using Answer = std::function<void(const std::string& method, const Json& params)>;

    // The schemes that the application registered at start-up (name, options).
    void addSchemes(const std::vector<std::pair<std::string, int>>& schemes);
    // False for a scheme not registered at start-up.
    bool registerFactory(const std::string& scheme, const std::string& domain, CefRefPtr<CefSchemeHandlerFactory> factory);

    // The address Chromium loads for an address of a registered scheme; any other address as it is.
    std::string engineUrl(const std::string& url) const;
    // The scheme's address for a reserved address; any other address as it is.
    std::string shownUrl(const std::string& url) const;
    bool isEngineUrl(const std::string& url) const { return shownUrl(url) != url; }
    bool isShownUrl(const std::string& url) const { return engineUrl(url) != url; }

    // A script for every new document, to run in the isolated world of this
    // name: in the scheme's own pages, links and forms aimed at the scheme's
    // addresses go to the reserved ones. Empty without schemes.
    std::string pageScript() const;
    static constexpr const char* PageScriptWorld = "__wandelcroftOwnScheme";

    // Answers the paused request (Fetch.requestPaused parameters) of a
    // reserved address from its factory's handler on the IO thread; the
    // answer runs on the UI thread.
    void serve(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const Json& paused, Answer answer);

private:
    // The sender's Origin and Referer, in the scheme's form, for the handler.
    void copySenderHeaders_(const Json& headers, CefRequest& cefRequest) const;
    CefRefPtr<CefSchemeHandlerFactory> factoryFor_(const std::string& scheme, const std::string& host) const;

    std::set<std::string> schemes_;
    // By scheme, then domain (empty: every host).
    std::map<std::string, std::map<std::string, CefRefPtr<CefSchemeHandlerFactory>>> factories_;
    IoThread ioThread_;
};

}
