#pragma once

// Keeps Chromium from handing addresses to the desktop. The full chromium
// binary gives an address of a scheme that it cannot load itself (a link to
// "foo:bar", "mailto:", ...) to the desktop: it asks xdg-settings whether it
// is itself the scheme's handler, and when it is not, it starts the desktop's
// program for the scheme on the host (mailto: runs xdg-email) or, for a
// scheme that it does not know, shows a dialog over the page. Headless,
// nobody sees or answers that dialog, and while it is up the page takes no
// more input: presses and keys are acknowledged and dropped (measured). The
// engine gives Chromium an xdg-settings of its own that answers that Chromium
// handles every scheme itself: then Chromium does nothing, as the link was
// followed nowhere. The headless shell never asks.

#include <filesystem>
#include <string>
#include <vector>

namespace engine {

// Makes folder, writes the stand-in into it and returns the
// environment that puts it first on Chromium's PATH; empty when it could not
// be written.
std::vector<std::string> desktopHandlersEnvironment(const std::filesystem::path& folder);

}
