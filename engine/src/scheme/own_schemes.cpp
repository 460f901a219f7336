/*
 * Serves the application's own URL schemes by giving them http addresses under a reserved domain
 * and answering the paused requests for these from scheme handler factories. engineUrl and
 * shownUrl translate between the two forms, and the page script does so for links and forms in
 * such pages. serve picks the factory by scheme and host, runs its handler on the IO thread and
 * posts the answer back to the UI thread. A scheme has to be added before a factory can be
 * registered for it, and both are stored in lower case.
 */
#include "scheme/own_schemes.hpp"

#include <algorithm>
#include <cctype>

#include "cef_callback.hpp"
#include "cef_parser.hpp"
#include "cef_task.hpp"
#include "chromium/engine_log.hpp"

namespace engine {

// Ignores the case of header names, as HTTP does. The pointer leads into headers and is valid as
// long as they are; a value that is no string counts as absent.
const Json* requestHeader(const Json& headers, const std::string& name) {
    auto sameName = [](const std::string& a, const std::string& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
    };
    for(const auto& [key, value] : headers.items()) {
        if(sameName(key, name) && value.is_string()) {
            return &value;
        }
    }
    return nullptr;
}

namespace {

// A top-level domain that is never resolved: a request that escapes
// interception fails instead of reaching a server.
const char* const ReservedDomain = ".invalid";
// Has to stay in lower case, since shownUrl compares it with the lowered start of an address.
const char* const EnginePrefix = "http://";
// Applied to the registered schemes and the reserved domain.
const char* const PageScript = R"JS(((schemes, reserved) => {
  const hostname = location.hostname;
  if (!schemes.some((s) => hostname === s + reserved || hostname.endsWith('.' + s + reserved))) return;
  const isOwn = (url) => schemes.includes(url.slice(0, Math.max(url.indexOf(':'), 0)).toLowerCase());
  const engineUrl = (text) => {
    const url = new URL(text);
    const host = url.hostname ? url.hostname + '.' : '';
    return 'http://' + host + url.protocol.slice(0, -1).toLowerCase() + reserved + (url.port ? ':' + url.port : '') +
      (url.pathname || '/') + url.search + url.hash;
  };
  const redirect = (element, attribute) => {
    const value = element && element.getAttribute(attribute);
    if (value && isOwn(value.trim())) element.setAttribute(attribute, engineUrl(value.trim()));
  };
  addEventListener('submit', (e) => { redirect(e.target, 'action'); redirect(e.submitter, 'formaction'); }, true);
  addEventListener('click', (e) => { redirect(e.target.closest && e.target.closest('a[href]'), 'href'); }, true);
}))JS";
// A handler that never ends its body is cut off here.
const size_t MaxBodySize = 256u << 20;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return text;
}

// The scheme becomes a label of a host name, which allows less than a scheme does: "my-app"
// passes, "web+app" does not.
bool isHostLabel(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// host and ":port" (or empty) of an authority.
std::pair<std::string, std::string> splitAuthority(const std::string& authority) {
    // The port keeps its colon, so that callers can append it as it is: "Shop:81" gives "shop" and
    // ":81".
    size_t colon = authority.find(':');
    if(colon == std::string::npos) {
        return {lowerCase(authority), ""};
    }
    return {lowerCase(authority.substr(0, colon)), authority.substr(colon)};
}

// The path, query and fragment after an authority ending at end; "/" at least.
std::string pathAfter(const std::string& url, size_t end) {
    if(end == std::string::npos) {
        return "/";
    }
    std::string rest = url.substr(end);
    // A query or fragment directly after the host gets a path in front: "?a=1" becomes "/?a=1".
    return rest[0] == '?' || rest[0] == '#' ? "/" + rest : rest;
}

// The entries, which are base64, go before the plain postData, which is read only when there are
// none. Returns null instead of an empty body.
CefRefPtr<CefPostData> postDataOf(const Json& request) {
    CefRefPtr<CefPostData> postData = CefPostData::Create();
    auto addBytes = [&](const std::string& bytes) {
        CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
        element->SetToBytes(bytes.size(), bytes.data());
        postData->AddElement(element);
    };
    if(request.contains("postDataEntries")) {
        for(const Json& entry : request.at("postDataEntries")) {
            CefRefPtr<CefBinaryValue> bytes = CefBase64Decode(entry.value("bytes", ""));
            // An entry that cannot be decoded still adds an element, an empty one.
            std::string data(bytes ? bytes->GetSize() : 0, '\0');
            if(bytes) {
                bytes->GetData(data.data(), data.size(), 0);
            }
            addBytes(data);
        }
    } else if(request.contains("postData")) {
        addBytes(request.value("postData", ""));
    }
    return postData->GetElementCount() != 0 ? postData : nullptr;
}

Json failure(const std::string& requestId) {
    return {{"requestId", requestId}, {"errorReason", "Failed"}};
}

std::string readBody(CefRefPtr<CefResourceHandler> handler, int64_t length) {
    std::string body;
    char buffer[65536];
    // A negative length means unknown, which leaves MaxBodySize as the limit. A length of 100 ends
    // the body after 100 bytes even if the handler has more.
    size_t limit = length >= 0 ? std::min((size_t)length, MaxBodySize) : MaxBodySize;
    while(body.size() < limit) {
        int bytesRead = 0;
        int wanted = (int)std::min(sizeof(buffer), limit - body.size());
        // No callback is passed to resume a read later, so a handler has to deliver its bytes
        // within the call; false or no bytes ends the body.
        if(!handler->Read(buffer, wanted, bytesRead, nullptr) || bytesRead <= 0) {
            break;
        }
        // Bounded by what was asked for, so a handler that reports more does not make append read
        // past the buffer.
        body.append(buffer, (size_t)std::min(bytesRead, wanted));
    }
    return body;
}

}

