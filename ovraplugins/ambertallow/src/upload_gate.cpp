/*
 * Decides from a request's method and target alone whether its body is taken as an upload. The
 * window side keeps windows_ current as windows open, start or stop asking, and close; admit()
 * reads it under the same mutex_ and returns either a body mode or a finished answer. After
 * close(), upload paths get 503.
 */
#include "upload_gate.hpp"

#include "common.hpp"
#include "pages.hpp"
#include "window_answers.hpp"
#include "window_routes.hpp"

#include <utility>

namespace ambertallow {

// Rendered once here, so admit() needs only the stored text on its calling threads.
UploadGate::UploadGate(const std::string& programName)
    : canceledPage_(renderHTML(writeUploadCanceledHTML, ProgramNameHTMLArgs{programName}))
{}

void UploadGate::addWindow(uint64_t handle, std::string pathPrefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    REQUIRE(windows_.emplace(handle, Entry{std::move(pathPrefix), false}).second);
}

void UploadGate::setTakesUpload(uint64_t handle, bool takesUpload) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(handle);
    REQUIRE(it != windows_.end());
    it->second.takesUpload = takesUpload;
}

void UploadGate::removeWindow(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    REQUIRE(windows_.erase(handle));
}

void UploadGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    windows_.clear();
}

RequestAdmission UploadGate::admit(const std::string& method, const std::string& target) const {
    if(method == "POST" && isWindowUploadPath(target)) {
        return admitUpload_(target);
    }
    return RequestBody::None;
}

RequestAdmission UploadGate::admitUpload_(std::string_view target) const {
    std::optional<uint64_t> handle = parseWindowHandlePath(target);
    REQUIRE(handle);
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested first because close() also empties windows_, which would otherwise turn this 503 into
    // the 400 for an unknown window.
    if(closed_) {
        return HeadAnswer{503, ShuttingDownText};
    }
    auto it = windows_.find(*handle);
    if(it == windows_.end()) {
        return HeadAnswer{400, InvalidWindowHandleText};
    }
    const Entry& window = it->second;
    // The prefix, secret included, is compared before the route, so a wrong secret gets 403 before
    // the route matters.
    std::optional<std::string_view> rest = windowPathRest(target, window.pathPrefix);
    if(!rest) {
        return HeadAnswer{403, InvalidCSRFTokenText};
    }
    if(*rest != "/upload/") {
        return HeadAnswer{400, InvalidWindowRouteText};
    }
    if(!window.takesUpload) {
        return HeadAnswer{200, canceledPage_, HTMLContentType};
    }
    return RequestBody::Upload;
}

}
