#include "browsers/host_navigation.hpp"

#include <utility>

namespace engine {

int HostNavigation::begin(RendererWatch::Debt debt) {
    debt_ = std::move(debt);
    started_ = false;
    return ++number_;
}

void HostNavigation::mainFrameStartedNavigating() {
    started_ = debt_ != nullptr;
}

void HostNavigation::mainFrameStoppedLoading() {
    if(started_) {
        end();
    }
}

void HostNavigation::endedByReply(int number) {
    if(number == number_) {
        end();
    }
}

void HostNavigation::end() {
    debt_.reset();
    started_ = false;
}

}
