#pragma once

// Helpers shared by the widget tests: the global object that text layouts
// need, draining the UI thread's queue, a window stand-in and pixel access.

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cef_task.hpp"
#include "config.hpp"
#include "globals.hpp"
#include "image_slice.hpp"
#include "timeout.hpp"
#include "ui_thread_fixture.hpp"
#include "widget.hpp"

// Runs with the global object in place (made from the given configuration) and
// restores the previous one afterwards.
class WidgetTest : public UIThreadTest {
protected:
    explicit WidgetTest(Config config = Config())
        : previous_(globals)
    {
        globals = std::make_shared<Globals>(std::make_shared<const Config>(std::move(config)));
    }

    // Reports still queued run here, so that none reaches a later test.
    ~WidgetTest() override {
        drainTasks();
        globals = previous_;
    }

    // Runs every task posted so far, and what they post in turn, a few hops deep.
    void drainTasks() {
        postTask([]() { postTask([]() { postTask([]() { CefQuitMessageLoop(); }); }); });
        runMessageLoop();
    }

private:
    std::shared_ptr<Globals> previous_;
};

// Stands in for the window above a widget tree and records what reaches it.
struct RecordingParent : WidgetParent {
    void onWidgetViewDirty() override { log.push_back("dirty"); }
    void onWidgetCursorChanged() override { log.push_back("cursor"); }
    void onWidgetTakesFocus(Widget*) override { log.push_back("takesFocus"); }
    void onGlobalHotkeyPressed(GlobalHotkey key) override { log.push_back("hotkey " + std::to_string((int)key)); }

    std::vector<std::string> log;
};

inline std::tuple<int, int, int> pixelRGB(const ImageSlice& image, int x, int y) {
    const uint8_t* pixel = image.data() + 4 * (x + image.pitch() * y);
    return {pixel[2], pixel[1], pixel[0]};
}

inline std::tuple<int, int, int> grey(int value) {
    return {value, value, value};
}

// The image as rows of letters: each pixel's colour looked up in the legend;
// '?' for a colour the legend lacks.
inline std::vector<std::string> pictureOf(const ImageSlice& image, const std::map<char, ImageSlice::Color>& legend) {
    std::vector<std::string> rows;
    for(int y = 0; y < image.height(); ++y) {
        std::string row;
        for(int x = 0; x < image.width(); ++x) {
            char letter = '?';
            for(const auto& [key, colour] : legend) {
                if(colour == pixelRGB(image, x, y)) {
                    letter = key;
                    break;
                }
            }
            row += letter;
        }
        rows.push_back(row);
    }
    return rows;
}

// The image as a binary PPM: "P6", width, height, 255, then red, green, blue of each pixel.
inline std::string ppmBytes(const ImageSlice& image) {
    std::string bytes = "P6\n" + std::to_string(image.width()) + " " + std::to_string(image.height()) + "\n255\n";
    for(int y = 0; y < image.height(); ++y) {
        for(int x = 0; x < image.width(); ++x) {
            auto [r, g, b] = pixelRGB(image, x, y);
            bytes += {(char)r, (char)g, (char)b};
        }
    }
    return bytes;
}