void OwnSchemes::addSchemes(const std::vector<std::pair<std::string, int>>& schemes) {
    for(const auto& [name, options] : schemes) {
        std::string scheme = lowerCase(name);
        if(!isHostLabel(scheme)) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "The scheme " << name << " cannot be served: its name is no host name");
            // A refused scheme stays out of schemes_, so registerFactory returns false for it and
            // engineUrl leaves its addresses as they are.
            continue;
        }
        schemes_.insert(scheme);
    }
}

bool OwnSchemes::registerFactory(const std::string& scheme, const std::string& domain, CefRefPtr<CefSchemeHandlerFactory> factory) {
    std::string name = lowerCase(scheme);
    if(schemes_.count(name) == 0) {
        return false;
    }
    // A null factory removes the registration, and a second one for the same domain replaces the
    // first. The empty domain is the entry that factoryFor_ falls back to.
    if(factory) {
        factories_[name][lowerCase(domain)] = std::move(factory);
    } else {
        factories_[name].erase(lowerCase(domain));
    }
    return true;
}

std::string OwnSchemes::engineUrl(const std::string& url) const {
    size_t colon = url.find(':');
    if(colon == std::string::npos || schemes_.count(lowerCase(url.substr(0, colon))) == 0) {
        return url;
    }
    std::string scheme = lowerCase(url.substr(0, colon));
    size_t start = std::min(url.find_first_not_of("/\\", colon + 1), url.size());
    size_t end = url.find_first_of("/\\?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User info may hold a colon of its own, which splitAuthority would take for the start of the
    // port; such an address is left untranslated.
    if(authority.find('@') != std::string::npos) {
        return url;
    }
    auto [host, port] = splitAuthority(authority);
    return EnginePrefix + (host.empty() ? "" : host + ".") + scheme + ReservedDomain + port + pathAfter(url, end);
}

std::string OwnSchemes::shownUrl(const std::string& url) const {
    const size_t start = std::char_traits<char>::length(EnginePrefix);
    if(lowerCase(url.substr(0, start)) != EnginePrefix) {
        return url;
    }
    size_t end = url.find_first_of("/?#", start);
    auto [host, port] = splitAuthority(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
    for(const std::string& scheme : schemes_) {
        std::string domain = scheme + ReservedDomain;
        if(host == domain) {
            return scheme + "://" + port + pathAfter(url, end);
        }
        // Comparing with the dot in front keeps the match to whole labels, so "myapp.invalid" does
        // not belong to "app". For "shop.app.invalid", 16 characters, and "app.invalid", 11, the
        // comparison starts at 4, and the 4 characters before it are the host. The size check
        // keeps that subtraction from wrapping around.
        if(host.size() > domain.size() && host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0) {
            return scheme + "://" + host.substr(0, host.size() - domain.size() - 1) + port + pathAfter(url, end);
        }
    }
    return url;
}

std::string OwnSchemes::pageScript() const {
    if(schemes_.empty()) {
        return "";
    }
    // PageScript is a function in parentheses, called here with its arguments. Dumping them as
    // JSON makes them valid JavaScript literals, such as (["app"], ".invalid").
    return std::string(PageScript) + "(" + Json(schemes_).dump() + ", " + Json(ReservedDomain).dump() + ");";
}

CefRefPtr<CefSchemeHandlerFactory> OwnSchemes::factoryFor_(const std::string& scheme, const std::string& host) const {
    auto byDomain = factories_.find(scheme);
    if(byDomain == factories_.end()) {
        return nullptr;
    }
    auto factory = byDomain->second.find(host);
    // A factory registered for the host itself goes before the one for the empty domain.
    if(factory == byDomain->second.end()) {
        factory = byDomain->second.find("");
    }
    return factory != byDomain->second.end() ? factory->second : nullptr;
}

void OwnSchemes::serve(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const Json& paused, Answer answer) {
    const Json& request = paused.at("request");
    std::string requestId = paused.value("requestId", "");
    // Translated back first, so that the factory lookup and the handler see the application's own
    // scheme and host.
    std::string url = shownUrl(request.value("url", ""));
    std::string scheme = url.substr(0, url.find(':'));
    size_t hostStart = scheme.size() + 3;
    std::string host = splitAuthority(url.substr(hostStart, url.find_first_of("/?#", hostStart) - hostStart)).first;
    CefRefPtr<CefSchemeHandlerFactory> factory = factoryFor_(scheme, host);
    if(!factory) {
        // A paused request waits until it is answered, so the ways out of this method and its task
        // answer it, with a failure if need be.
        answer("Fetch.failRequest", failure(requestId));
        return;
    }
    CefRefPtr<CefRequest> cefRequest = CefRequest::Create();
    cefRequest->SetURL(url);
    cefRequest->SetMethod(request.value("method", "GET"));
    cefRequest->SetPostData(postDataOf(request));
    copySenderHeaders_(request.value("headers", Json::object()), *cefRequest);
    // paused belongs to the caller, so the task captures what it needs by value. this is a bare
    // pointer, and the object has to outlive the task.
    ioThread_.post([this, browser, frame, factory, cefRequest, scheme, requestId, answer]() {
        auto reply = [&](const std::string& method, Json params) {
            // Runs after the task may have ended, hence the copies.
            CefPostTask(TID_UI, [answer, method, params]() { answer(method, params); });
        };
        CefRefPtr<CefResourceHandler> handler = factory->Create(browser, frame, scheme, cefRequest);
        bool handleRequest = false;
        // Open gets no callback to continue later, so the handler has to accept the request at
        // once by returning true and setting handleRequest.
        if(!handler || !handler->Open(cefRequest, handleRequest, nullptr) || !handleRequest) {
            reply("Fetch.failRequest", failure(requestId));
            return;
        }
        CefRefPtr<CefResponse> response = CefResponse::Create();
        int64_t length = -1;
        CefString redirectUrl;
        // Has to come before the body is read, as it supplies the length; -1 stays when the
        // handler sets none.
        handler->GetResponseHeaders(response, length, redirectUrl);
        std::string body = readBody(handler, length);
        Json headers = Json::array();
        std::string type = response->GetMimeType().empty() ? "text/html" : response->GetMimeType().ToString();
        std::string charset = response->GetCharset().ToString();
        headers.push_back({{"name", "Content-Type"}, {"value", charset.empty() ? type : type + "; charset=" + charset}});
        int status = response->GetStatus() > 0 ? response->GetStatus() : 200;
        // A redirect replaces the handler's status with 302. Its target is translated, so that a
        // redirect to an own scheme comes back here as a request to the reserved domain.
        if(!redirectUrl.empty()) {
            headers.push_back({{"name", "Location"}, {"value", engineUrl(redirectUrl.ToString())}});
            status = 302;
        }
        // The protocol takes the body as base64, which lets it carry arbitrary bytes.
        Json params = {{"requestId", requestId}, {"responseCode", status}, {"responseHeaders", headers},
                       {"body", CefBase64Encode(body.data(), body.size()).ToString()}};
        if(!response->GetStatusText().empty()) {
            params["responsePhrase"] = response->GetStatusText().ToString();
        }
        reply("Fetch.fulfillRequest", params);
    });
}

void OwnSchemes::copySenderHeaders_(const Json& headers, CefRequest& cefRequest) const {
    if(const Json* origin = requestHeader(headers, "Origin")) {
        // An origin is an address without a path.
        std::string shown = shownUrl(origin->get<std::string>() + "/");
        cefRequest.SetHeaderByName("Origin", shown.substr(0, shown.size() - 1), true);
    }
    if(const Json* referrer = requestHeader(headers, "Referer")) {
        cefRequest.SetHeaderByName("Referer", shownUrl(referrer->get<std::string>()), true);
    }
}

}
