#pragma once

// The engine client of one window: binds the engine's browser to the window
// and releases it again, grants popups that a user action asked for through
// the window's owner, and turns loads, errors, certificates, find results,
// keys, file dialogs, cursors, context menus and titles into the window's own
// behaviour. UI thread only, except where noted.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cef_client.hpp"
#include "window.hpp"

class Window::Client :
    public CefClient,
    public CefLifeSpanHandler,
    public CefLoadHandler,
    public CefDisplayHandler,
    public CefRequestHandler,
    public CefFindHandler,
    public CefKeyboardHandler,
    public CefDialogHandler,
    public CefContextMenuHandler
{
public:
    // The window must have its root widget and its download manager.
    explicit Client(std::shared_ptr<Window> window);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override;
    CefRefPtr<CefDialogHandler> GetDialogHandler() override;
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override;
    CefRefPtr<CefDownloadHandler> GetDownloadHandler() override;
    CefRefPtr<CefFindHandler> GetFindHandler() override;
    CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override;
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override;
    CefRefPtr<CefLoadHandler> GetLoadHandler() override;
    CefRefPtr<CefRenderHandler> GetRenderHandler() override;
    CefRefPtr<CefRequestHandler> GetRequestHandler() override;

    bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                       const CefString& targetFrameName, WindowOpenDisposition targetDisposition, bool userGesture,
                       const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client,
                       CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue>& extraInfo, bool* noJavascriptAccess) override;
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

    void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack, bool canGoForward) override;
    void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, TransitionType transitionType) override;
    void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode errorCode,
                     const CefString& errorText, const CefString& failedUrl) override;

    void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) override;
    void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
    bool OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle cursor, cef_cursor_type_t type,
                        const CefCursorInfo& customCursorInfo) override;

    bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                        bool userGesture, bool isRedirect) override;
    // Called on the IO thread: only posts a security status update.
    CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(
        CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request, bool isNavigation,
        bool isDownload, const CefString& requestInitiator, bool& disableDefaultHandling) override;
    bool OnCertificateError(CefRefPtr<CefBrowser> browser, ErrorCode certError, const CefString& requestUrl,
                            CefRefPtr<CefSSLInfo> sslInfo, CefRefPtr<CefCallback> callback) override;

    void OnFindResult(CefRefPtr<CefBrowser> browser, int identifier, int count, const CefRect& selectionRect,
                      int activeMatchOrdinal, bool finalUpdate) override;

    bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle osEvent,
                       bool* isKeyboardShortcut) override;

    bool OnFileDialog(CefRefPtr<CefBrowser> browser, cef_file_dialog_mode_t mode, const CefString& title,
                      const CefString& defaultFilePath, const std::vector<CefString>& acceptFilters,
                      CefRefPtr<CefFileDialogCallback> callback) override;

    void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) override;

    // Defined by tests that stand in for the engine; reaches into the window.
    class TestPeer;

private:
    ~Client() override = default;

    // The window is live and browser is the window's own browser.
    void requireOwnBrowser_(const CefRefPtr<CefBrowser>& browser) const;
    std::shared_ptr<Window> acceptPopup_(uint64_t newHandle, CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client,
                                         CefBrowserSettings& settings);
    // The failed address behind one of this client's error pages, if url is one.
    std::optional<std::string> errorPagePayload_(const std::string& url) const;
    // The key of the page that replaces an aborted load of a blocked address; null for other addresses.
    const std::string* blockedPageKey_(const std::string& url) const;

    std::shared_ptr<Window> window_;
    CefRefPtr<CefRenderHandler> renderHandler_;
    CefRefPtr<CefDownloadHandler> downloadHandler_;
    int lastFindID_;
    std::optional<std::string> certificateErrorURL_;
    std::string certificateErrorPageKey_;
    std::string fileSchemeBlockedPageKey_;
    std::string internalPageBlockedPageKey_;

    IMPLEMENT_REFCOUNTING(Client);
};
