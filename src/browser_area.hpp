#pragma once

// The part of a window below the control bar that shows the page: it turns
// the widget input that reaches it into input for the engine's browser, and
// its render handler copies the engine's frames straight into the window
// image. UI thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cef_browser.hpp"
#include "cef_client.hpp"
#include "cef_types.hpp"
#include "widget.hpp"

class TextLayout;

// Key code to Windows virtual-key code, for the US keyboard layout.
extern const std::map<int32_t, int32_t> keyCodeTable;

// A raw key-down event for the key with the held modifiers (EVENTFLAG_*); the
// caller sets the type it sends. An invalid key is fatal.
CefKeyEvent makeCefKeyEvent(int key, uint32_t modifiers);

// Columns [startX, endX) and rows [startY, endY); an empty rectangle is all zeros.
struct PixelRect {
    int32_t startX = 0;
    int32_t endX = 0;
    int32_t startY = 0;
    int32_t endY = 0;

    bool empty() const { return startX >= endX || startY >= endY; }
    bool operator==(const PixelRect&) const = default;
};

PixelRect makePixelRect(int32_t startX, int32_t endX, int32_t startY, int32_t endY);
PixelRect intersectRects(const PixelRect& a, const PixelRect& b);

// How the browser area tells its window that the view's pixels changed; the report is posted.
class BrowserAreaEventHandler {
public:
    virtual void onBrowserAreaViewDirty() = 0;

protected:
    ~BrowserAreaEventHandler() = default;
};

class BrowserArea : public Widget, public std::enable_shared_from_this<BrowserArea> {
public:
    BrowserArea(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<BrowserAreaEventHandler> eventHandler);

    // Null when the browser closes.
    void setBrowser(CefRefPtr<CefBrowser> browser);
    CefRefPtr<CefRenderHandler> createCefRenderHandler();
    // Shows the message on white instead of the page, from the next paint on.
    void showError(const std::string& message);
    void clearError();
    // Sends the focus and the pointer to the browser again.
    void syncBrowserInputState();
    void setCursor(CursorType cursor);

protected:
    void onViewportUpdated() override;
    void onMouseDown(int x, int y, int button) override;
    void onMouseUp(int x, int y, int button) override;
    void onMouseDoubleClick(int x, int y) override;
    void onMouseWheel(int x, int y, int delta) override;
    void onMouseMove(int x, int y) override;
    void onMouseEnter(int x, int y) override;
    void onMouseLeave(int x, int y) override;
    void onKeyDown(int key) override;
    void onKeyUp(int key) override;
    void onGainFocus(int x, int y) override;
    void onLoseFocus() override;

private:
    bool runClipboardCommand_(int key);
    CefRefPtr<CefBrowserHost> host_();
    CefMouseEvent mouseEvent_(int x, int y) const;
    void invalidate_();
    void trackModifier_(int key, bool down);

    std::weak_ptr<BrowserAreaEventHandler> eventHandler_;
    CefRefPtr<CefBrowser> browser_;
    bool popupShown_;
    PixelRect popupRect_;
    uint32_t eventFlags_;
    bool errorShown_;
    std::shared_ptr<TextLayout> errorTextLayout_;

    friend class BrowserAreaRenderHandler;
};

// The engine's render handler of one browser area.
class BrowserAreaRenderHandler : public CefRenderHandler {
public:
    explicit BrowserAreaRenderHandler(std::shared_ptr<BrowserArea> browserArea);

    void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
    bool GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& screenInfo) override;
    void OnPopupShow(CefRefPtr<CefBrowser> browser, bool show) override;
    void OnPopupSize(CefRefPtr<CefBrowser> browser, const CefRect& rect) override;
    void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects,
                 const void* buffer, int width, int height) override;

private:
    void paintError_(const ImageSlice& view);

    std::shared_ptr<BrowserArea> browserArea_;

    IMPLEMENT_REFCOUNTING(BrowserAreaRenderHandler);
};
