#pragma once

// The client of a browser and the handlers it hands out. Every handler method
// runs on the UI thread; a method not overridden keeps CEF's default.

#include <vector>

#include "cef_base.hpp"
#include "cef_browser.hpp"
#include "cef_callback.hpp"
#include "cef_context_menu.hpp"
#include "cef_download.hpp"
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
    // The cursor over the page changed; true when handled.
    virtual bool OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle cursor, cef_cursor_type_t type,
                                const CefCursorInfo& customCursorInfo) {
        (void)browser, (void)cursor, (void)type, (void)customCursorInfo;
        return false;
    }
};

// Per-request hooks (none are used here; the class only names the result).
class CefResourceRequestHandler : public virtual CefBaseRefCounted {};

class CefRequestHandler : public virtual CefBaseRefCounted {
public:
    // A frame is about to navigate; true cancels the navigation (a cancelled
    // main-frame navigation ends in OnLoadError with ERR_ABORTED).
    virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                                bool userGesture, bool isRedirect) {
        (void)browser, (void)frame, (void)request, (void)userGesture, (void)isRedirect;
        return false;
    }
    // Called on the IO thread for every request of the browser; null keeps
    // the engine's own handling.
    virtual CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(
        CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request, bool isNavigation,
        bool isDownload, const CefString& requestInitiator, bool& disableDefaultHandling) {
        (void)browser, (void)frame, (void)request, (void)isNavigation, (void)isDownload, (void)requestInitiator;
        (void)disableDefaultHandling;
        return nullptr;
    }
    // A request met an invalid certificate. True once the callback was (or
    // will be) told whether to go on; false cancels the request at once.
    virtual bool OnCertificateError(CefRefPtr<CefBrowser> browser, ErrorCode certError, const CefString& requestUrl,
                                    CefRefPtr<CefSSLInfo> sslInfo, CefRefPtr<CefCallback> callback) {
        (void)browser, (void)certError, (void)requestUrl, (void)sslInfo, (void)callback;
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

class CefDownloadHandler : public virtual CefBaseRefCounted {
public:
    virtual bool CanDownload(CefRefPtr<CefBrowser> browser, const CefString& url, const CefString& requestMethod) {
        (void)browser, (void)url, (void)requestMethod;
        return true;
    }
    // A download is about to start; nothing is written until the callback
    // is continued with a path.
    virtual void OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> downloadItem,
                                  const CefString& suggestedName, CefRefPtr<CefBeforeDownloadCallback> callback) = 0;
    virtual void OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> downloadItem,
                                   CefRefPtr<CefDownloadItemCallback> callback) {
        (void)browser, (void)downloadItem, (void)callback;
    }
};

class CefDialogHandler : public virtual CefBaseRefCounted {
public:
    // A page opens a file chooser. True when the callback will be answered;
    // false answers it as cancelled.
    virtual bool OnFileDialog(CefRefPtr<CefBrowser> browser, cef_file_dialog_mode_t mode, const CefString& title,
                              const CefString& defaultFilePath, const std::vector<CefString>& acceptFilters,
                              CefRefPtr<CefFileDialogCallback> callback) {
        (void)browser, (void)mode, (void)title, (void)defaultFilePath, (void)acceptFilters, (void)callback;
        return false;
    }
};

class CefFindHandler : public virtual CefBaseRefCounted {
public:
    // A result of the search with this identifier; the last one has finalUpdate.
    virtual void OnFindResult(CefRefPtr<CefBrowser> browser, int identifier, int count, const CefRect& selectionRect,
                              int activeMatchOrdinal, bool finalUpdate) {
        (void)browser, (void)identifier, (void)count, (void)selectionRect, (void)activeMatchOrdinal, (void)finalUpdate;
    }
};

class CefContextMenuHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                     CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) {
        (void)browser, (void)frame, (void)params, (void)model;
    }
};

class CefClient : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
    virtual CefRefPtr<CefDialogHandler> GetDialogHandler() { return nullptr; }
    virtual CefRefPtr<CefDownloadHandler> GetDownloadHandler() { return nullptr; }
    virtual CefRefPtr<CefFindHandler> GetFindHandler() { return nullptr; }
    virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
    virtual CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() { return nullptr; }
    virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
    virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
};
