#pragma once

// The plug-in's images of one new window, fetched as an old browser's page
// fetches them: on one keep-alive connection.

#include <Poco/Net/HTTPClientSession.h>

#include "image_test_support.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace e2e {

// The size the tests ask for the window's images at (the plug-in's image can
// be a pixel larger), and a point in the page area, below the control bar.
constexpr int ImageWidth = 800;
constexpr int ImageHeight = 600;
constexpr int ProbeX = 400;
constexpr int ProbeY = 300;

// A page of a new colour every animation frame: its window's images keep changing.
inline const char* const AnimatingPage = R"HTML(<!DOCTYPE html>
<html><head><title>Animating</title></head><body style="margin: 0"><script>
let hue = 0;
const step = () => { hue = (hue + 7) % 360; document.body.style.background = 'hsl(' + hue + ',80%,50%)'; requestAnimationFrame(step); };
requestAnimationFrame(step);
</script></body></html>)HTML";

class WindowImages {
public:
    // Opens the window that the plug-in's start page offers. Its page area is
    // white until its first page draws, and an address it is sent to meanwhile
    // loads only once that page runs: a test waits for a colour of its page's
    // own before it takes the page as shown.
    explicit WindowImages(int port);

    // The window's next image file at the given size: answered at once when
    // immediate, else once it changes or after the plug-in's wait. A status
    // other than 200 throws.
    std::string file(bool immediate, int width, int height);
    // The same, carrying a press and release of the left button at (x, y).
    std::string fileAfterClick(int width, int height, int x, int y);
    // Has the window load the address, as the plug-in's page does with a typed one.
    void navigate(const std::string& url);

private:
    std::string get(const std::string& path);

    Poco::Net::HTTPClientSession session_;
    std::string prefix_;
    uint64_t imageIdx_ = 0;
    uint64_t eventIdx_ = 0;
};

// Whether two images agree in the 9 by 9 pixels around the point.
bool sameArea(const ambertallow::test::RGBImage& one, const ambertallow::test::RGBImage& other, int x, int y);

// A JPEG image file of the window, decoded.
ambertallow::test::RGBImage decoded(const std::string& jpeg);

// How many of the window's images at the size differ from the one before,
// taken as they change for the time.
int changesWithin(WindowImages& images, std::chrono::seconds time, int width, int height);

}
