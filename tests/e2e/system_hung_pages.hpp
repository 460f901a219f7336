#pragma once

// Pages whose script never yields, each beside another user's window in the
// same Chromium process. Once the page's renderer has owed an answer for the
// hung time it is ended: its window shows the error (or, reloaded, the page
// anew), and the other window is held no longer than that and draws on.

#include "hung_pages.hpp"
#include "system_ended_pages.hpp"

#include <ostream>
#include <string>

namespace e2e {

// The seconds a page's renderer may owe an answer, as the host is started with.
constexpr int PageHungSeconds = 20;

void PrintTo(const HungPage& page, std::ostream* out);

enum class UserAction { Reload, Click };

class HungPageTest : public PageBesideAnotherWindow, public testing::WithParamInterface<HungPage> {
protected:
    HungPageTest();

    // The page hangs, its user does the action, then closes its window.
    void hangThen(UserAction action);
};

// A suite for each action, each in a file of its own (and so a time limit of its own).
class HungPageReloaded : public HungPageTest {};
class HungPageClicked : public HungPageTest {};

std::string hungPageName(const testing::TestParamInfo<HungPage>& info);

}
