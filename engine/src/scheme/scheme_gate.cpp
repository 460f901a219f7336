#include "scheme/scheme_gate.hpp"

namespace engine {

namespace {

std::string withoutFragment(const std::string& url) {
    return url.substr(0, url.find('#'));
}

}

void SchemeGate::hostNavigates(const OwnSchemes& schemes, const std::string& engineUrl) {
    hostNavigation_ = schemes.isEngineUrl(engineUrl) ? withoutFragment(engineUrl) : "";
}

bool SchemeGate::admits(const OwnSchemes& schemes, const Json& paused, bool mainFrame, const std::string& shownUrl) {
    const Json& request = paused.at("request");
    std::string url = request.value("url", "");
    bool document = paused.value("resourceType", "") == "Document";
    // Redirects into the scheme come from servers, never from the host.
    if(paused.contains("redirectedRequestId")) {
        return false;
    }
    if(document && mainFrame && !hostNavigation_.empty() && withoutFragment(url) == hostNavigation_) {
        hostNavigation_.clear();
        return true;
    }
    // Otherwise a page asks: the page shown must be the scheme's, and the
    // request must say it comes from there (the headers guard against a page
    // that has just replaced it).
    if(!schemes.isShownUrl(shownUrl)) {
        return false;
    }
    const Json& headers = request.value("headers", Json::object());
    const Json* origin = requestHeader(headers, "Origin");
    const Json* referrer = requestHeader(headers, "Referer");
    if(origin != nullptr && !schemes.isEngineUrl(origin->get<std::string>() + "/")) {
        return false;
    }
    if(referrer != nullptr && !schemes.isEngineUrl(referrer->get<std::string>())) {
        return false;
    }
    // A sub-frame's request must name its page.
    return mainFrame || referrer != nullptr;
}

}
