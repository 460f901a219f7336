/*
 * Translates between the widget tree and a CEF browser that renders off screen. Widget callbacks
 * become CEF mouse, key and focus events stamped with eventFlags_, the held buttons and modifiers
 * that the press and release callbacks keep current even while there is no browser. In the other
 * direction, the render handler reports the viewport's size to CEF and copies painted pixels into
 * that viewport. Popup and error state lives in the area but steers the handler: OnPopupShow and
 * OnPopupSize record the popup's place, and OnPaint uses it to keep page and popup frames from
 * overwriting each other.
 */
#include "browser_area.hpp"

#include <algorithm>
#include <cstring>

#include "common.hpp"
#include "key.hpp"
#include "text.hpp"
#include "timeout.hpp"

namespace {

// Non-character keys are negated key codes, so -17 maps to 17. Both cases of a letter map to the
// capital's code: 'a' and 'A' give 65.
std::map<int32_t, int32_t> createKeyCodeTable() {
    std::map<int32_t, int32_t> table;
    for(int key : createNonCharKeyList()) {
        table[key] = -key;
    }
    for(int i = 0; i < 26; ++i) {
        table['a' + i] = 'A' + i;
        table['A' + i] = 'A' + i;
    }
    for(int i = 0; i < 10; ++i) {
        table['0' + i] = '0' + i;
    }
    // The index of each character is the digit on the same key: '!' is at index 1 and so maps to
    // '1', 49.
    const char shiftedDigits[] = ")!@#$%^&*(";
    for(int i = 0; i < 10; ++i) {
        table[shiftedDigits[i]] = '0' + i;
    }
    const std::pair<const char*, int32_t> punctuation[] = {
        {"`~", 192}, {"-_", 189}, {"=+", 187}, {"[{", 219}, {"]}", 221}, {"\\|", 220},
        {";:", 186}, {"'\"", 222}, {",<", 188}, {".>", 190}, {"/?", 191},
    };
    // Both characters of a pair share one physical key, so ';' and ':' both give 186.
    for(const auto& [chars, code] : punctuation) {
        table[chars[0]] = code;
        table[chars[1]] = code;
    }
    return table;
}

struct MouseButton {
    MouseButtonType type;
    uint32_t flag;
};

// Every button but the left and middle one counts as the right button.
MouseButton mouseButton(int button) {
    if(button == 0) {
        return {MBT_LEFT, EVENTFLAG_LEFT_MOUSE_BUTTON};
    }
    if(button == 1) {
        return {MBT_MIDDLE, EVENTFLAG_MIDDLE_MOUSE_BUTTON};
    }
    return {MBT_RIGHT, EVENTFLAG_RIGHT_MOUSE_BUTTON};
}

// CEF is given a usable size even for a collapsed viewport: a width of 0 is reported as 64. The
// frame can therefore be larger than the viewport, which is why OnPaint clips to the real one.
int clampViewSize(int size) {
    return std::clamp(size, 64, 4096);
}

bool isAlphanumeric(int key) {
    return (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9');
}

}

// Filled during static initialization, so initializers of globals in other source files must not
// read it.
const std::map<int32_t, int32_t> keyCodeTable = createKeyCodeTable();

CefKeyEvent makeCefKeyEvent(int key, uint32_t modifiers) {
    REQUIRE(isValidKey(key));
    CefKeyEvent event;
    event.type = KEYEVENT_RAWKEYDOWN;
    event.modifiers = modifiers;
    event.native_key_code = 0;
    event.focus_on_editable_field = 0;
    // Alt marks a system key; the AltGr case at the end takes the mark back.
    event.is_system_key = (modifiers & EVENTFLAG_ALT_DOWN) ? 1 : 0;

    auto it = keyCodeTable.find(key);
    // A valid key outside the table gets code 0 and is identified by its character alone.
    event.windows_key_code = it != keyCodeTable.end() ? it->second : 0;

    char16_t character = 0;
    if(key > 0) {
        character = (char16_t)(key & 0xFFFF);
    } else if(key == -13 || key == -32) {
        // These two non-character keys also produce text, a carriage return (13) and a space (32),
        // so onKeyDown sends a CHAR event for them too.
        character = (char16_t)-key;
    }
    event.character = character;
    event.unmodified_character = character;

    uint32_t altGr = EVENTFLAG_CONTROL_DOWN | EVENTFLAG_ALT_DOWN;
    // Ctrl and Alt together are how AltGr shows up. For a character such as '@' both flags are
    // removed, so that the engine takes it as typed text and not as a shortcut. Letters and digits
    // keep them, so Ctrl+Alt+A stays a shortcut.
    if(key > 0 && (modifiers & altGr) == altGr && !isAlphanumeric(key)) {
        event.modifiers = modifiers & ~altGr;
        event.is_system_key = 0;
    }
    return event;
}

// Turns each empty or inverted rectangle into all zeros, so that empty ones compare equal and
// loops over their rows do nothing.
PixelRect makePixelRect(int32_t startX, int32_t endX, int32_t startY, int32_t endY) {
    PixelRect rect{startX, endX, startY, endY};
    return rect.empty() ? PixelRect() : rect;
}

// Disjoint inputs come out inverted and thus empty: columns [0, 10) and [20, 30) give start 20 and
// end 10.
PixelRect intersectRects(const PixelRect& a, const PixelRect& b) {
    return makePixelRect(std::max(a.startX, b.startX), std::min(a.endX, b.endX), std::max(a.startY, b.startY),
                         std::min(a.endY, b.endY));
}

BrowserArea::BrowserArea(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<BrowserAreaEventHandler> eventHandler)
    : Widget(std::move(parent)),
      eventHandler_(std::move(eventHandler)),
      popupShown_(false),
      eventFlags_(0),
      errorShown_(false),
      errorTextLayout_(std::make_shared<TextLayout>())
{}

// WasResized makes CEF ask GetViewRect for the size, as the viewport may have been set before this
// browser arrived.
void BrowserArea::setBrowser(CefRefPtr<CefBrowser> browser) {
    browser_ = std::move(browser);
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->WasResized();
    }
}

