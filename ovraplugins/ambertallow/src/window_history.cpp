/*
 * Maps the browser's back and forward steps to navigation calls on the program. The prev and next
 * requests each answer with a page that moves the browser on, and navigatedSinceLoad_ lets just
 * the first of them after a load reach navigate_, which also limits the rate.
 */
#include "window.hpp"

#include "window_answers.hpp"

#include <chrono>

namespace ambertallow {

void Window::handleInitialForwardHTTPRequest(std::shared_ptr<HTTPRequest> request) {
    REQUIRE_API_THREAD;
    if(closed_) {
        sendText(*request, 400, "ERROR: Window has been closed\n");
        return;
    }
    sendRedirect_(*request);
}

void Window::sendRedirect_(HTTPRequest& request) {
    std::string target = navigationForwarding_ ? "prev/" : "";
    sendPage(request, writeRedirectHTML, TargetHTMLArgs{programName_, pathPrefix_, target});
}

void Window::handlePrevRequest_(std::shared_ptr<HTTPRequest> request) {
    updateInactivityTimeout_(false);
    if(mainIdx_ > 0 && !navigatedSinceLoad_) {
        navigatedSinceLoad_ = true;
        navigate_(-1);
    }
    // The first visit answers with the delayed reload page, later ones with the history forward
    // page, until goto_ clears the flag.
    if(prevVisited_) {
        sendPage(*request, writeHistoryForwardHTML, ProgramNameHTMLArgs{programName_});
    } else {
        sendPage(*request, writeDelayedReloadHTML, WindowHTMLArgs{programName_, pathPrefix_});
        prevVisited_ = true;
    }
}

void Window::handleNextRequest_(std::shared_ptr<HTTPRequest> request) {
    updateInactivityTimeout_(false);
    if(mainIdx_ > 0 && !navigatedSinceLoad_) {
        navigatedSinceLoad_ = true;
        navigate_(1);
    }
    sendPage(*request, writeBackThenReloadHTML, WindowHTMLArgs{programName_, pathPrefix_});
}

void Window::goto_(std::shared_ptr<HTTPRequest> request, std::string uri) {
    updateInactivityTimeout_(false);
    if(!closed_) {
        REQUIRE(eventHandler_);
        eventHandler_->onWindowNavigateToURI(handle_, std::move(uri));
    }
    forwardedToNext_ = false;
    prevVisited_ = false;
    // The program is already on its way to the new address, so the prev page that the redirect may
    // lead to must not send it a step back.
    navigatedSinceLoad_ = true;
    sendRedirect_(*request);
}

void Window::navigate_(int direction) {
    REQUIRE(direction >= -1 && direction <= 1);
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // With the default of 201 ms, a step 150 ms after the last accepted one is dropped. Dropped
    // steps leave the stored time alone, so they do not prolong the wait.
    if(now < lastNavigateOperationTime_ || now - lastNavigateOperationTime_ < timings_.minNavigateInterval) {
        return;
    }
    lastNavigateOperationTime_ = now;
    if(closed_) {
        return;
    }
    REQUIRE(eventHandler_);
    eventHandler_->onWindowNavigate(handle_, direction);
}

}
