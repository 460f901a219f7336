/*
 * Lays out, paints and drives the bar. Setters and child callbacks change member state; those that
 * add, remove or resize parts then run onViewportUpdated and ask for a repaint with
 * onWidgetViewDirty. computeLayout_ turns that state into column bounds, which serve both the
 * placing of the children and the painting, so labels and frames stay aligned with the widgets.
 * User actions travel the other way: a child calls back, and the bar either acts itself or posts a
 * report to its weakly held event handler. afterConstruct_ must run before any call that reaches a
 * child, since the children are made there.
 */
#include "control_bar.hpp"

#include "bookmarks.hpp"
#include "common.hpp"
#include "control_bar_icons.hpp"
#include "scheme.hpp"
#include "text.hpp"
#include "timeout.hpp"

namespace {

const int AnimationFrameMs = 30;
// The time of one round of the loading segment, whatever the line's width, because the position
// follows elapsed time and not the number of frames drawn.
const int64_t AnimationPeriodMs = 5000;

// Rows of the buttons and the bar's face.
const int Top = 1;
// The end of a half-open range: rows 1 to 22 are used, which makes the icon buttons 22 by 22
// pixels.
const int Bottom = 23;
// The download button's width, and its height above the progress bars.
const int DownloadWidth = 88;
const int ProgressTop = 18;

// A one-pixel wide groove: dark grey in column s - 1, white in column s.
void drawSeparator(const ImageSlice& area, int s) {
    area.fill(s - 1, s, Top, Bottom, 128);
    area.fill(s, s + 1, Top, Bottom, 255);
}

void drawLabel(TextLayout& label, const ImageSlice& area, int start, int end) {
    label.render(area.subRect(start, end, Top, Bottom), 3, -4, 0);
}

}

const ImageSlice& securityIcon(SecurityStatus status) {
    switch(status) {
    case SecurityStatus::Secure:
        return secureIcon;
    case SecurityStatus::Warning:
        return warningIcon;
    case SecurityStatus::Insecure:
        return insecureIcon;
    }
    // Reached just with a value outside the enumeration. With no default label above, compilers
    // can report an enumerator that the switch leaves out.
    REQUIRE(false);
    return insecureIcon;
}

ControlBar::ControlBar(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<ControlBarEventHandler> eventHandler,
                       bool showSoftNavigationButtons)
    : Widget(std::move(parent)),
      eventHandler_(std::move(eventHandler)),
      clipboardButtonEnabled_(false),
      showSoftNavigationButtons_(showSoftNavigationButtons),
      animationTimeout_(std::make_shared<Timeout>(AnimationFrameMs)),
      addressLabel_(std::make_shared<TextLayout>()),
      securityStatus_(SecurityStatus::Insecure),
      qualityLabel_(std::make_shared<TextLayout>()),
      findBarVisible_(false),
      findLabel_(std::make_shared<TextLayout>()),
      pendingDownloadCount_(0),
      loading_(false),
      urlCut_(false)
{
    addressLabel_->setText("Address");
    qualityLabel_->setText("Quality");
    findLabel_->setText("Find");
}

// The children take the bar as parent and as event handler through shared or weak pointers, which
// cannot be had while the constructor runs; hence this second step.
void ControlBar::afterConstruct_(std::shared_ptr<ControlBar> self) {
    REQUIRE(self.get() == this);
    // Held weakly, since a strong pointer to itself would keep the bar alive for ever.
    self_ = self;
    addressField_ = std::make_shared<TextField>(CtorTag(), self, self);
    addressField_->setSubmitEmptyText(false);
    auto makeButton = [&](const IconPair& icon) { return std::make_shared<IconButton>(CtorTag(), icon, self, self); };
    backButton_ = makeButton(backIcon);
    forwardButton_ = makeButton(forwardIcon);
    refreshButton_ = makeButton(refreshIcon);
    homeButton_ = makeButton(homeIcon);
    goButton_ = makeButton(goIcon);
    bookmarkToggleButton_ = makeButton(bookmarkOffIcon);
    openBookmarksButton_ = makeButton(bookmarksIcon);
    findButton_ = makeButton(findIcon);
    clipboardButton_ = makeButton(clipboardIcon);
    downloadButton_ = std::make_shared<Button>(CtorTag(), self, self);
    downloadButton_->setText("Download");
    findBar_ = std::make_shared<FindBar>(CtorTag(), self, self);
    findBar_->afterConstruct_(findBar_);
}

