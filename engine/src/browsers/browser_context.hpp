#pragma once

// What the running engine gives every browser it makes: the parts that its
// browsers share. The engine owns it and drops it when it ends; a browser
// holds it weakly, since the host may keep a browser longer.

#include <functional>

#include "cef_types.hpp"

namespace engine {

class DownloadTracker;
class IoThread;
class OwnSchemes;

struct BrowserContext {
    OwnSchemes& schemes;
    DownloadTracker& downloads;
    // Where the request handlers' per-request hooks run.
    IoThread& ioThread;
    // The identifier of a browser not made through the engine (a popup).
    std::function<int()> newBrowserId;
    // The page background of browsers whose settings give none.
    cef_color_t defaultBackground;
};

}
