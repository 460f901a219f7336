/*
 * Every method works on the shared Line, so even const calls change what all copies see: open sets
 * the callbacks, close clears them for good, and send picks its path by whether one is set.
 */
#include "chromium/page_channel.hpp"

#include <utility>

#include "cef_task.hpp"

namespace engine {

PageChannel::PageChannel() : line_(std::make_shared<Line>()) {}

void PageChannel::ownedBy(std::weak_ptr<void> owner) const {
    line_->owner = std::move(owner);
}

void PageChannel::open(Send send, Forget forget) const {
    if(!line_->closed) {
        line_->send = std::move(send);
        line_->forget = std::move(forget);
    }
}

void PageChannel::close() const {
    line_->closed = true;
    line_->send = nullptr;
    line_->forget = nullptr;
}

void PageChannel::forget(const std::string& method) const {
    if(line_->forget) {
        line_->forget(method);
    }
}

bool PageChannel::isOpen() const {
    return line_->send != nullptr;
}

void PageChannel::send(const std::string& method, Json params, DevToolsClient::Reply onReply, size_t longestString) const {
    if(onReply) {
        // The captured owner is never read, only held until this callable is destroyed; an expired
        // or unset owner locks to null and the reply still runs.
        onReply = [owner = line_->owner.lock(), onReply = std::move(onReply)](const Json& result, const std::string& error) {
            onReply(result, error);
        };
    }
    if(!isOpen()) {
        // Posted, not called here, so a caller's reply never runs before its send returns.
        if(onReply) {
            CefPostTask(TID_UI, [onReply = std::move(onReply), method]() { onReply(Json::object(), method + ": the page is not open"); });
        }
        return;
    }
    line_->send(method, std::move(params), std::move(onReply), longestString);
}

}
