// A click that the user makes as soon as a page shows in the window reaches
// that page, whether the page is the window's first or one it was sent to,
// while another window of the same Chromium process animates. "Shows" is a
// colour of the page's own: a window is white until its first page draws,
// and a click then goes to whatever the window held before the page.

#include "system_fixture.hpp"
#include "system_window_images.hpp"

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

const Colour StartGreen = {0, 200, 0};
const Colour PageYellow = {200, 200, 0};
const Colour ClickedBlue = {0, 0, 200};

const char* const StartPage = "<!DOCTYPE html><html><head><title>Start</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";

// Yellow until its first click, which it reports to the site and shows in blue.
const char* const ClickPage = R"HTML(<!DOCTYPE html>
<html><head><title>Click</title></head><body style="margin: 0; background: #c8c800"><script>
addEventListener('click', () => { document.body.style.background = '#0000c8'; new Image().src = '/clicked'; }, {once: true});
</script></body></html>)HTML";

// How the clicked page came into its window.
struct Arrival {
    const char* name;
    // The window's start page, which it shows before it is sent to the
    // clicked page, when that is not itself the start page.
    bool sentFromStartPage;
};

class FirstClick : public SystemTest, public testing::WithParamInterface<Arrival> {
protected:
    FirstClick() {
        site_.setPage("/", GetParam().sentFromStartPage ? StartPage : ClickPage);
        site_.setPage("/click", ClickPage);
        site_.setPage("/animating", AnimatingPage);
    }

    bool showsColour(WindowImages& images, Colour colour) {
        return waitFor([&]() { return shows(decoded(images.file(false, ImageWidth, ImageHeight)), ProbeX, ProbeY, colour); });
    }
};

TEST_P(FirstClick, AClickAsSoonAsThePageShowsReachesIt) {
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                      {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}));
    WindowImages animating(port_);
    WindowImages clicked(port_);
    animating.navigate(site_.url("/animating"));
    if(GetParam().sentFromStartPage) {
        ASSERT_TRUE(showsColour(clicked, StartGreen)) << "the start page never showed; the host said:\n" << host_->output();
        clicked.navigate(site_.url("/click"));
    }
    ASSERT_TRUE(showsColour(clicked, PageYellow)) << "the page never showed; the host said:\n" << host_->output();

    clicked.fileAfterClick(ImageWidth, ImageHeight, ProbeX, ProbeY);
    EXPECT_TRUE(waitFor([&]() { return site_.received("GET /clicked"); })) << "the page never got the click; the host said:\n"
                                                                           << host_->output();
    EXPECT_TRUE(showsColour(clicked, ClickedBlue)) << "the clicked page never showed it; the host said:\n" << host_->output();
}

INSTANTIATE_TEST_SUITE_P(Arrivals, FirstClick, testing::Values(Arrival{"StartPage", false}, Arrival{"SentFromStartPage", true}),
                         [](const testing::TestParamInfo<Arrival>& info) { return std::string(info.param.name); });

}
}
