/*
 * Compares the control bar's icons with stored pictures and checks some of their pixels directly.
 * A table pairs each icon with a name and a size; the name selects the picture file, and the table
 * also drives the check of the fourth bytes. The remaining tests compare related icons with each
 * other: grey against coloured, and the two marked padlocks against the plain one.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bookmarks_test_support.hpp"
#include "control_bar_icons.hpp"
#include "widget_test_support.hpp"

namespace {

// Each icon against a picture of it that was drawn up apart from the program,
// checked pixel by pixel once and kept next to this file. With
// WANDELCROFT_WRITE_REFERENCE_IMAGES set, a missing picture is written instead.
const std::filesystem::path IconFolder = std::filesystem::path(__FILE__).parent_path() / "control_bar_reference" / "icons";

// Holds a pointer to the icon, not a copy. The table is filled during static initialisation, and
// taking an address then does not depend on whether the icon has already been built.
struct IconCase {
    std::string name;
    const ImageSlice* icon;
    int size;
};

const std::vector<IconCase> iconCases = {
    {"back_coloured", &backIcon.coloured, 19},           {"back_grey", &backIcon.grey, 19},
    {"forward_coloured", &forwardIcon.coloured, 19},     {"forward_grey", &forwardIcon.grey, 19},
    {"refresh_coloured", &refreshIcon.coloured, 19},     {"refresh_grey", &refreshIcon.grey, 19},
    {"home_coloured", &homeIcon.coloured, 19},           {"home_grey", &homeIcon.grey, 19},
    {"go_coloured", &goIcon.coloured, 19},               {"go_grey", &goIcon.grey, 19},
    {"bookmark_off_coloured", &bookmarkOffIcon.coloured, 19}, {"bookmark_off_grey", &bookmarkOffIcon.grey, 19},
    {"bookmark_on_coloured", &bookmarkOnIcon.coloured, 19},   {"bookmark_on_grey", &bookmarkOnIcon.grey, 19},
    {"bookmarks_coloured", &bookmarksIcon.coloured, 19}, {"bookmarks_grey", &bookmarksIcon.grey, 19},
    {"find_coloured", &findIcon.coloured, 19},           {"find_grey", &findIcon.grey, 19},
    {"clipboard_coloured", &clipboardIcon.coloured, 19}, {"clipboard_grey", &clipboardIcon.grey, 19},
    {"secure", &secureIcon, 13},                         {"warning", &warningIcon, 13},
    {"insecure", &insecureIcon, 13},
};

TEST(ControlBarIcons, IconsMatchTheirReferencePictures) {
    for(const IconCase& c : iconCases) {
        EXPECT_EQ(c.icon->width(), c.size) << c.name;
        EXPECT_EQ(c.icon->height(), c.size) << c.name;
        std::string drawn = ppmBytes(*c.icon);
        std::filesystem::path file = IconFolder / (c.name + ".ppm");
        // A picture is written only when it is missing, so an existing one is not overwritten even
        // with the variable set. A picture just written passes the comparison below, so it has to
        // be looked at by eye.
        if(!std::filesystem::exists(file) && std::getenv("WANDELCROFT_WRITE_REFERENCE_IMAGES")) {
            std::filesystem::create_directories(IconFolder);
            writeFileBytes(file, drawn);
        }
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_TRUE(readFileBytes(file) == drawn) << c.name << " differs from " << file;
    }
}

TEST(ControlBarIcons, IconPixelsHaveAZeroFourthByte) {
    for(const IconCase& c : iconCases) {
        for(int y = 0; y < c.icon->height(); ++y) {
            for(int x = 0; x < c.icon->width(); ++x) {
                // Pixels take four bytes and rows lie pitch() pixels apart. With a pitch of 19,
                // the fourth byte of pixel (2, 1) is at 4 * (2 + 19) + 3 = 87.
                EXPECT_EQ(c.icon->data()[4 * (x + c.icon->pitch() * y) + 3], 0) << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(ControlBarIcons, SecureIconIsAGreyPadlockOnWhite) {
    EXPECT_EQ(pixelRGB(secureIcon, 5, 0), grey(0));
    EXPECT_EQ(pixelRGB(secureIcon, 0, 0), grey(255));
    EXPECT_EQ(pixelRGB(secureIcon, 5, 8), grey(192));
}

TEST(ControlBarIcons, GreyBackArrowKeepsItsOutline) {
    EXPECT_EQ(pixelRGB(backIcon.grey, 7, 9), grey(247)) << "the arrow's fill";
    EXPECT_EQ(pixelRGB(backIcon.coloured, 7, 9), std::make_tuple(117, 250, 250));
    // Points of the outline, which must have the same colour in both looks, unlike the fill tested
    // above.
    for(auto [x, y] : {std::pair{7, 5}, std::pair{17, 12}, std::pair{8, 8}}) {
        EXPECT_EQ(pixelRGB(backIcon.grey, x, y), pixelRGB(backIcon.coloured, x, y)) << x << "," << y;
    }
}

// The warning triangle and the slash change the padlock only where they lie.
TEST(ControlBarIcons, WarningAndInsecureChangeThePadlockOnlyUnderTheirMarks) {
    // The triangle has to stay out of columns 0 to 3; the columns from 4 on are not compared.
    for(int y = 0; y < 13; ++y) {
        for(int x = 0; x < 4; ++x) {
            EXPECT_EQ(pixelRGB(warningIcon, x, y), pixelRGB(secureIcon, x, y)) << x << "," << y;
        }
    }
    for(int y = 0; y < 13; ++y) {
        for(int x = 0; x < 13; ++x) {
            if(pixelRGB(insecureIcon, x, y) == pixelRGB(secureIcon, x, y)) {
                continue;
            }
            // x + y is constant along a diagonal rising to the right, so the slash is a band of
            // such sums. Pixel (6, 6) with sum 12 may differ from the padlock; (0, 0) with sum 0
            // may not.
            int slash = x + y;
            EXPECT_TRUE(slash >= 9 && slash <= 14) << x << "," << y;
        }
    }
}

}
