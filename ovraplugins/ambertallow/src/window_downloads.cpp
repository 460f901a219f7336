/*
 * Offers a file to the client through a queued iframe page and serves it by index until its
 * lifetime ends.
 */
#include "window.hpp"

#include "download.hpp"
#include "task_queue.hpp"
#include "window_answers.hpp"

namespace ambertallow {

void Window::sendDownload_(const std::shared_ptr<HTTPRequest>& request, uint64_t downloadIdx) {
    auto it = downloads_.find(downloadIdx);
    if(it == downloads_.end()) {
        sendText(*request, 400, "ERROR: Outdated download index");
        return;
    }
    std::shared_ptr<FileDownload> file = it->second.file;
    file->serve(request);
}

void Window::putFileDownload(std::shared_ptr<FileDownload> file) {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    std::shared_ptr<Window> self = shared_from_this();
    // The index is assigned and the lifetime started when the client fetches the iframe, not when
    // the file is put, so waiting in the queue costs no download time.
    postIframeAction_(
        [self, file](std::shared_ptr<HTTPRequest> request) {
            uint64_t downloadIdx = ++self->nextDownloadIdx_;
            std::shared_ptr<DelayedTaskTag> tag = postDelayedTask(self->timings_.downloadLifetime, [self, downloadIdx]() {
                self->downloads_.erase(downloadIdx);
            });
            // The entry keeps the tag of its own expiry task beside the file.
            REQUIRE(self->downloads_.insert({downloadIdx, {file, tag}}).second);
            sendPage(
                *request,
                writeDownloadHTML,
                DownloadHTMLArgs{self->programName_, self->pathPrefix_, downloadIdx, file->name()}
            );
        },
        []() { return true; }
    );
}

}
