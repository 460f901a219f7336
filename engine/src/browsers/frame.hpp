/*
 * Passes a frame's calls on to its browser, which it keeps alive by reference. The main frame
 * reads its address from the browser at each call, while a sub-frame returns the one it was built
 * with. Calls that reach into the browser's state must come on the UI thread.
 */
#pragma once

// A frame of a browser as the host sees it: the main frame, or a sub-frame
// known only by the address it navigates to.

#include <string>

#include "cef_browser.hpp"
#include "browsers/browser.hpp"
#include "cef/ui_thread.hpp"

namespace engine {

class Frame : public CefFrame {
public:
    Frame(CefRefPtr<Browser> browser, bool isMain, std::string url)
        : browser_(std::move(browser)), isMain_(isMain), url_(std::move(url)) {}

    bool IsValid() override {
        ENGINE_REQUIRE_UI_THREAD();
        // A sub-frame has no lifetime of its own here: it counts as valid while the browser is
        // open.
        return browser_->isOpen();
    }
    bool IsMain() override { return isMain_; }
    CefString GetURL() override {
        ENGINE_REQUIRE_UI_THREAD();
        return isMain_ ? browser_->url() : url_;
    }
    void LoadURL(const CefString& url) override {
        ENGINE_REQUIRE_UI_THREAD();
        // For a sub-frame the call does nothing.
        if(isMain_) {
            browser_->loadURL(url.ToString());
        }
    }
    CefRefPtr<CefBrowser> GetBrowser() override { return browser_.get(); }
    void Cut() override {
        ENGINE_REQUIRE_UI_THREAD();
        // No frame is passed along, so a sub-frame's edit commands act on the browser as a whole.
        browser_->runEditCommand("cut");
    }
    void Copy() override {
        ENGINE_REQUIRE_UI_THREAD();
        browser_->runEditCommand("copy");
    }
    void Paste() override {
        ENGINE_REQUIRE_UI_THREAD();
        browser_->runEditCommand("paste");
    }

private:
    CefRefPtr<Browser> browser_;
    bool isMain_;
    std::string url_;

    IMPLEMENT_REFCOUNTING(Frame);
};

}
