#include "chromium/desktop_handlers.hpp"

#include <fstream>

#include "chromium/engine_log.hpp"
#include "platform.hpp"

namespace engine {

namespace {

// "xdg-settings check default-url-scheme-handler SCHEME DESKTOP-FILE" (and
// "check default-web-browser") answer yes; every other question, nothing.
const char* const XdgSettingsScript =
    "#!/bin/sh\n"
    "[ \"$1\" = check ] && echo yes\n"
    "exit 0\n";

// Where programs are looked up when PATH is not set or empty.
const char* const DefaultPath = "/usr/local/bin:/usr/bin:/bin";

}

std::vector<std::string> desktopHandlersEnvironment(const std::filesystem::path& folder) {
    std::filesystem::path script = folder / "xdg-settings";
    std::error_code error;
    bool written = platform::createPrivateDirectory(folder) && (std::ofstream(script) << XdgSettingsScript).flush();
    if(written) {
        std::filesystem::permissions(script, std::filesystem::perms::owner_all, error);
    }
    if(!written || error) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Writing the stand-in for xdg-settings failed; links to other schemes may reach the desktop");
        return {};
    }
    std::string path = platform::getEnvironmentVariable("PATH").value_or("");
    return {"PATH=" + folder.string() + ":" + (path.empty() ? DefaultPath : path)};
}

}