// The handler holds a shared pointer to the area and keeps it alive as long as the handler exists.
// The area must already be owned by a shared_ptr, so this can't be called from the constructor.
CefRefPtr<CefRenderHandler> BrowserArea::createCefRenderHandler() {
    return new BrowserAreaRenderHandler(shared_from_this());
}

// Only records the state; the message is drawn by OnPaint, which the invalidation prompts.
void BrowserArea::showError(const std::string& message) {
    errorShown_ = true;
    errorTextLayout_->setText(message);
    invalidate_();
}

void BrowserArea::clearError() {
    errorShown_ = false;
    errorTextLayout_->setText("");
    invalidate_();
}

void BrowserArea::syncBrowserInputState() {
    CefRefPtr<CefBrowserHost> host = host_();
    if(!host) {
        return;
    }
    host->SetFocus(hasFocus());
    // The last position is relative to the window image, while CEF wants it relative to the view:
    // with the area at (0, 30), a pointer at (300, 150) is sent as (300, 120).
    auto [x, y] = lastMousePosition();
    ImageSlice area = viewport();
    host->SendMouseMoveEvent(mouseEvent_(x - area.globalX(), y - area.globalY()), !isMouseOver());
}

void BrowserArea::setCursor(CursorType cursor) {
    Widget::setCursor(cursor);
}

void BrowserArea::onViewportUpdated() {
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->WasResized();
        // OnPaint writes only the dirty rectangles it is given, so both layers must be painted
        // anew to fill a changed viewport.
        host->Invalidate(PET_VIEW);
        host->Invalidate(PET_POPUP);
    }
}

