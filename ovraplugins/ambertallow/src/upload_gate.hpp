#pragma once

// Which windows take an upload now, for the HTTP listener, which decides how
// to take a request's body before it reads the body: an upload is stored
// only for a window that asks for one, under the window's own path. Kept by
// the window manager on the API thread, read on the threads that read
// request heads (the listener's and the pool threads).

#include "http.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ambertallow {

class UploadGate {
public:
    // programName: the title of the page that tells an upload canceled.
    explicit UploadGate(const std::string& programName);
    UploadGate(const UploadGate&) = delete;
    UploadGate& operator=(const UploadGate&) = delete;

    // API thread: a window opens under its path prefix ("/<handle>/<secret>"),
    // starts or ends asking for an upload, closes.
    void addWindow(uint64_t handle, std::string pathPrefix);
    void setTakesUpload(uint64_t handle, bool takesUpload);
    void removeWindow(uint64_t handle);
    // Every window has closed for good: the plug-in shuts down.
    void close();

    // Any thread: how a request to the window paths takes its body. A POST
    // to a window's upload path is an upload only when that window asks for
    // one; otherwise it gets, before its body is read, the answer that the
    // window manager and the window would give it: 503 once shut down, 400
    // for an unknown window, 403 for a wrong secret, and the canceled page
    // for a window that asks for no upload. Any other request takes no body.
    RequestAdmission admit(const std::string& method, const std::string& target) const;

private:
    struct Entry {
        std::string pathPrefix;
        bool takesUpload;
    };

    RequestAdmission admitUpload_(std::string_view target) const;

    const std::string canceledPage_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Entry> windows_;
    bool closed_ = false;
};

}
