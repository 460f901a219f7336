/*
 * Defines the process-wide pointer and fills the object behind it, whose settings folder lies
 * under the platform's per-user configuration path; without such a path construction panics.
 */
#include "globals.hpp"

#include "common.hpp"
#include "config.hpp"
#include "platform.hpp"
#include "text_render_context.hpp"

std::shared_ptr<Globals> globals;

Globals::Globals(std::shared_ptr<const Config> config)
    : config(config),
      appDataDir(getAppDataPath() / "Wandelcroft"),
      textRenderContext(std::make_shared<TextRenderContext>())
{
    REQUIRE(config);
}

std::filesystem::path getAppDataPath() {
    std::optional<std::filesystem::path> path = platform::userConfigPath();
    REQUIRE(path.has_value());
    return *path;
}
