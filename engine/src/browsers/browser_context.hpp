#pragma once

// What the running engine gives every browser it makes: the parts that its
// browsers share. The engine owns it and drops it when it ends; a browser
// holds it weakly, since the host may keep a browser longer.

#include "cef_types.hpp"

namespace engine {

class DownloadTracker;
class OwnSchemes;

struct BrowserContext {
    OwnSchemes& schemes;
    DownloadTracker& downloads;
    // The page background of browsers whose settings give none.
    cef_color_t defaultBackground;
};

}
