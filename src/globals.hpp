#pragma once

// The process-wide object that every part of the host reads: the
// configuration, the settings folder and the text render context.

#include <filesystem>
#include <memory>

struct Config;
class TextRenderContext;

class Globals {
public:
    // Made once by the start-up, through a shared pointer; a null
    // configuration is fatal.
    explicit Globals(std::shared_ptr<const Config> config);
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    const std::shared_ptr<const Config> config;
    // The settings folder, not created here.
    const std::filesystem::path appDataDir;
    const std::shared_ptr<TextRenderContext> textRenderContext;
};

// Set by the start-up right after the configuration has been read and reset at
// the end; read without a lock while it is set.
extern std::shared_ptr<Globals> globals;

// The user's folder for program settings; fatal when there is none.
std::filesystem::path getAppDataPath();