void ControlBar::activateAddress() {
    addressField_->takeFocusAndSelectAll();
}

void ControlBar::openFindBar() {
    // Set first, because computeLayout_ and children() make room for the find bar and list it just
    // while this is true, and onFind drops searches while it is false.
    findBarVisible_ = true;
    findBar_->open();
    findBar_->focusSearchField();
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::findNext() {
    if(findBarVisible_) {
        findBar_->findNext();
    }
}

void ControlBar::setFindResult(bool found) {
    if(findBarVisible_) {
        findBar_->setFindResult(found);
    }
}

void ControlBar::setAddress(const std::string& url) {
    urlCut_ = url.size() > TextField::MaxTextLength;
    url_ = utf8Prefix(url, TextField::MaxTextLength);
    // A cut address is a different address from the page's, so it is not looked up and the toggle
    // shows the page as not bookmarked.
    setBookmarkID_(urlCut_ ? std::nullopt : getCachedBookmarkIDByURL(url_));
    if(!addressField_->isEditing()) {
        showPageAddress_();
    } else if(addressField_->text() == addressShown_) {
        // Clicked into but not typed in: it follows the page and stays
        // selected for editing, so that Enter loads what it shows. What the
        // user typed stays for Enter.
        showPageAddress_();
        // showPageAddress_ has just refreshed addressShown_, so the selection covers the new text
        // and not the old length.
        addressField_->setSelection(0, (int)addressShown_.size());
    }
}

void ControlBar::setPageTitle(const std::string& title) {
    pageTitle_ = title;
}

void ControlBar::setLoading(bool loading) {
    if(loading != loading_) {
        loading_ = loading;
        onWidgetViewDirty();
    }
}

void ControlBar::setSecurityStatus(SecurityStatus status) {
    if(status != securityStatus_) {
        securityStatus_ = status;
        onWidgetViewDirty();
    }
}

void ControlBar::setPendingDownloadCount(int count) {
    REQUIRE(count >= 0);
    if(count == pendingDownloadCount_) {
        return;
    }
    pendingDownloadCount_ = count;
    downloadButton_->setEnabled(count > 0);
    downloadButton_->setText(count > 0 ? "Download (" + std::to_string(count) + ")" : "Download");
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::setDownloadProgress(const std::vector<int>& progress) {
    if(progress == downloadProgress_) {
        return;
    }
    downloadProgress_ = progress;
    onWidgetViewDirty();
    // Going from no downloads to some, or back, shows or hides the button and changes its height,
    // so the children are placed again.
    onViewportUpdated();
}

// Works one way: nothing in the class clears the flag again, and repeated calls do nothing.
void ControlBar::enableClipboardButton() {
    if(clipboardButtonEnabled_) {
        return;
    }
    clipboardButtonEnabled_ = true;
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::setQualitySelector(std::vector<std::string> labels, int choiceIdx) {
    // The selector can be set once in the bar's life; a second call fails here.
    REQUIRE(!qualitySelector_);
    std::shared_ptr<ControlBar> self = self_.lock();
    REQUIRE(self);
    qualitySelector_ = std::make_shared<QualitySelector>(CtorTag(), self, self, std::move(labels), (size_t)choiceIdx);
    qualitySelector_->afterConstruct_(qualitySelector_);
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::onTextFieldSubmitted(std::string text) {
    postTask(eventHandler_, &ControlBarEventHandler::onAddressSubmitted, std::move(text));
}

// Editing that ends without a submission shows the page's address again;
// the go button takes the focus to submit the typed text.
void ControlBar::onTextFieldLostFocus() {
    if(!addressField_->isEditing() && !goButton_->hasFocus()) {
        showPageAddress_();
    }
}

void ControlBar::onTextFieldEscKeyDown() {
    showPageAddress_();
}

void ControlBar::showPageAddress_() {
    addressField_->setText(url_);
    // Read back from the field instead of copied from url_, so that a change the field makes to
    // the text is not taken for typing by setAddress.
    addressShown_ = addressField_->text();
}

void ControlBar::onIconButtonPressed(std::weak_ptr<IconButton> button) {
    // A button that is already gone locks to null and matches none of the candidates, which
    // afterConstruct_ has filled. The buttons are distinct objects, so one press runs at most one
    // of the branches below.
    auto is = [&](const std::shared_ptr<IconButton>& candidate) { return button.lock() == candidate; };
    if(is(goButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onAddressSubmitted, addressField_->text());
    }
    if(is(bookmarkToggleButton_) && !url_.empty() && !urlCut_) {
        toggleBookmark_();
    }
    if(is(openBookmarksButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onOpenBookmarksButtonPressed);
    }
    if(is(findButton_)) {
        openFindBar();
    }
    if(is(clipboardButton_) && clipboardButtonEnabled_) {
        postTask(eventHandler_, &ControlBarEventHandler::onClipboardButtonPressed);
    }
    if(is(backButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onNavigationButtonPressed, -1);
    }
    if(is(forwardButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onNavigationButtonPressed, 1);
    }
    if(is(refreshButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onNavigationButtonPressed, 0);
    }
    if(is(homeButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onHomeButtonPressed);
    }
}

void ControlBar::onQualityChanged(int choiceIdx) {
    postTask(eventHandler_, &ControlBarEventHandler::onQualityChanged, choiceIdx);
}

void ControlBar::onButtonPressed() {
    postTask(eventHandler_, &ControlBarEventHandler::onPendingDownloadAccepted);
}

void ControlBar::onFindBarClose() {
    if(!findBarVisible_) {
        return;
    }
    findBarVisible_ = false;
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::onFind(std::string text, bool forward, bool findNext) {
    if(findBarVisible_) {
        postTask(eventHandler_, &ControlBarEventHandler::onFind, std::move(text), forward, findNext);
    }
}

// Passed on even when the find bar is hidden, unlike onFind, so a stop that arrives after the
// closing still reaches the window.
void ControlBar::onStopFind(bool clearSelection) {
    postTask(eventHandler_, &ControlBarEventHandler::onStopFind, clearSelection);
}

// Loads the bookmarks anew for each press and changes the shown state after a successful save, so
// a failed load or save leaves the icon as it was.
void ControlBar::toggleBookmark_() {
    std::shared_ptr<Bookmarks> bookmarks = loadBookmarks();
    if(!bookmarks) {
        return;
    }
    if(bookmarkID_) {
        bookmarks->removeBookmark(*bookmarkID_);
        if(bookmarks->save()) {
            setBookmarkID_(std::nullopt);
        }
        return;
    }
    // Stops just the adding: a bookmark of this page that already exists is removed by the branch
    // above.
    if(url_ == BookmarksPageURL) {
        return;
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    uint64_t id = bookmarks->putBookmark(Bookmark{url_, pageTitle_.empty() ? url_ : pageTitle_, (uint64_t)now.count()});
    if(bookmarks->save()) {
        setBookmarkID_(id);
    }
}

// The one place where the ID and the icon change, which keeps them in step.
void ControlBar::setBookmarkID_(std::optional<uint64_t> bookmarkID) {
    bookmarkID_ = bookmarkID;
    bookmarkToggleButton_->setIcon(bookmarkID_ ? bookmarkOnIcon : bookmarkOffIcon);
}

bool ControlBar::downloadButtonVisible_() const {
    return pendingDownloadCount_ > 0 || !downloadProgress_.empty();
}

// Works from the right edge to the left, each part taking its width from what the previous one
// left. With a width of 1000, all parts but the find bar shown: leftOfFindRight 999,
// qualitySelectorRight 999 - 90 = 909, quality label from 815, qualityGroupLeft 811,
// clipboardButtonLeft 789, bookmarkToggleRight 741. The address field gets what remains, columns
// 168 to 693.
ControlBar::Layout ControlBar::computeLayout_() const {
    Layout layout;
    layout.width = viewport().width();
    layout.quality = (bool)qualitySelector_;
    layout.clipboard = clipboardButtonEnabled_;
    layout.download = downloadButtonVisible_();
    layout.find = findBarVisible_;
    layout.nav = showSoftNavigationButtons_;

    // The four navigation buttons end before column 89 and their separator takes columns 90 and
    // 91, so the label starts at 93.
    layout.addressLabelLeft = layout.nav ? 93 : 1;
    layout.leftOfFindRight = layout.find ? layout.width - 214 : layout.width - 1;
    layout.qualitySelectorRight = layout.leftOfFindRight;
    if(layout.download) {
        layout.qualitySelectorRight -= layout.quality ? DownloadWidth + 2 : DownloadWidth;
    }
    int qualityLeft = layout.quality ? layout.qualitySelectorRight - 94 : layout.qualitySelectorRight;
    // The four extra columns hold the group's separator, with one free column on each side of it.
    // They are needed when either the selector or the download button is there.
    layout.qualityGroupLeft = layout.quality || layout.download ? qualityLeft - 4 : qualityLeft;
    layout.clipboardButtonLeft = layout.clipboard ? layout.qualityGroupLeft - 22 : layout.qualityGroupLeft;
    layout.bookmarkToggleRight = layout.clipboardButtonLeft - 48;
    return layout;
}

// Places the children from the same bounds that onRender paints with. Optional children are placed
// under the conditions by which children() lists them; change these together.
void ControlBar::onViewportUpdated() {
    ImageSlice area = viewport();
    Layout l = computeLayout_();
    if(l.nav) {
        backButton_->setViewport(area.subRect(1, 23, Top, Bottom));
        forwardButton_->setViewport(area.subRect(23, 45, Top, Bottom));
        refreshButton_->setViewport(area.subRect(45, 67, Top, Bottom));
        homeButton_->setViewport(area.subRect(67, 89, Top, Bottom));
    }
    addressField_->setViewport(area.subRect(l.addressLabelLeft + 75, l.bookmarkToggleRight - 47, 3, 19));
    goButton_->setViewport(area.subRect(l.bookmarkToggleRight - 44, l.bookmarkToggleRight - 22, Top, Bottom));
    bookmarkToggleButton_->setViewport(area.subRect(l.bookmarkToggleRight - 22, l.bookmarkToggleRight, Top, Bottom));
    openBookmarksButton_->setViewport(area.subRect(l.clipboardButtonLeft - 44, l.clipboardButtonLeft - 22, Top, Bottom));
    findButton_->setViewport(area.subRect(l.clipboardButtonLeft - 22, l.clipboardButtonLeft, Top, Bottom));
    if(l.quality) {
        qualitySelector_->setViewport(area.subRect(l.qualitySelectorRight - 48, l.qualitySelectorRight, Top, Bottom));
    }
    if(l.clipboard) {
        clipboardButton_->setViewport(area.subRect(l.clipboardButtonLeft, l.qualityGroupLeft, Top, Bottom));
    }
    if(l.download) {
        int bottom = downloadProgress_.empty() ? Bottom : ProgressTop;
        downloadButton_->setViewport(area.subRect(l.leftOfFindRight - DownloadWidth, l.leftOfFindRight, Top, bottom));
    }
    if(l.find) {
        findBar_->setViewport(area.subRect(l.width - 181, l.width - 1, Top, Bottom));
    } else {
        // The hidden find bar gets an empty area, so it keeps no hold on columns that now belong
        // to other parts.
        findBar_->setViewport(area.subRect(0, 0, 0, 0));
    }
}

std::vector<std::shared_ptr<Widget>> ControlBar::children() {
    std::vector<std::shared_ptr<Widget>> ret = {addressField_, goButton_, bookmarkToggleButton_, openBookmarksButton_, findButton_};
    if(showSoftNavigationButtons_) {
        ret.insert(ret.end(), {backButton_, forwardButton_, refreshButton_, homeButton_});
    }
    if(qualitySelector_) {
        ret.push_back(qualitySelector_);
    }
    if(clipboardButtonEnabled_) {
        ret.push_back(clipboardButton_);
    }
    if(downloadButtonVisible_()) {
        ret.push_back(downloadButton_);
    }
    if(findBarVisible_) {
        ret.push_back(findBar_);
    }
    return ret;
}

void ControlBar::onRender() {
    // Drops a frame still waiting from the last repaint; renderLoadingAnimation_ sets the next one
    // if the page is still loading.
    animationTimeout_->clear(false);
    ImageSlice area = viewport();
    Layout l = computeLayout_();
    renderPanel_(area);
    drawLabel(*addressLabel_, area, l.addressLabelLeft, l.addressLabelLeft + 52);
    renderAddressBox_(area, l);
    renderSeparators_(area, l);
    if(l.quality) {
        drawLabel(*qualityLabel_, area, l.qualitySelectorRight - 94, l.qualitySelectorRight - 48);
    }
    if(l.find) {
        drawLabel(*findLabel_, area, l.width - 210, l.width - 181);
    }
    renderDownloadProgress_(area, l);
    renderLoadingAnimation_(area, l);
}

// Builds a raised panel 27 rows high: white along the top and left, dark grey along the right and
// bottom, then a white, a grey and a black line in rows 24 to 26 as the border to what lies below.
void ControlBar::renderPanel_(const ImageSlice& area) const {
    int w = area.width();
    area.fill(0, w - 1, 0, 1, 255);
    area.fill(0, 1, Top, Bottom, 255);
    area.fill(w - 1, w, 0, 24, 128);
    area.fill(0, w - 1, 23, 24, 128);
    area.fill(0, w, 24, 25, 255);
    area.fill(0, w, 25, 26, 128);
    area.fill(0, w, 26, 27, 0, 0, 0);
    area.fill(1, w - 1, Top, Bottom, 192);
}

// The white box is wider than the address field: the icon, 13 columns wide, sits between the box's
// left frame and the field, which starts 75 columns after the label's left end.
void ControlBar::renderAddressBox_(const ImageSlice& area, const Layout& l) const {
    int b = l.addressLabelLeft + 52;
    int r = l.bookmarkToggleRight - 45;
    ImageSlice box = area.subRect(b, r, Top, Bottom);
    drawSunkenFrame(box, r - b, Bottom - Top);
    box.fill(2, r - b - 2, 2, Bottom - Top - 2, 255);
    area.blit(securityIcon(securityStatus_), l.addressLabelLeft + 58, 6);
}

void ControlBar::renderSeparators_(const ImageSlice& area, const Layout& l) const {
    if(l.nav) {
        drawSeparator(area, 91);
    }
    drawSeparator(area, l.bookmarkToggleRight + 2);
    if(l.quality || l.download) {
        drawSeparator(area, l.qualityGroupLeft + 2);
    }
    if(l.find) {
        drawSeparator(area, l.width - 212);
    }
}

void ControlBar::renderDownloadProgress_(const ImageSlice& area, const Layout& l) const {
    int n = (int)downloadProgress_.size();
    int s0 = l.leftOfFindRight - DownloadWidth;
    int start = s0;
    for(int i = 0; i < n; ++i) {
        // Rounds up, so the segments fill the 88 columns exactly with no remainder. Three
        // downloads end at 30, 59 and 88, giving widths of 30, 29 and 29.
        int end = s0 + ((i + 1) * DownloadWidth + n - 1) / n;
        int gap = i + 1 < n ? 1 : 0;
        // An interrupted download is red all along.
        bool interrupted = downloadProgress_[i] < 0;
        // The gap column is left out of the full length, so neighbouring bars stay apart even at
        // 100. A first of three bars at 50 gets (30 - 0 - 1) * 50 / 100 = 14 columns.
        int barEnd = start + (end - start - gap) * (interrupted ? 100 : downloadProgress_[i]) / 100;
        area.fill(start, barEnd, ProgressTop, Bottom, interrupted ? 255 : 0, 0, interrupted ? 0 : 255);
        area.fill(barEnd, end, ProgressTop, Bottom, 192);
        start = end;
    }
}

// Steady, so a change of the system time cannot make the animation jump; virtual, so a subclass
// can supply its own time.
std::chrono::steady_clock::time_point ControlBar::now_() const {
    return std::chrono::steady_clock::now();
}

void ControlBar::renderLoadingAnimation_(const ImageSlice& area, const Layout& l) {
    if(!loading_) {
        loadingAnimationStart_.reset();
        return;
    }
    auto now = now_();
    // The first repaint after loading begins fixes the start; the reset above makes the next load
    // begin at the left again.
    if(!loadingAnimationStart_) {
        loadingAnimationStart_ = now;
    }
    int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *loadingAnimationStart_).count();
    ImageSlice line = area.subRect(l.addressLabelLeft + 73, l.bookmarkToggleRight - 47, 20, 21);
    int64_t w = line.width();
    if(w > 0 && line.height() > 0) {
        int64_t pos = w * elapsed / AnimationPeriodMs;
        // The segment covers a sixth of the line and wraps round its end. With w = 600 and 4500 ms
        // elapsed, pos is 540, a is 540 and b2 is 640 % 600 = 40, so the second branch paints
        // columns 0 to 39 and 540 to 599.
        int64_t a = pos % w;
        int64_t b2 = (pos + w / 6) % w;
        if(a <= b2) {
            line.fill((int)a, (int)b2, 0, 1, 0, 0, 255);
        } else {
            line.fill(0, (int)b2, 0, 1, 0, 0, 255);
            line.fill((int)a, (int)w, 0, 1, 0, 0, 255);
        }
    }
    // Each repaint while loading asks for the next, so the animation stops by itself once loading_
    // is false. The weak pointer lets the bar be destroyed while a frame is waiting.
    animationTimeout_->set([weakSelf = self_]() {
        if(std::shared_ptr<ControlBar> self = weakSelf.lock()) {
            self->onWidgetViewDirty();
        }
    });
}