void BrowserArea::onMouseDown(int x, int y, int button) {
    MouseButton mb = mouseButton(button);
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->SendMouseClickEvent(mouseEvent_(x, y), mb.type, false, 1);
    }
    // Set after sending, so the press event lists only what was held before it, and outside the
    // host check, so the state stays right without a browser. A release event likewise still
    // carries its own button.
    eventFlags_ |= mb.flag;
}

void BrowserArea::onMouseUp(int x, int y, int button) {
    MouseButton mb = mouseButton(button);
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->SendMouseClickEvent(mouseEvent_(x, y), mb.type, true, 1);
    }
    eventFlags_ &= ~mb.flag;
}

void BrowserArea::onMouseDoubleClick(int x, int y) {
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        // Press and release go out together with click count 2 and leave eventFlags_ alone, so
        // this marks no button as held.
        host->SendMouseClickEvent(mouseEvent_(x, y), MBT_LEFT, false, 2);
        host->SendMouseClickEvent(mouseEvent_(x, y), MBT_LEFT, true, 2);
    }
}

void BrowserArea::onMouseWheel(int x, int y, int delta) {
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->SendMouseWheelEvent(mouseEvent_(x, y), 0, delta);
    }
}

void BrowserArea::onMouseMove(int x, int y) {
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->SendMouseMoveEvent(mouseEvent_(x, y), false);
    }
}

void BrowserArea::onMouseEnter(int x, int y) {
    onMouseMove(x, y);
}

void BrowserArea::onMouseLeave(int x, int y) {
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->SendMouseMoveEvent(mouseEvent_(x, y), true);
    }
}

// Ctrl with X, C or V goes to the focused frame's clipboard commands; true when the key was one of them.
bool BrowserArea::runClipboardCommand_(int key) {
    // Requires a non-null browser_, which onKeyDown checks first.
    if(!(eventFlags_ & EVENTFLAG_CONTROL_DOWN)) {
        return false;
    }
    void (CefFrame::*command)() = nullptr;
    if(key == 'x' || key == 'X') {
        command = &CefFrame::Cut;
    } else if(key == 'c' || key == 'C') {
        command = &CefFrame::Copy;
    } else if(key == 'v' || key == 'V') {
        command = &CefFrame::Paste;
    } else {
        return false;
    }
    if(CefRefPtr<CefFrame> frame = browser_->GetFocusedFrame()) {
        (frame.get()->*command)();
    }
    // The key counts as handled even when no frame has the focus, so onKeyDown never also sends it
    // as a key event. Its key-up is still sent by onKeyUp.
    return true;
}

void BrowserArea::onKeyDown(int key) {
    REQUIRE(isValidKey(key));
    if(browser_ && runClipboardCommand_(key)) {
        trackModifier_(key, true);
        return;
    }
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        CefKeyEvent event = makeCefKeyEvent(key, eventFlags_);
        event.type = KEYEVENT_RAWKEYDOWN;
        host->SendKeyEvent(event);
        // Text input needs a second event, whose key code field carries the character: 'a' is sent
        // as 65 in the raw key-down and as 97 in the CHAR event.
        if(event.character != 0) {
            event.type = KEYEVENT_CHAR;
            event.windows_key_code = (int)(uint32_t)event.character;
            host->SendKeyEvent(event);
        }
    }
    // Tracked after sending, so the key-down of Shift does not yet carry the Shift flag, whereas
    // its key-up in onKeyUp still does.
    trackModifier_(key, true);
}

void BrowserArea::onKeyUp(int key) {
    REQUIRE(isValidKey(key));
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        CefKeyEvent event = makeCefKeyEvent(key, eventFlags_);
        event.type = KEYEVENT_KEYUP;
        host->SendKeyEvent(event);
    }
    trackModifier_(key, false);
}

void BrowserArea::onGainFocus(int, int) {
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->SetFocus(true);
    }
}

void BrowserArea::onLoseFocus() {
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->SetFocus(false);
    }
}

