// The navigation the host started last, and what ends it: a reply to an
// earlier navigation's command leaves a later one owed, and a stop of the
// main frame's loading ends only a navigation that Chromium has begun.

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

}
}
