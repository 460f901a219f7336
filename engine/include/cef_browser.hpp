#pragma once

// A browser, its host (the input and life-span side) and its main frame.
// Used on the UI thread only.

#include "cef_base.hpp"
#include "cef_navigation_entry.hpp"
#include "cef_string.hpp"
#include "cef_types.hpp"

class CefBrowser;
class CefClient;

// Extra data for a new browser's render process (not used here).
class CefDictionaryValue : public virtual CefBaseRefCounted {};
// A set of browsers sharing storage (not used here: every browser shares one).
class CefRequestContext : public virtual CefBaseRefCounted {};

class CefFrame : public virtual CefBaseRefCounted {
public:
    virtual bool IsValid() = 0;
    virtual bool IsMain() = 0;
    // The frame's address as last committed (kept from events, no round trip).
    virtual CefString GetURL() = 0;
    virtual void LoadURL(const CefString& url) = 0;
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    // Editing commands on the frame's selection, with the browser's clipboard.
    virtual void Cut() = 0;
    virtual void Copy() = 0;
    virtual void Paste() = 0;
};

class CefBrowserHost : public virtual CefBaseRefCounted {
public:
    // Starts a windowless browser for the client; OnAfterCreated follows from
    // the message loop. False when the engine is not running or the client
    // has no render handler.
    static bool CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                              const CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue> extraInfo,
                              CefRefPtr<CefRequestContext> requestContext);

    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    // Closes the browser; OnBeforeClose follows.
    virtual void CloseBrowser(bool forceClose) = 0;
    // Asks the render handler for the view size again.
    virtual void WasResized() = 0;
    // Paints the view again (the last frame, to OnPaint).
    virtual void Invalidate(PaintElementType type) = 0;
    virtual void SetFocus(bool focus) = 0;
    virtual void SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type, bool mouseUp, int clickCount) = 0;
    virtual void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) = 0;
    virtual void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) = 0;
    virtual void SendKeyEvent(const CefKeyEvent& event) = 0;
    // Zoom level: the page is scaled by 1.2 to the level (0 is 100 %).
    virtual double GetZoomLevel() = 0;
    virtual void SetZoomLevel(double zoomLevel) = 0;
    // Searches the page; each search gets the next identifier, and its
    // results reach the find handler with that identifier.
    virtual void Find(const CefString& searchText, bool forward, bool matchCase, bool findNext) = 0;
    // Ends the search; clearSelection false keeps the active match selected.
    virtual void StopFinding(bool clearSelection) = 0;
    // The entry of the page shown now, or null before the first one.
    virtual CefRefPtr<CefNavigationEntry> GetVisibleNavigationEntry() = 0;
};

class CefBrowser : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
    virtual int GetIdentifier() = 0;
    virtual bool IsSame(CefRefPtr<CefBrowser> that) = 0;
    virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
    // The frame with the keyboard focus: the main frame here.
    virtual CefRefPtr<CefFrame> GetFocusedFrame() = 0;
    virtual bool CanGoBack() = 0;
    virtual bool CanGoForward() = 0;
    virtual void GoBack() = 0;
    virtual void GoForward() = 0;
    virtual void Reload() = 0;
    virtual void StopLoad() = 0;
    virtual bool IsLoading() = 0;
};