CefRefPtr<CefBrowserHost> BrowserArea::host_() {
    return browser_ ? browser_->GetHost() : nullptr;
}

CefMouseEvent BrowserArea::mouseEvent_(int x, int y) const {
    CefMouseEvent event;
    event.x = x;
    event.y = y;
    event.modifiers = eventFlags_;
    return event;
}

void BrowserArea::invalidate_() {
    if(CefRefPtr<CefBrowserHost> host = host_()) {
        host->Invalidate(PET_VIEW);
        host->Invalidate(PET_POPUP);
    }
}

// Keys other than Shift (-16), Ctrl (-17) and Alt (-18) leave flag at 0, which makes both updates
// below change nothing.
void BrowserArea::trackModifier_(int key, bool down) {
    uint32_t flag = 0;
    if(key == -16) {
        flag = EVENTFLAG_SHIFT_DOWN;
    } else if(key == -17) {
        flag = EVENTFLAG_CONTROL_DOWN;
    } else if(key == -18) {
        flag = EVENTFLAG_ALT_DOWN;
    }
    eventFlags_ = down ? eventFlags_ | flag : eventFlags_ & ~flag;
}

BrowserAreaRenderHandler::BrowserAreaRenderHandler(std::shared_ptr<BrowserArea> browserArea)
    : browserArea_(std::move(browserArea))
{}

void BrowserAreaRenderHandler::GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) {
    REQUIRE_UI_THREAD();
    ImageSlice view = browserArea_->viewport();
    rect = CefRect(0, 0, clampViewSize(view.width()), clampViewSize(view.height()));
}

bool BrowserAreaRenderHandler::GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& screenInfo) {
    CefRect rect;
    GetViewRect(browser, rect);
    // A scale of 1 makes one view coordinate one pixel; OnPaint relies on this when it uses popup
    // and dirty rectangles as pixel positions.
    screenInfo.device_scale_factor = 1.0f;
    screenInfo.rect = rect;
    screenInfo.available_rect = rect;
    return true;
}

void BrowserAreaRenderHandler::OnPopupShow(CefRefPtr<CefBrowser>, bool show) {
    REQUIRE_UI_THREAD();
    browserArea_->popupShown_ = show;
    if(show) {
        // The old place must not mask the page while the new popup's rectangle is still to come
        // from OnPopupSize.
        browserArea_->popupRect_ = PixelRect();
    } else if(CefRefPtr<CefBrowserHost> host = browserArea_->host_()) {
        // Page pixels under the popup were left out of earlier view paints, so they have to be
        // painted now.
        host->Invalidate(PET_VIEW);
    }
}

void BrowserAreaRenderHandler::OnPopupSize(CefRefPtr<CefBrowser>, const CefRect& rect) {
    REQUIRE_UI_THREAD();
    browserArea_->popupRect_ = makePixelRect(rect.x, rect.x + rect.width, rect.y, rect.y + rect.height);
    if(browserArea_->popupShown_) {
        // A moved popup uncovers part of the page, so the view is repainted along with the popup.
        browserArea_->invalidate_();
    }
}

namespace {

// Copies the segments of dirty rows into the view, comparing until the first difference.
class FrameCopier {
public:
    FrameCopier(const ImageSlice& view, const uint8_t* buffer, int bufferWidth, int offsetX, int offsetY)
        : view_(view), buffer_(buffer), bufferWidth_(bufferWidth), offsetX_(offsetX), offsetY_(offsetY), changed_(false) {}

