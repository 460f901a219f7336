#pragma once

// The client of a browser and the handlers it hands out. Every handler method
// runs on the UI thread; a method not overridden keeps CEF's default.

#include <vector>

#include "cef_base.hpp"
#include "cef_browser.hpp"
#include "cef_request.hpp"
#include "cef_string.hpp"
#include "cef_types.hpp"

class CefClient;

class CefLifeSpanHandler : public virtual CefBaseRefCounted {
public:
    // A page asks for a new browser. True cancels it; false lets the engine
    // create it with the window information, client and settings as left here.
    virtual bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                               const CefString& targetFrameName, WindowOpenDisposition targetDisposition, bool userGesture,
                               const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client,
                               CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue>& extraInfo, bool* noJavascriptAccess) {
        (void)browser, (void)frame, (void)targetUrl, (void)targetFrameName, (void)targetDisposition, (void)userGesture;
        (void)popupFeatures, (void)windowInfo, (void)client, (void)settings, (void)extraInfo, (void)noJavascriptAccess;
        return false;
    }
    // The first callback of every browser.
    virtual void OnAfterCreated(CefRefPtr<CefBrowser> browser) { (void)browser; }
    virtual bool DoClose(CefRefPtr<CefBrowser> browser) {
        (void)browser;
        return false;
    }
    // The last callback of every browser, exactly once, also when it crashed.
    virtual void OnBeforeClose(CefRefPtr<CefBrowser> browser) { (void)browser; }
};

class CefLoadHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack, bool canGoForward) {
        (void)browser, (void)isLoading, (void)canGoBack, (void)canGoForward;
    }
    virtual void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, TransitionType transitionType) {
        (void)browser, (void)frame, (void)transitionType;
    }
    virtual void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode) {
        (void)browser, (void)frame, (void)httpStatusCode;
    }
    virtual void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode errorCode,
                             const CefString& errorText, const CefString& failedUrl) {
        (void)browser, (void)frame, (void)errorCode, (void)errorText, (void)failedUrl;
    }
};

class CefDisplayHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) {
        (void)browser, (void)frame, (void)url;
    }
    // The page's title, or its address when it has none.
    virtual void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) { (void)browser, (void)title; }
};

class CefRequestHandler : public virtual CefBaseRefCounted {
public:
    // A frame is about to navigate; true cancels the navigation (a cancelled
    // main-frame navigation ends in OnLoadError with ERR_ABORTED).
    virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                                bool userGesture, bool isRedirect) {
        (void)browser, (void)frame, (void)request, (void)userGesture, (void)isRedirect;
        return false;
    }
};

class CefKeyboardHandler : public virtual CefBaseRefCounted {
public:
    // Before the page sees a key event; true consumes it.
    virtual bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle osEvent,
                               bool* isKeyboardShortcut) {
        (void)browser, (void)event, (void)osEvent, (void)isKeyboardShortcut;
        return false;
    }
    virtual bool OnKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle osEvent) {
        (void)browser, (void)event, (void)osEvent;
        return false;
    }
};

class CefRenderHandler : public virtual CefBaseRefCounted {
public:
    using RectList = std::vector<CefRect>;

    // The view's size in pixels; frames come at this size.
    virtual void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) = 0;
    virtual bool GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& screenInfo) {
        (void)browser, (void)screenInfo;
        return false;
    }
    // Never called here: select popups are drawn inside the page's frames.
    virtual void OnPopupShow(CefRefPtr<CefBrowser> browser, bool show) { (void)browser, (void)show; }
    virtual void OnPopupSize(CefRefPtr<CefBrowser> browser, const CefRect& rect) { (void)browser, (void)rect; }
    // A changed frame: width * height BGRA pixels, valid during the call.
    virtual void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects,
                         const void* buffer, int width, int height) = 0;
};

class CefClient : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
    virtual CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() { return nullptr; }
    virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
    virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
};
