#include "scheme/resource_request_hook.hpp"

#include "cef_request.hpp"
#include "cef_task.hpp"

namespace engine {

void reportResourceRequest(const Json& params, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefRequestHandler> handler, IoThread& ioThread) {
    if(!handler) {
        return;
    }
    const Json& request = params.at("request");
    CefRefPtr<CefRequest> cefRequest = CefRequest::Create();
    cefRequest->SetURL(request.value("url", ""));
    cefRequest->SetMethod(request.value("method", "GET"));
    bool isNavigation = params.value("type", "") == "Document";
    std::string initiator = params.value("initiator", Json::object()).value("url", "");
    ioThread.post([browser, frame, handler, cefRequest, isNavigation, initiator]() mutable {
        bool disableDefaultHandling = false;
        // The hook's own handler has nothing to do here: the result is not used.
        CefRefPtr<CefResourceRequestHandler> result =
            handler->GetResourceRequestHandler(browser, frame, cefRequest, isNavigation, false, initiator, disableDefaultHandling);
        // The references are let go on the UI thread: the last one may end the
        // browser or the client, which must not happen here.
        CefPostTask(TID_UI, [browser = std::move(browser), frame = std::move(frame), handler = std::move(handler),
                             cefRequest = std::move(cefRequest), result = std::move(result)]() {});
    });
}

}
