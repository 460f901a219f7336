/*
 * Fetches one window's images over a single HTTP session. The constructor finds the window's path
 * prefix in the start page, and every later request builds on it. Two counters number the images
 * and the mouse events across requests, so calls on one object depend on those before them.
 */
#include "system_window_images.hpp"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace e2e {

WindowImages::WindowImages(int port) : session_("127.0.0.1", (Poco::UInt16)port) {
    session_.setTimeout(Poco::Timespan(120, 0));
    session_.setKeepAlive(true);
    std::smatch match;
    std::string startPage = get("/");
    if(!std::regex_search(startPage, match, std::regex("/[0-9]+/[0-9A-Za-z]{32}"))) {
        throw std::runtime_error("no window address in the plug-in's start page: " + startPage);
    }
    // The whole match is kept, both path segments with the leading slash and no trailing one.
    prefix_ = match[0].str();
    get(prefix_ + "/");
}

std::string WindowImages::file(bool immediate, int width, int height) {
    // The image number is raised before use, so the first request carries 1.
    return get(prefix_ + "/image/1/" + std::to_string(++imageIdx_) + "/" + (immediate ? "1" : "0") + "/" + std::to_string(width) +
               "/" + std::to_string(height) + "/" + std::to_string(eventIdx_) + "/");
}

std::string WindowImages::fileAfterClick(int width, int height, int x, int y) {
    std::string at = std::to_string(x) + "_" + std::to_string(y) + "_0/";
    std::string file = get(prefix_ + "/image/1/" + std::to_string(++imageIdx_) + "/1/" + std::to_string(width) + "/" + std::to_string(height) +
                           "/" + std::to_string(eventIdx_) + "/MDN_" + at + "MUP_" + at);
    // The path held two events, press and release: after a first click sent with 0, the next
    // request carries 2. A throwing get leaves this count unchanged.
    eventIdx_ += 2;
    return file;
}

void WindowImages::navigate(const std::string& url) {
    get(prefix_ + "/goto/" + url);
}

std::string WindowImages::get(const std::string& path) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    session_.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session_.receiveResponse(response);
    std::string text;
    // The body is read to its end even for an error status, because the kept-alive connection must
    // be drained before its next request.
    Poco::StreamCopier::copyToString(body, text);
    if(response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        throw std::runtime_error("GET " + path + ": status " + std::to_string(response.getStatus()));
    }
    return text;
}

int changesWithin(WindowImages& images, std::chrono::seconds time, int width, int height) {
    auto end = std::chrono::steady_clock::now() + time;
    std::string last = images.file(true, width, height);
    int changes = 0;
    while(std::chrono::steady_clock::now() < end) {
        std::string next = images.file(false, width, height);
        // Whole files are compared with their predecessor only, so A, B, B, A counts as 2.
        changes += next != last;
        last = std::move(next);
    }
    return changes;
}

ambertallow::test::RGBImage decoded(const std::string& jpeg) {
    return ambertallow::test::decodeJPEG((const uint8_t*)jpeg.data(), jpeg.size());
}

bool sameArea(const ambertallow::test::RGBImage& one, const ambertallow::test::RGBImage& other, int x, int y) {
    if(one.width != other.width || one.height != other.height) {
        return false;
    }
    // The square is clipped at the image's edges: for x = 2 the columns run from 0 to 6.
    for(int row = std::max(y - 4, 0); row <= y + 4 && row < (int)one.height; ++row) {
        for(int column = std::max(x - 4, 0); column <= x + 4 && column < (int)one.width; ++column) {
            // Three bytes per pixel, row by row: at width 800, row 1 and column 2 start at 2406.
            size_t at = 3 * ((size_t)row * one.width + (size_t)column);
            if(!std::equal(&one.pixels[at], &one.pixels[at] + 3, &other.pixels[at])) {
                return false;
            }
        }
    }
    return true;
}

}
