#pragma once

// What the system tests share: the real wandelcroft (with the real plug-in
// and engine) on a free loopback port, a test site for its pages, and helpers
// that look at the window's image as the user's browser shows it.

#include "chromium_client.hpp"
#include "host_process.hpp"
#include "test_site.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct Colour {
    int red;
    int green;
    int blue;
};

// Waits until done() holds; a command that fails meanwhile (a page that is
// navigating) counts as not yet.
[[nodiscard]] bool waitFor(const std::function<bool()>& done, int seconds = 120);

bool shows(const ambertallow::test::RGBImage& shot, int x, int y, Colour colour);

// The first row of column x that shows the colour, or -1.
int firstRowShowing(const ambertallow::test::RGBImage& shot, int x, Colour colour);

// Positions in the user's browser are positions in the window's image: the
// plug-in's page shows the image at its top left corner.
class SystemTest : public ::testing::Test {
protected:
    SystemTest();

    // Starts the host with the site's "/" as its start page and the extra
    // options and environment variables, and waits until it listens.
    void startHost(const std::vector<std::string>& extraOptions = {}, const std::vector<std::pair<std::string, std::string>>& environment = {});
    // The same without waiting.
    void launchHost(const std::vector<std::string>& extraOptions = {}, const std::vector<std::pair<std::string, std::string>>& environment = {});

    std::string hostUrl(const std::string& path) const;

    // The user's pages that show the plug-in's pages.
    std::vector<std::string> hostPageTargets(Chromium& chromium) const;

    // Waits until the page in the window's browser area shows the colour at
    // the given place of the page (whose background is given), at most the
    // seconds given; returns the control bar's height.
    int waitForPageColour(BrowserPage& page, int x, int y, Colour colour, Colour background, int seconds = 120);

    TestSite site_;
    int port_;
    std::unique_ptr<HostProcess> host_;
};

}
