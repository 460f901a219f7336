#pragma once

// The strip along the top of every window: the address field with its
// security icon and go button, the bookmark buttons, the find button and find
// bar, the download button with its progress bars, and, as the window's
// options and the plug-in's answers ask, the back, forward, refresh and home
// buttons, the quality selector and the clipboard button. UI thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "button.hpp"
#include "find_bar.hpp"
#include "icon_button.hpp"
#include "quality_selector.hpp"
#include "text_field.hpp"
#include "widget.hpp"

class TextLayout;
class Timeout;

enum class SecurityStatus : int {
    Secure = 0,
    Warning = 1,
    Insecure = 2,
};

// The icon of the status; a value outside the enumeration is fatal.
const ImageSlice& securityIcon(SecurityStatus status);

// How the control bar reports the user's actions to its window; every report is posted.
class ControlBarEventHandler {
public:
    virtual void onAddressSubmitted(std::string url) = 0;
    virtual void onQualityChanged(int quality) = 0;
    virtual void onPendingDownloadAccepted() = 0;
    virtual void onFind(std::string text, bool forward, bool findNext) = 0;
    virtual void onStopFind(bool clearSelection) = 0;
    virtual void onClipboardButtonPressed() = 0;
    virtual void onOpenBookmarksButtonPressed() = 0;
    // -1 back, 0 refresh, 1 forward.
    virtual void onNavigationButtonPressed(int direction) = 0;
    virtual void onHomeButtonPressed() = 0;

protected:
    ~ControlBarEventHandler() = default;
};

class ControlBar :
    public Widget,
    public TextFieldEventHandler,
    public IconButtonEventHandler,
    public QualitySelectorEventHandler,
    public ButtonEventHandler,
    public FindBarEventHandler
{
public:
    // Column bounds of the bar's parts, each range [start, end).
    struct Layout {
        int width;
        bool quality;
        bool clipboard;
        bool download;
        bool find;
        bool nav;
        // Left end of the "Address" label.
        int addressLabelLeft;
        // Right end of what lies left of the find group.
        int leftOfFindRight;
        // Right end of the quality selector.
        int qualitySelectorRight;
        // Left end of the quality group, its separator included.
        int qualityGroupLeft;
        // Left end of the clipboard button.
        int clipboardButtonLeft;
        // Right end of the bookmark toggle.
        int bookmarkToggleRight;
    };

    ControlBar(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<ControlBarEventHandler> eventHandler,
               bool showSoftNavigationButtons);
    // Makes the children; called by the maker right after making the bar.
    void afterConstruct_(std::shared_ptr<ControlBar> self);

    void activateAddress();
    void openFindBar();
    void findNext();
    void setFindResult(bool found);
    // Keeps the start of the address that the address field holds; the field
    // shows it unless the user is editing the field.
    void setAddress(const std::string& url);
    void setPageTitle(const std::string& title);
    void setLoading(bool loading);
    void setSecurityStatus(SecurityStatus status);
    void setPendingDownloadCount(int count);
    // Percentages of the running downloads, in download order; -1 for an
    // interrupted one (shown red).
    void setDownloadProgress(const std::vector<int>& progress);
    void enableClipboardButton();
    void setQualitySelector(std::vector<std::string> labels, int choiceIdx);

    void onTextFieldSubmitted(std::string text) override;
    void onTextFieldLostFocus() override;
    void onTextFieldEscKeyDown() override;
    void onIconButtonPressed(std::weak_ptr<IconButton> button) override;
    void onQualityChanged(int choiceIdx) override;
    void onButtonPressed() override;
    void onFindBarClose() override;
    void onFind(std::string text, bool forward, bool findNext) override;
    void onStopFind(bool clearSelection) override;

protected:
    void onViewportUpdated() override;
    void onRender() override;
    std::vector<std::shared_ptr<Widget>> children() override;
    // The clock of the loading animation.
    virtual std::chrono::steady_clock::time_point now_() const;

private:
    Layout computeLayout_() const;
    bool downloadButtonVisible_() const;
    // The field shows url_, and editing ends.
    void showPageAddress_();
    void toggleBookmark_();
    void setBookmarkID_(std::optional<uint64_t> bookmarkID);
    void renderPanel_(const ImageSlice& area) const;
    void renderAddressBox_(const ImageSlice& area, const Layout& layout) const;
    void renderSeparators_(const ImageSlice& area, const Layout& layout) const;
    void renderDownloadProgress_(const ImageSlice& area, const Layout& layout) const;
    void renderLoadingAnimation_(const ImageSlice& area, const Layout& layout);

    std::weak_ptr<ControlBar> self_;
    std::weak_ptr<ControlBarEventHandler> eventHandler_;
    bool clipboardButtonEnabled_;
    bool showSoftNavigationButtons_;
    std::shared_ptr<Timeout> animationTimeout_;
    std::shared_ptr<TextLayout> addressLabel_;
    std::shared_ptr<TextField> addressField_;
    SecurityStatus securityStatus_;
    std::shared_ptr<IconButton> backButton_;
    std::shared_ptr<IconButton> forwardButton_;
    std::shared_ptr<IconButton> refreshButton_;
    std::shared_ptr<IconButton> homeButton_;
    std::shared_ptr<IconButton> goButton_;
    std::shared_ptr<IconButton> bookmarkToggleButton_;
    std::shared_ptr<IconButton> openBookmarksButton_;
    std::shared_ptr<IconButton> findButton_;
    std::shared_ptr<IconButton> clipboardButton_;
    std::shared_ptr<TextLayout> qualityLabel_;
    std::shared_ptr<QualitySelector> qualitySelector_;
    bool findBarVisible_;
    std::shared_ptr<TextLayout> findLabel_;
    std::shared_ptr<FindBar> findBar_;
    int pendingDownloadCount_;
    std::vector<int> downloadProgress_;
    std::shared_ptr<Button> downloadButton_;
    bool loading_;
    std::optional<std::chrono::steady_clock::time_point> loadingAnimationStart_;
    // The page's address, at most TextField::MaxTextLength bytes of it;
    // urlCut_ when it was longer (then it is not bookmarked).
    std::string url_;
    bool urlCut_;
    // The address the field last showed: while it still holds it, the user
    // has not typed there since.
    std::string addressShown_;
    std::string pageTitle_;
    std::optional<uint64_t> bookmarkID_;
};
