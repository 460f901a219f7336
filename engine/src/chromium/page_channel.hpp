#pragma once

// The commands of one page: each part of a page (its browser's own commands,
// find, history, cursor, clipboard, requests, downloads, frames) sends
// through the channel of the page it was made for, never through whichever
// page its browser shows when a reply comes. The channel opens when the
// page's session exists and closes for good when the page is replaced or its
// browser closes: a command sent then is not sent, and its reply comes with
// an error, later on the UI thread. Until its reply has run, a command keeps
// the page's owner (what the page's parts live in) alive, so that a reply
// never finds its part gone. Copies share one channel. UI thread only.

#include <functional>
#include <memory>
#include <string>

#include "chromium/devtools_client.hpp"

namespace engine {

class PageChannel {
public:
    // Sends a command in the page's session, its reply read with the strings
    // longer than longestString emptied.
    using Send = std::function<void(const std::string& method, Json params, DevToolsClient::Reply onReply, size_t longestString)>;
    // Forgets the commands of a method sent in the page's session.
    using Forget = std::function<void(const std::string& method)>;

    // A channel not open yet.
    PageChannel();

    // What the page's parts live in, kept while a reply is due.
    void ownedBy(std::weak_ptr<void> owner) const;
    // Commands go through send from now on, unless the channel was closed.
    void open(Send send, Forget forget = nullptr) const;
    // No command goes out any more.
    void close() const;
    bool isOpen() const;

    void send(const std::string& method, Json params = Json::object(), DevToolsClient::Reply onReply = nullptr,
              size_t longestString = DevToolsClient::AllStrings) const;
    // The commands of the method sent so far will never be answered (the
    // renderer they went to has gone): their replies never run.
    void forget(const std::string& method) const;

private:
    struct Line {
        Send send;
        Forget forget;
        std::weak_ptr<void> owner;
        bool closed = false;
    };
    std::shared_ptr<Line> line_;
};

}
