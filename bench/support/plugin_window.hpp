#pragma once

// A window of the plug-in's, opened from its first page, and its images on
// one keep-alive connection.

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>

#include "http_connection.hpp"

namespace bench {

class PluginWindow {
public:
    explicit PluginWindow(uint16_t port) : connection_(port) {
        std::string body;
        connection_.get("/", body);
        std::smatch match;
        if(!std::regex_search(body, match, std::regex("/[0-9]+/[0-9A-Za-z]{32}"))) {
            throw std::runtime_error("no window path in the plug-in's first page");
        }
        prefix_ = match[0].str();
        connection_.get(prefix_ + "/", body);
    }

    // An image request at the view's size (immediate: answer now, else when
    // the image changes) carrying the events from eventIdx on; the status,
    // with the image in body.
    int image(int immediate, int width, int height, uint64_t eventIdx, const std::string& events, std::string& body) {
        std::string path = prefix_ + "/image/" + std::to_string(pageLoads_) + "/" + std::to_string(++imageIdx_) + "/" + std::to_string(immediate) + "/" +
                           std::to_string(width) + "/" + std::to_string(height) + "/" + std::to_string(eventIdx) + "/" + events;
        return connection_.get(path, body);
    }

    // Closes the window, as its page does when the user leaves it; the status.
    int close() {
        std::string body;
        return connection_.get(prefix_ + "/close/1", body);
    }

    // Loads the window's page again, as the old browser does after a goto
    // (its redirect) and on its reload button (then the window reloads);
    // images and events count afresh. The status.
    int loadPage() {
        std::string body;
        int status = connection_.get(prefix_ + "/", body);
        ++pageLoads_;
        imageIdx_ = 0;
        return status;
    }

    // Asks for the window's step back in the user's history, which the old
    // browser's Back reaches under navigation forwarding (the window goes
    // back); the window's page is to be loaded again after it. The status.
    int previousEntry() {
        std::string body;
        return connection_.get(prefix_ + "/prev/", body);
    }

    // Has the window load the address, as typed into the plug-in's page; the status.
    int navigate(const std::string& url) {
        std::string body;
        return connection_.get(prefix_ + "/goto/" + url, body);
    }

private:
    Connection connection_;
    std::string prefix_;
    // The window's page has been loaded this many times; its images say which load they are of.
    int pageLoads_ = 1;
    uint64_t imageIdx_ = 0;
};

}
