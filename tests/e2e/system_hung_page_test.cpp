// A page that has stopped responding, reloaded by its user: its renderer is
// ended after the hung time, and its window shows the error or the page anew.

#include "system_hung_pages.hpp"

namespace e2e {

TEST_P(HungPageReloaded, ShowsTheErrorOrThePageAnewAndHoldsTheOtherWindowNoLongerThanTheHungTime) {
    hangThen(UserAction::Reload);
}

INSTANTIATE_TEST_SUITE_P(HungPages, HungPageReloaded, testing::ValuesIn(HungPages), hungPageName);

}
