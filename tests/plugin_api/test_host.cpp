/*
 * Loads the plug-in as a shared library and runs it inside a scripted host whose callbacks write
 * what they are asked to do into a list of text events. Library resolves the C entry points and
 * installs process-wide log and panic sinks. TestHost creates a context and starts it on its own
 * UI thread, which then alternates between queued tasks and event pumping. The plug-in's
 * callbacks, the test thread and the UI thread meet in fields guarded by one mutex and one
 * condition variable. Shutdown has to complete before the UI thread is stopped, and the context is
 * destroyed last.
 */
#include "test_host.hpp"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <future>
#include <stdexcept>

namespace test_host {

namespace {

// Guards loggedLines. Both live at namespace scope because the log callback is registered with a
// null user pointer and so has no object to write to; the lines of every host in the process end
// up in the same list.
std::mutex logMutex;
std::vector<std::string> loggedLines;

void hostLog(void*, OvraPluginAPI_LogLevel level, const char* location, const char* msg) {
    // Level 1, location "a.cpp:5" and message "hi" give "1 a.cpp:5 -- hi", which is the form that
    // logContains searches.
    std::string line = std::to_string((int)level) + " " + location + " -- " + msg;
    std::fprintf(stderr, "plugin: %s\n", line.c_str());
    std::lock_guard<std::mutex> lock(logMutex);
    loggedLines.push_back(line);
}

void hostPanic(void*, const char* location, const char* msg) {
    std::fprintf(stderr, "plugin panic @ %s: %s\n", location, msg);
}

// Looks up one exported symbol and casts it to the type of the destination pointer, so the
// signature comes from the declaration of func. dlsym cannot check it: a declaration that
// disagrees with the library still binds, and goes wrong only when called.
template <typename T>
void bind(void* handle, T& func, const char* name) {
    func = (T)dlsym(handle, name);
    if(func == nullptr) {
        throw std::runtime_error(std::string("missing API function ") + name);
    }
}

}

// Counts how often the plug-in ran the destroy callbacks passed along with the two sinks. Being
// static, the counters can be reached from lambdas without captures, which is what a C function
// pointer requires.
std::atomic<int> Library::logSinkDestroyed{0};
std::atomic<int> Library::panicSinkDestroyed{0};

Library::Library()
    : handle_(dlopen(AMBERTALLOW_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL))
{
    // RTLD_NOW resolves undefined symbols during dlopen, so a library with unmet dependencies
    // fails here with the text from dlerror rather than at some later call.
    if(handle_ == nullptr) {
        throw std::runtime_error(std::string("loading the plug-in failed: ") + dlerror());
    }
// Ties the field name to the exported name: BIND(start) becomes bind(handle_, api.start,
// "ovraPluginAPI_start"). A new API function needs a field in api and a line here.
#define BIND(name) bind(handle_, api.name, "ovraPluginAPI_" #name)
    BIND(isAPIVersionSupported);
    BIND(createVersionString);
    BIND(createCreditsString);
    BIND(malloc);
    BIND(free);
    BIND(initContext);
    BIND(destroyContext);
    BIND(start);
    BIND(shutdown);
    BIND(pumpEvents);
    BIND(createPopupWindow);
    BIND(closeWindow);
    BIND(notifyWindowViewChanged);
    BIND(setWindowCursor);
    BIND(windowQualitySelectorQuery);
    BIND(windowQualityChanged);
    BIND(windowNeedsClipboardButtonQuery);
    BIND(windowClipboardButtonPressed);
    BIND(putClipboardContent);
    BIND(putFileDownload);
    BIND(startFileUpload);
    BIND(cancelFileUpload);
    BIND(getOptionDocs);
    BIND(setGlobalLogCallback);
    BIND(setGlobalPanicCallback);
    BIND(isExtensionSupported);
    BIND(URINavigation_enable);
    BIND(PluginNavigationControlSupportQuery_query);
#undef BIND
    // The version is checked before it is passed to any other function of the API.
    if(api.isAPIVersionSupported(OVRA_PLUGIN_API_VERSION) != 1) {
        throw std::runtime_error("the plug-in does not support the API version");
    }
    api.setGlobalLogCallback(OVRA_PLUGIN_API_VERSION, hostLog, nullptr, [](void*) { ++logSinkDestroyed; });
    api.setGlobalPanicCallback(OVRA_PLUGIN_API_VERSION, hostPanic, nullptr, [](void*) { ++panicSinkDestroyed; });
}

Library::~Library() {
    dlclose(handle_);
}

// Returns a copy made under the lock, so callers can iterate while the plug-in keeps logging.
std::vector<std::string> Library::logLines() {
    std::lock_guard<std::mutex> lock(logMutex);
    return loggedLines;
}

// Matches text anywhere in a line, including the level and the location. Lines from earlier hosts
// in the same process count too.
bool Library::logContains(const std::string& text) {
    for(const std::string& line : logLines()) {
        if(line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Binding to port 0 lets the system pick an unused port. The socket closes on return, which frees
// the port for the plug-in to listen on.
uint16_t freePort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

// Builds the callback table given to start. The lambdas capture nothing so that they convert to C
// function pointers; they find their host through of(data), data being the this pointer handed to
// start.
OvraPluginAPI_Callbacks TestHost::callbacks() {
    OvraPluginAPI_Callbacks cb{};
    // Only sets a flag and wakes the UI thread, leaving pumpEvents to runUIThread_. Several
    // notifications before the next pump collapse into one.
    cb.eventNotify = [](void* data) {
        TestHost& host = of(data);
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.pumpRequested_ = true;
        host.cv_.notify_all();
    };
    cb.shutdownComplete = [](void* data) {
        TestHost& host = of(data);
        // record locks mutex_ itself, so it has to run before the lock below; std::mutex is not
        // recursive and the reverse order would deadlock.
        host.record("shutdownComplete");
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.shutdownComplete_ = true;
        // From here on the UI thread ignores pump requests, though it still runs queued tasks.
        host.running_ = false;
        host.cv_.notify_all();
    };
    cb.createWindow = [](void* data, char** msg) -> uint64_t {
        TestHost& host = of(data);
        if(!host.refuseWindowsWith.empty()) {
            host.record("createWindow refused");
            *msg = (char*)host.api().malloc(host.refuseWindowsWith.size() + 1);
            // The message buffer comes from the plug-in's own malloc, since it is handed over to
            // the plug-in. The extra byte carries the terminator: "no" takes 3 bytes.
            std::memcpy(*msg, host.refuseWindowsWith.c_str(), host.refuseWindowsWith.size() + 1);
            return 0;
        }
        // Returning 0 signals refusal, so accepted windows need nonzero handles. With nextWindow
        // at 5, this records "createWindow 5", returns 5 and leaves 6 for the next window.
        uint64_t window = host.nextWindow++;
        host.record("createWindow " + std::to_string(window));
        return window;
    };
    cb.closeWindow = [](void* data, uint64_t window) { of(data).record("closeWindow " + std::to_string(window)); };
    cb.resizeWindow = [](void* data, uint64_t window, size_t width, size_t height) {
        of(data).record("resizeWindow " + std::to_string(window) + " " + std::to_string(width) + " " + std::to_string(height));
    };
    cb.fetchWindowImage = [](void* data, uint64_t window, OvraPluginAPI_PutImageCallback putImage, void* putImageData) {
        TestHost& host = of(data);
        host.record("fetchWindowImage " + std::to_string(window));
        // A single-colour image that lives only for the duration of the putImage call. Its rows
        // are packed without padding, so the width is passed again as the last argument.
        std::vector<uint32_t> pixels(host.imageWidth * host.imageHeight, host.imageColor);
        putImage(putImageData, (const uint8_t*)pixels.data(), host.imageWidth, host.imageHeight, host.imageWidth);
    };
    cb.mouseDown = [](void* data, uint64_t window, int32_t x, int32_t y, int32_t button) {
        of(data).record("mouseDown " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(button));
    };
    cb.mouseUp = [](void* data, uint64_t window, int32_t x, int32_t y, int32_t button) {
        of(data).record("mouseUp " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(button));
    };
    cb.mouseMove = [](void* data, uint64_t window, int32_t x, int32_t y) {
        of(data).record("mouseMove " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y));
    };
    cb.mouseDoubleClick = [](void* data, uint64_t window, int32_t x, int32_t y, int32_t button) {
        of(data).record("mouseDoubleClick " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(button));
    };
    cb.mouseWheel = [](void* data, uint64_t window, int32_t x, int32_t y, int32_t dx, int32_t dy) {
        of(data).record("mouseWheel " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(dx) + " " + std::to_string(dy));
    };
    cb.mouseLeave = [](void* data, uint64_t window, int32_t x, int32_t y) {
        of(data).record("mouseLeave " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y));
    };
    cb.keyDown = [](void* data, uint64_t window, int32_t key) {
        of(data).record("keyDown " + std::to_string(window) + " " + std::to_string(key));
    };
    cb.keyUp = [](void* data, uint64_t window, int32_t key) {
        of(data).record("keyUp " + std::to_string(window) + " " + std::to_string(key));
    };
    cb.loseFocus = [](void* data, uint64_t window) { of(data).record("loseFocus " + std::to_string(window)); };
    cb.navigate = [](void* data, uint64_t window, int32_t direction) {
        of(data).record("navigate " + std::to_string(window) + " " + std::to_string(direction));
    };
    cb.copyToClipboard = [](void* data, const char* text) { of(data).record(std::string("copyToClipboard ") + text); };
    cb.requestClipboardContent = [](void* data) -> int32_t {
        of(data).record("requestClipboardContent");
        return of(data).clipboardAnswer;
    };
    cb.uploadFile = [](void* data, uint64_t window, const char* name, const char* path, OvraPluginAPI_CleanupCallback cleanup, void* cleanupData) {
        TestHost& host = of(data);
        host.record("uploadFile " + std::to_string(window) + " " + name + " " + path);
        // With keepUploads set, the cleanup is held back and the destructor runs it; otherwise the
        // upload is released before the callback returns.
        if(host.keepUploads) {
            host.keptUploads.emplace_back(cleanup, cleanupData);
        } else {
            cleanup(cleanupData);
        }
    };
    cb.cancelFileUpload = [](void* data, uint64_t window) { of(data).record("cancelFileUpload " + std::to_string(window)); };
    return cb;
}

TestHost::TestHost(Options options, bool enableURINavigation)
    : port_(freePort())
{
    // Has to precede the loop below: inserting moves the strings, which would invalidate c_str
    // pointers already collected.
    options.insert(options.begin(), {"http-listen-addr", "127.0.0.1:" + std::to_string(port_)});
    std::vector<const char*> names;
    std::vector<const char*> values;
    for(const std::pair<std::string, std::string>& option : options) {
        names.push_back(option.first.c_str());
        values.push_back(option.second.c_str());
    }
    char* error = nullptr;
    ctx_ = api().initContext(OVRA_PLUGIN_API_VERSION, names.data(), values.data(), names.size(), "Test Host", &error);
    if(ctx_ == nullptr) {
        // The text is copied before the plug-in's free releases the buffer, because the exception
        // outlives it.
        std::string text = error != nullptr ? error : "";
        api().free(error);
        throw std::runtime_error("initContext failed: " + text);
    }
    // The UI thread uses this local by reference, which works because the constructor waits for it
    // below. Once construction finishes, start has returned.
    std::promise<void> started;
    uiThread_ = std::thread([this, enableURINavigation, &started]() {
        if(enableURINavigation) {
            OvraPluginAPI_URINavigation_Callbacks uriCallbacks{
                [](void* data, char** msg, const char* uri) -> uint64_t {
                    TestHost& host = of(data);
                    if(!host.refuseWindowsWith.empty()) {
                        *msg = (char*)host.api().malloc(host.refuseWindowsWith.size() + 1);
                        std::memcpy(*msg, host.refuseWindowsWith.c_str(), host.refuseWindowsWith.size() + 1);
                        return 0;
                    }
                    uint64_t window = host.nextWindow++;
                    host.record("createWindowWithURI " + std::to_string(window) + " " + uri);
                    return window;
                },
                [](void* data, uint64_t window, const char* uri) {
                    of(data).record("navigateWindowToURI " + std::to_string(window) + " " + uri);
                },
            };
            api().URINavigation_enable(ctx_, uriCallbacks);
        }
        {
            // Set before start so that a shutdownComplete arriving at any time afterwards is not
            // overwritten by a late true.
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = true;
        }
        api().start(ctx_, callbacks(), this);
        started.set_value();
        runUIThread_();
    });
    started.get_future().wait();
}

// Runs one task or one pump per round. Tasks go before pumps, and the loop ends only when neither
// is pending, so tasks queued before the stop flag still run.
void TestHost::runUIThread_() {
    while(true) {
        std::function<void()> task;
        bool pump = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&]() { return stopThread_ || !uiTasks_.empty() || (pumpRequested_ && running_); });
            if(!uiTasks_.empty()) {
                task = std::move(uiTasks_.front());
                uiTasks_.pop_front();
            } else if(pumpRequested_ && running_) {
                // Cleared before pumping, so a notification that arrives during pumpEvents sets it
                // again and causes another round.
                pumpRequested_ = false;
                pump = true;
            } else {
                return;
            }
        }
        // Tasks and pumping run without mutex_, because the callbacks they trigger lock it through
        // record.
        if(task) {
            task();
        }
        if(pump) {
            api().pumpEvents(ctx_);
        }
    }
}