    // Copies columns [a, b) of row y, in buffer coordinates; the offsets shift them to their place
    // in the view. Cutting out the popup can yield empty or inverted ranges, which are skipped.
    void copy(int y, int a, int b) {
        if(b <= a) {
            return;
        }
        // Pixels take 4 bytes and buffer rows are packed: with a width of 100, row 2 and column 5
        // start at byte 820. View rows are pitch() pixels apart instead.
        const uint8_t* src = buffer_ + 4 * ((size_t)y * bufferWidth_ + a);
        uint8_t* dest = view_.data() + 4 * ((size_t)(y + offsetY_) * view_.pitch() + a + offsetX_);
        size_t bytes = 4 * (size_t)(b - a);
        // One difference settles changed(), so later segments are copied without the cost of
        // comparing.
        if(!changed_ && std::memcmp(src, dest, bytes) == 0) {
            return;
        }
        changed_ = true;
        std::memcpy(dest, src, bytes);
    }

    bool changed() const { return changed_; }

private:
    ImageSlice view_;
    const uint8_t* buffer_;
    int bufferWidth_;
    int offsetX_;
    int offsetY_;
    bool changed_;
};

}

void BrowserAreaRenderHandler::OnPaint(CefRefPtr<CefBrowser>, PaintElementType type, const RectList& dirtyRects,
                                       const void* buffer, int width, int) {
    REQUIRE_UI_THREAD();
    ImageSlice view = browserArea_->viewport();
    // While an error is shown, paints of either type redraw the message and the engine's pixels
    // are ignored.
    if(browserArea_->errorShown_) {
        paintError_(view);
        postTask(browserArea_->eventHandler_, &BrowserAreaEventHandler::onBrowserAreaViewDirty);
        return;
    }
    PixelRect bounds = makePixelRect(0, view.width(), 0, view.height());
    PixelRect clip;
    // Stays empty for popup paints, and an empty exclusion matches no row in the loop below.
    PixelRect exclusion;
    int offsetX = 0;
    int offsetY = 0;
    if(type == PET_VIEW) {
        clip = bounds;
        if(browserArea_->popupShown_) {
            exclusion = browserArea_->popupRect_;
        }
    } else if(type == PET_POPUP) {
        if(!browserArea_->popupShown_) {
            return;
        }
        const PixelRect& popup = browserArea_->popupRect_;
        PixelRect inView = intersectRects(bounds, popup);
        // Moves the visible part into the popup buffer's own coordinates. In a view 800 wide, a
        // popup at columns [700, 900) is visible in [700, 800), so the clip is [0, 100) and
        // offsetX 700 puts it back. A popup wholly outside gives an empty clip.
        clip = makePixelRect(inView.startX - popup.startX, inView.endX - popup.startX, inView.startY - popup.startY,
                             inView.endY - popup.startY);
        offsetX = popup.startX;
        offsetY = popup.startY;
    } else {
        return;
    }

    FrameCopier copier(view, (const uint8_t*)buffer, width, offsetX, offsetY);
    for(const CefRect& dirty : dirtyRects) {
        // Clipping keeps the copy inside the image when the frame is larger than the viewport.
        PixelRect r = intersectRects(makePixelRect(dirty.x, dirty.x + dirty.width, dirty.y, dirty.y + dirty.height), clip);
        for(int y = r.startY; y < r.endY; ++y) {
            // On rows the popup covers, only the parts beside it are copied: columns [0, 800) with
            // a popup at [200, 300) become [0, 200) and [300, 800).
            if(y >= exclusion.startY && y < exclusion.endY) {
                copier.copy(y, r.startX, std::min(r.endX, exclusion.startX));
                copier.copy(y, std::max(r.startX, exclusion.endX), r.endX);
            } else {
                copier.copy(y, r.startX, r.endX);
            }
        }
    }
    // Frames that repeat the pixels already in the view cause no report to the window.
    if(copier.changed()) {
        postTask(browserArea_->eventHandler_, &BrowserAreaEventHandler::onBrowserAreaViewDirty);
    }
}

void BrowserAreaRenderHandler::paintError_(const ImageSlice& view) {
    view.fill(0, view.width(), 0, view.height(), 255);
    browserArea_->errorTextLayout_->render(view.subRect(0, view.width(), 0, 20), 7, 0, 96, 0, 0);
}
