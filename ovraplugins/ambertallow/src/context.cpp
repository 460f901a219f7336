#include "context.hpp"

namespace ambertallow {

APILock::APILock() {
    if(inAPIThread_) {
        PANIC("Plugin API call made while another API call is running in the same thread");
    }
    inAPIThread_ = true;
}

APILock::~APILock() {
    REQUIRE(inAPIThread_);
    inAPIThread_ = false;
}

}
