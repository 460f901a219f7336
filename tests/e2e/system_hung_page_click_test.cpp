// A page that has stopped responding, clicked by its user: its renderer is
// ended after the hung time, and its window shows the error.

#include "system_hung_pages.hpp"

namespace e2e {

TEST_P(HungPageClicked, ShowsTheErrorAndHoldsTheOtherWindowNoLongerThanTheHungTime) {
    hangThen(UserAction::Click);
}

INSTANTIATE_TEST_SUITE_P(HungPages, HungPageClicked, testing::ValuesIn(HungPages), hungPageName);

}
