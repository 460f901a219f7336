/*
 * Tells the client's request handler of a request from the page's network events, by a task on the
 * engine's IO thread; without a handler or a current engine nothing is posted.
 */
#include "resource_request_hook.hpp"

#include "browser_engine.hpp"
#include "cef_request.hpp"

namespace engine {

void reportResourceRequest(const Json& params, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefRequestHandler> handler) {
    BrowserEngine* engine = BrowserEngine::current();
    if(!handler || engine == nullptr) {
        return;
    }
    const Json& request = params.at("request");
    CefRefPtr<CefRequest> cefRequest = CefRequest::Create();
    cefRequest->SetURL(request.value("url", ""));
    cefRequest->SetMethod(request.value("method", "GET"));
    bool isNavigation = params.value("type", "") == "Document";
    std::string initiator = params.value("initiator", Json::object()).value("url", "");
    // The task captures its own copies and references, since params is only borrowed for this call
    // and the task runs later.
    engine->ioThread().post([browser, frame, handler, cefRequest, isNavigation, initiator]() {
        bool disableDefaultHandling = false;
        // The hook's own handler has nothing to do here: the result is not used.
        handler->GetResourceRequestHandler(browser, frame, cefRequest, isNavigation, false, initiator, disableDefaultHandling);
    });
}

}
