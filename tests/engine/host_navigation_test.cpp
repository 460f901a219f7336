// The navigations the host asks, and what ends them: a reply to an earlier
// navigation's command leaves a later one owed, a stop of the main frame's
// loading ends only a navigation that Chromium has begun, and a navigation
// that Chromium refuses leaves owed what was owed before it.

#include <gtest/gtest.h>

#include <memory>

#include "browsers/host_navigation.hpp"

namespace enginetest {
namespace {

// A debt that counts while it is held.
engine::RendererWatch::Debt debt(const std::shared_ptr<int>& owed) {
    ++*owed;
    return engine::RendererWatch::Debt(new char(0), [owed](char* token) {
        delete token;
        --*owed;
    });
}

TEST(EngineHostNavigation, TheReplyToAnOlderNavigationLeavesTheNewerOneOwed) {
    auto owed = std::make_shared<int>(0);
    engine::HostNavigation navigation;
    int older = navigation.begin(debt(owed));
    int newer = navigation.begin(debt(owed));
    EXPECT_EQ(*owed, 1) << "the navigation replaced is still owed";
    navigation.endedByReply(older);
    EXPECT_TRUE(navigation.isOwed());
    EXPECT_EQ(*owed, 1);
    navigation.endedByReply(newer);
    EXPECT_FALSE(navigation.isOwed());
    EXPECT_EQ(*owed, 0);
}

TEST(EngineHostNavigation, OnlyAStopOfLoadingAfterTheNavigationBeganEndsIt) {
    auto owed = std::make_shared<int>(0);
    engine::HostNavigation navigation;
    navigation.begin(debt(owed));
    navigation.mainFrameStoppedLoading();
    EXPECT_EQ(*owed, 1) << "a stop on its way before the navigation began ended it";
    navigation.mainFrameStartedNavigating();
    navigation.mainFrameStoppedLoading();
    EXPECT_EQ(*owed, 0);

    navigation.mainFrameStartedNavigating();
    navigation.begin(debt(owed));
    navigation.mainFrameStoppedLoading();
    EXPECT_EQ(*owed, 1) << "the start of the navigation before counted for the next";
    navigation.end();
    EXPECT_EQ(*owed, 0);
}

// A second Reload of a page whose first one waits on its looping renderer
// is refused at once (measured): the first stays owed, with the debt it
// began, until a navigation that Chromium takes on replaces it and ends.
TEST(EngineHostNavigation, ARefusedNavigationLeavesOwedWhatWasOwedBeforeIt) {
    auto firstOwed = std::make_shared<int>(0);
    auto laterOwed = std::make_shared<int>(0);
    engine::HostNavigation navigation;
    int reload = navigation.begin(debt(firstOwed));
    navigation.mainFrameStartedNavigating();
    navigation.takenOnByReply(reload);
    int secondReload = navigation.begin(debt(laterOwed));
    navigation.endedByReply(secondReload);
    EXPECT_TRUE(navigation.isOwed()) << "the refusal ended the reload before it";
    EXPECT_EQ(*firstOwed, 1) << "the first reload's debt was dropped";

    int typed = navigation.begin(debt(laterOwed));
    navigation.mainFrameStartedNavigating();
    navigation.endedByReply(reload);
    EXPECT_EQ(*firstOwed, 1) << "not owed without a break from the first reload";
    EXPECT_EQ(*laterOwed, 0);
    navigation.mainFrameStoppedLoading();
    EXPECT_FALSE(navigation.isOwed());
    EXPECT_EQ(*firstOwed, 0);
    navigation.endedByReply(typed);
    EXPECT_FALSE(navigation.isOwed());
}

// A navigation asked while another loads is owed beside it: the stop of the
// first one's loading, before Chromium began the second, leaves the second owed.
TEST(EngineHostNavigation, ANavigationAskedButNotBegunOutlivesTheStopOfTheOneBefore) {
    auto owed = std::make_shared<int>(0);
    engine::HostNavigation navigation;
    navigation.begin(debt(owed));
    navigation.mainFrameStartedNavigating();
    navigation.begin(debt(owed));
    navigation.mainFrameStoppedLoading();
    EXPECT_TRUE(navigation.isOwed());
    navigation.mainFrameStartedNavigating();
    navigation.mainFrameStoppedLoading();
    EXPECT_FALSE(navigation.isOwed());
    EXPECT_EQ(*owed, 0);
}

}
}
