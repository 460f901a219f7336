// A shared library built from the plug-in's core that installs a log sink
// with a destructor, so a test can see the sink released at unload.

#include "common.hpp"

#include <memory>

namespace {

struct SinkOwner {
    SinkOwner(void (*destructor)(void*), void* data) : destructor(destructor), data(data) {}
    ~SinkOwner() { destructor(data); }
    void (*destructor)(void*);
    void* data;
};

}

extern "C" __attribute__((visibility("default"))) void unloadProbeInstallLogSink(void (*destructor)(void*), void* data) {
    std::shared_ptr<SinkOwner> owner = std::make_shared<SinkOwner>(destructor, data);
    ambertallow::setLogCallback([owner](ambertallow::LogLevel, const char*, const char*) {});
}
