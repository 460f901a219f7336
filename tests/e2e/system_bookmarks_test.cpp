// Bookmarks as the user keeps them: added with the control bar's toggle,
// listed and removed on the bookmarks page, and safe from other sites' forms.

#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

const Colour SiteGreen = {0, 200, 0};
const Colour ForgedYellow = {230, 230, 0};

const char* const BookmarksAddress = "wandelcroft://bookmarks/";

// The bookmark toggle in the control bar of an 800 pixel wide window.
const int BookmarkToggleX = 620;
const int BookmarkToggleY = 12;
// The first bookmark's checkbox and the remove button on the bookmarks page.
const int CheckboxX = 18;
const int CheckboxY = 88;
const int RemoveButtonX = 40;
const int RemoveButtonY = 126;

const char* const SitePage =
    "<!DOCTYPE html><html><head><title>Kept site</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";

// The address under which the engine serves the bookmarks page to Chromium;
// a site that posts to the scheme's own address is refused by Chromium itself.
const char* const ServedBookmarksAddress = "http://bookmarks.wandelcroft.invalid/";

// A site's form that asks the bookmarks page to remove a bookmark.
std::string forgedRemovalPage(uint64_t id) {
    return "<!DOCTYPE html><html><head><title>Forged</title></head><body style=\"margin: 0; background: #e6e600\">"
           "<form method=\"POST\" action=\"" + std::string(ServedBookmarksAddress) + "\">"
           "<input type=\"hidden\" name=\"bookmark" + std::to_string(id) + "\" value=\"on\"></form>"
           "<script>document.forms[0].submit();</script></body></html>";
}

// Whether the page shows a link (blue or visited purple) below the control bar.
bool showsLink(const RGBImage& shot, int barHeight) {
    for(size_t y = (size_t)barHeight; y < shot.height; ++y) {
        for(size_t x = 0; x < shot.width; ++x) {
            const uint8_t* pixel = &shot.pixels[3 * (y * shot.width + x)];
            if(pixel[2] > 120 && pixel[1] < 60 && pixel[0] < 150) {
                return true;
            }
        }
    }
    return false;
}

class Bookmarking : public SystemTest {
protected:
    Bookmarking() { site_.setPage("/", SitePage); }

    // The id of the first bookmark in the host's bookmark file.
    std::optional<uint64_t> firstBookmarkId() {
        std::filesystem::path config = host_->tempDir().parent_path() / "config";
        for(const auto& entry : std::filesystem::recursive_directory_iterator(config)) {
            if(entry.path().filename() != "bookmarks") {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Magic, version, record tag, id.
            if(bytes.size() >= 32 + 8 && bytes.find(site_.url("/")) != std::string::npos) {
                uint64_t id = 0;
                for(int i = 7; i >= 0; --i) {
                    id = (id << 8) | (uint8_t)bytes[24 + i];
                }
                return id;
            }
        }
        return std::nullopt;
    }

    bool bookmarksPageShowsLink(int barHeight) {
        return waitFor([&]() { return showsLink(page_.screenshot(), barHeight); });
    }

    Chromium chromium_;
    BrowserPage page_{chromium_};
};

TEST_F(Bookmarking, ABookmarkAddedFromTheControlBarIsListedAndRemovedOnlyByTheBookmarksPage) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    page_.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    int barHeight = waitForPageColour(page_, 100, 50, SiteGreen, SiteGreen);

    page_.click(BookmarkToggleX, BookmarkToggleY);
    std::optional<uint64_t> id;
    ASSERT_TRUE(waitFor([&]() { return (id = firstBookmarkId()).has_value(); })) << host_->output();

    enterAddress(page_, BookmarksAddress);
    EXPECT_TRUE(bookmarksPageShowsLink(barHeight)) << "the bookmark is not listed";

    // Another site's form aimed at the bookmarks page removes nothing.
    site_.setPage("/forged", forgedRemovalPage(*id));
    enterAddress(page_, site_.url("/forged"));
    ASSERT_TRUE(waitFor([&]() { return site_.received("GET /forged"); })) << host_->output();
    // Typed before the window shows the page, the next address would give
    // way to the page's own when it arrives.
    waitForPageColour(page_, 100, 50, ForgedYellow, ForgedYellow);
    EXPECT_EQ(firstBookmarkId(), id);

    enterAddress(page_, BookmarksAddress);
    ASSERT_TRUE(bookmarksPageShowsLink(barHeight)) << "the forged form removed the bookmark";

    page_.click(CheckboxX, barHeight + CheckboxY);
    page_.click(RemoveButtonX, barHeight + RemoveButtonY);
    EXPECT_TRUE(waitFor([&]() { return !firstBookmarkId(); })) << host_->output();
    EXPECT_TRUE(waitFor([&]() { return !showsLink(page_.screenshot(), barHeight); })) << "the removed bookmark is still listed";
}

}
}
