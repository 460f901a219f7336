#include "browsers/host_navigation.hpp"

#include <algorithm>
#include <utility>

namespace engine {

int HostNavigation::begin(RendererWatch::Debt debt) {
    if(!debt_) {
        debt_ = std::move(debt);
    }
    asked_.push_back(++lastNumber_);
    return lastNumber_;
}

// Chromium takes on the commands in the order they were sent: a start while
// some are asked is the first one's.
void HostNavigation::mainFrameStartedNavigating() {
    if(!asked_.empty()) {
        takeOn_(asked_.front());
    }
    started_ = takenOn_ != 0;
}

// Navigations asked but not begun yet go on.
void HostNavigation::mainFrameStoppedLoading() {
    if(started_) {
        takenOn_ = 0;
        started_ = false;
        settle_();
    }
}

void HostNavigation::takenOnByReply(int number) {
    if(std::find(asked_.begin(), asked_.end(), number) != asked_.end()) {
        takeOn_(number);
    }
}

void HostNavigation::endedByReply(int number) {
    if(number == takenOn_) {
        takenOn_ = 0;
        started_ = false;
    }
    std::erase(asked_, number);
    settle_();
}

void HostNavigation::takeOn_(int number) {
    while(!asked_.empty() && asked_.front() <= number) {
        asked_.pop_front();
    }
    takenOn_ = number;
    started_ = false;
}

void HostNavigation::settle_() {
    if(takenOn_ == 0 && asked_.empty()) {
        debt_.reset();
    }
}

void HostNavigation::end() {
    debt_.reset();
    asked_.clear();
    takenOn_ = 0;
    started_ = false;
}

}
