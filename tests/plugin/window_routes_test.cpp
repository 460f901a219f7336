/*
 * Tests the two parsers that take a request path apart: one reads the window handle at its front,
 * the other turns the method and the remaining path into a typed route with its numbers. Routes
 * are flattened to a line of text, so that plain tables can state what is expected. The rows probe
 * number limits, signs, missing and doubled slashes, and inputs of a megabyte. The last test runs
 * both parsers on a thread with a small stack.
 */
#include "window_routes.hpp"

#include <gtest/gtest.h>

#include <Poco/Thread.h>

#include <string>

namespace ambertallow {
namespace {

// The route as one line: its name and its values, or "none".
struct RouteText {
    // There is an overload for each route type. std::visit needs one for whatever the variant can
    // hold, so a new route type without an overload here does not compile.
    std::string operator()(const route::MainPage&) const { return "main"; }
    // The values follow their order in the path: /image/1/2/1/800/600/3/ gives "image 1 2 1 800
    // 600 3 []", where the third number is the immediate flag and the last is the index of the
    // first event. The brackets make an empty event list visible.
    std::string operator()(const route::Image& image) const {
        return "image " + std::to_string(image.mainIdx) + " " + std::to_string(image.imgIdx) + " " +
               std::to_string(image.immediate) + " " + std::to_string(image.width) + " " +
               std::to_string(image.height) + " " + std::to_string(image.startEventIdx) + " [" + image.events + "]";
    }
    std::string operator()(const route::Iframe& iframe) const { return "iframe " + std::to_string(iframe.mainIdx); }
    std::string operator()(const route::Download& download) const {
        return "download " + std::to_string(download.downloadIdx);
    }
    std::string operator()(const route::UploadForm&) const { return "upload form"; }
    std::string operator()(const route::UploadPost&) const { return "upload post"; }
    std::string operator()(const route::Close& close) const { return "close " + std::to_string(close.mainIdx); }
    std::string operator()(const route::Prev&) const { return "prev"; }
    std::string operator()(const route::Next&) const { return "next"; }
    // The brackets show an empty address as "goto []", which a bare name would hide.
    std::string operator()(const route::Goto& target) const { return "goto [" + target.uri + "]"; }
};

// Gives "none" when the parser refuses the path, so refusals fit in the same table as routes.
std::string routeText(std::string_view method, std::string_view rest) {
    std::optional<WindowRoute> route = parseWindowRoute(method, rest);
    return route ? std::visit(RouteText(), *route) : "none";
}

const std::string MegabyteOfSlashes(1 << 20, '/');
// Far too long for a 64-bit number, so a field that is converted must be refused, while one that
// is only checked for digits may pass.
const std::string MegabyteOfDigits(1 << 20, '7');

std::string megabyteOfEvents() {
    std::string events;
    // Adds whole events of 12 characters, so the text ends with a complete one: 87382 events make
    // 1048584 characters, slightly over a megabyte.
    while(events.size() < (1 << 20)) {
        events += "MMO_100_200/";
    }
    return events;
}

struct RouteCase {
    std::string method;
    std::string rest;
    std::string route;
};

// Indices go up to 18446744073709551615, width and height up to 2147483647; one more gives no
// route rather than a wrapped number. Leading zeros are fine in an index, so 0001 is read as 1,
// but the immediate flag must be exactly 0 or 1, and "01" is refused. Methods and names are
// compared with case, and a missing or doubled slash at the end of a fixed path is an error.
TEST(WindowRoutes, PathsReachTheirRoutesByTheTable) {
    const std::string events = megabyteOfEvents();
    // Some fields are looser than others. The second iframe number must consist of digits but is
    // never converted, so a megabyte of them passes. A download name may be empty or contain
    // slashes, but neither a carriage return nor a line feed, while a goto address keeps its line
    // feed. Events need a closing slash each: MMO_1_2 without one, or with two, gives no route.
    const RouteCase cases[] = {
        {"GET", "/", "main"},
        {"GET", "", "none"},
        {"GET", "//", "none"},
        {"GET", MegabyteOfSlashes, "none"},
        {"POST", "/", "none"},
        {"HEAD", "/", "none"},
        {"get", "/", "none"},
        {"GET", "/image/1/2/1/800/600/3/", "image 1 2 1 800 600 3 []"},
        {"GET", "/image/1/2/0/800/600/3/MMO_1_2/KDN_-5/FOUT/", "image 1 2 0 800 600 3 [MMO_1_2/KDN_-5/FOUT/]"},
        {"GET", "/image/1/1/1/800/600/0/" + events, "image 1 1 1 800 600 0 [" + events + "]"},
        {"GET", "/image/0001/1/1/0/0/0/", "image 1 1 1 0 0 0 []"},
        {"GET", "/image/18446744073709551615/1/1/2147483647/1/18446744073709551615/",
         "image 18446744073709551615 1 1 2147483647 1 18446744073709551615 []"},
        {"GET", "/image/18446744073709551616/1/1/1/1/0/", "none"},
        {"GET", "/image/1/18446744073709551616/1/1/1/0/", "none"},
        {"GET", "/image/1/1/1/2147483648/1/0/", "none"},
        {"GET", "/image/1/1/1/1/2147483648/0/", "none"},
        {"GET", "/image/1/1/1/1/1/18446744073709551616/", "none"},
        {"GET", "/image/1/1/1/1/1/" + MegabyteOfDigits + "/", "none"},
        {"GET", "/image/1/1/2/1/1/0/", "none"},
        {"GET", "/image/1/1/01/1/1/0/", "none"},
        {"GET", "/image/1/1//1/1/0/", "none"},
        {"GET", "/image/-1/1/1/1/1/0/", "none"},
        {"GET", "/image/+1/1/1/1/1/0/", "none"},
        {"GET", "/image/ 1/1/1/1/1/0/", "none"},
        {"GET", "/image/1a/1/1/1/1/0/", "none"},
        {"GET", "/image/\xEF\xBC\x91/1/1/1/1/0/", "none"},
        {"GET", "/image/1/1/1/1/1/0", "none"},
        {"GET", "/image/1/1/1/1/1/", "none"},
        {"GET", "/image/1/1/1/1/", "none"},
        {"GET", "/image/", "none"},
        {"GET", "/image/1/1/1/1/1/0//", "none"},
        {"GET", "/image/1/1/1/1/1/0/MMO_1_2", "none"},
        {"GET", "/image/1/1/1/1/1/0/MMO_1_2//", "none"},
        {"GET", "/image/1/1/1/1/1/0/mmo_1_2/", "none"},
        {"GET", "/image/1/1/1/1/1/0/MMO 1/", "none"},
        {"GET", "/image/1/1/1/1/1/0/" + MegabyteOfSlashes, "none"},
        {"GET", "/image" + MegabyteOfSlashes, "none"},
        {"POST", "/image/1/2/1/800/600/3/", "none"},
        {"GET", "/iframe/1/2/", "iframe 1"},
        {"GET", "/iframe/007/2/", "iframe 7"},
        {"GET", "/iframe/1/" + MegabyteOfDigits + "/", "iframe 1"},
        {"GET", "/iframe/18446744073709551616/2/", "none"},
        {"GET", "/iframe/1/", "none"},
        {"GET", "/iframe/1//", "none"},
        {"GET", "/iframe/1/2", "none"},
        {"GET", "/iframe/1/2/3/", "none"},
        {"GET", "/iframe/1/x/", "none"},
        {"GET", "/download/3/report.pdf", "download 3"},
        {"GET", "/download/3/", "download 3"},
        {"GET", "/download/3/a/b?c", "download 3"},
        {"GET", "/download/3" + MegabyteOfSlashes, "download 3"},
        {"GET", "/download/3/a\rb", "none"},
        {"GET", "/download/3/a\nb", "none"},
        {"GET", "/download/3", "none"},
        {"GET", "/download//x", "none"},
        {"GET", "/download/18446744073709551616/x", "none"},
        {"GET", "/download/x3/x", "none"},
        {"GET", "/upload/", "upload form"},
        {"POST", "/upload/", "upload post"},
        {"PUT", "/upload/", "none"},
        {"GET", "/upload", "none"},
        {"GET", "/upload//", "none"},
        {"GET", "/close/4/", "close 4"},
        {"GET", "/close/4", "none"},
        {"GET", "/close/4/x", "none"},
        {"GET", "/close//", "none"},
        {"GET", "/close/18446744073709551616/", "none"},
        {"GET", "/prev/", "prev"},
        {"GET", "/Prev/", "none"},
        {"GET", "/next/", "next"},
        {"POST", "/next/", "none"},
        {"GET", "/next", "none"},
        {"GET", "/goto/http://a.test/?q=1", "goto [http://a.test/?q=1]"},
        {"GET", "/goto/", "goto []"},
        {"GET", "/goto/a\nb", "goto [a\nb]"},
        {"GET", "/goto", "none"},
        {"POST", "/goto/x", "none"},
    };
    for(const RouteCase& c : cases) {
        // Prints only the first 80 characters, so that a failing megabyte row stays readable.
        EXPECT_EQ(routeText(c.method, c.rest), c.route) << c.method << " " << c.rest.substr(0, 80);
    }
}

TEST(WindowRoutes, PathsNameTheirWindowByTheTable) {
    // A handle needs a slash on both sides, so "/5" and "5/" name no window, while almost anything
    // may follow the second slash, except a carriage return or line feed. The parser does not ask
    // whether the window exists: "/0/" gives handle 0, which is a different result from no handle
    // at all.
    const std::pair<std::string, std::optional<uint64_t>> cases[] = {
        {"/5/", 5},
        {"/5/abc/image/1/", 5},
        {"/0/", 0},
        {"/007/x", 7},
        {"/18446744073709551615/", UINT64_MAX},
        {"/5" + MegabyteOfSlashes, 5},
        {"/5/" + std::string(1 << 20, 'x'), 5},
        {"/18446744073709551616/", std::nullopt},
        {"/" + MegabyteOfDigits + "/", std::nullopt},
        {MegabyteOfSlashes, std::nullopt},
        {"/5", std::nullopt},
        {"5/", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {"/x/", std::nullopt},
        {"/5x/", std::nullopt},
        {"/-5/", std::nullopt},
        {"/+5/", std::nullopt},
        {"/5/a\rb", std::nullopt},
        {"/5/a\nb", std::nullopt},
    };
    for(const auto& [path, handle] : cases) {
        EXPECT_EQ(parseWindowHandlePath(path), handle) << path.substr(0, 80);
    }
}

// A long request path must not cost stack: the longest one the server lets
// through, parsed on a small stack.
TEST(WindowRoutes, LongPathsParseOnASmallStack) {
    std::string events;
    // Goes just past 16384 characters: 1366 events of 12 characters make 16392.
    while(events.size() < 16384) {
        events += "MMO_100_200/";
    }
    std::string imagePath = "/image/1/1/1/800/600/0/" + events;
    std::string handlePath = "/5/" + std::string(16384, 'x');
    // The thread only sets these flags; they are checked after it has ended, so failures are
    // reported from the test's own thread.
    bool imageMatched = false;
    bool handleMatched = false;
    Poco::Thread thread;
    // 128 KB is 8 bytes for each of the 16384 characters. A parser that called itself once per
    // character would need more than that and overflow the stack.
    thread.setStackSize(128 * 1024);
    thread.startFunc([&]() {
        std::optional<WindowRoute> route = parseWindowRoute("GET", imagePath);
        // No route, or a route of another type, gives a null pointer, so the test fails on its
        // flag and does not crash in the thread.
        const route::Image* image = route ? std::get_if<route::Image>(&*route) : nullptr;
        // Equal sizes show that the events were taken whole and not cut short.
        imageMatched = image && image->events.size() == events.size();
        handleMatched = parseWindowHandlePath(handlePath) == 5u;
    });
    // The thread uses local variables by reference, so it must end before they are read here or go
    // out of scope.
    thread.join();
    EXPECT_TRUE(imageMatched);
    EXPECT_TRUE(handleMatched);
}

}
}