// Queues func and blocks until it has run, which is why capturing locals by reference works.
// Calling it from the UI thread would hang, as that thread would be waiting for its own loop.
void TestHost::onUIThread(const std::function<void()>& func) {
    std::promise<void> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uiTasks_.push_back([&]() {
            func();
            done.set_value();
        });
        cv_.notify_all();
    }
    done.get_future().wait();
}

// Returns when the API's shutdown call returns, which need not mean that shutdown is complete;
// that is reported through the shutdownComplete callback. Tests can act in between and then call
// shutdown to wait.
void TestHost::beginShutdown() {
    shutdownBegun_ = true;
    onUIThread([&]() { api().shutdown(ctx_); });
}

// Can be called after beginShutdown or repeatedly: the API call is not issued again, and
// shutdownComplete_ stays true once set.
void TestHost::shutdown() {
    if(!shutdownBegun_) {
        beginShutdown();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&]() { return shutdownComplete_; });
}

TestHost::~TestHost() {
    bool needsShutdown;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        needsShutdown = !shutdownComplete_;
    }
    if(needsShutdown) {
        shutdown();
    }
    // Held-back cleanups run while the context still exists, ahead of destroyContext.
    for(const std::pair<OvraPluginAPI_CleanupCallback, void*>& upload : keptUploads) {
        upload.first(upload.second);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopThread_ = true;
        cv_.notify_all();
    }
    // Joining first ensures that the UI thread makes no more calls on ctx_ when it is destroyed.
    uiThread_.join();
    api().destroyContext(ctx_);
}

// Takes mutex_, so callers must not hold it. The notification lets waitForEvent look at the list
// again.
void TestHost::record(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(line));
    cv_.notify_all();
}

std::vector<std::string> TestHost::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

void TestHost::clearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// Checks events already recorded as well as new ones, so call clearEvents first to wait for a
// fresh one. Matching is by prefix: "closeWindow 1" also accepts "closeWindow 12". Returns false
// if nothing matches within the limit.
bool TestHost::waitForEvent(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&]() {
        for(const std::string& line : events_) {
            if(line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    });
}

}
