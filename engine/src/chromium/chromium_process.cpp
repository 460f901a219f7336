#include "chromium/chromium_process.hpp"

#include "chromium/engine_log.hpp"

namespace engine {

namespace {

// This process's environment with HOME and TMPDIR replaced, and then every
// variable of the given NAME=VALUE entries.
std::vector<std::string> childEnvironment(const std::filesystem::path& home, const std::filesystem::path& temporary,
                                          const std::vector<std::string>& environment) {
    std::vector<std::string> env = platform::environmentEntries();
    std::vector<std::string> replacements = {"HOME=" + home.string(), "TMPDIR=" + temporary.string()};
    replacements.insert(replacements.end(), environment.begin(), environment.end());
    for(const std::string& variable : replacements) {
        std::string name = variable.substr(0, variable.find('=') + 1);
        std::erase_if(env, [&name](const std::string& entry) { return entry.rfind(name, 0) == 0; });
        env.push_back(variable);
    }
    return env;
}

// Waits on its standard input. "done" means that the host has ended
// Chromium; the end of the input without it, that the host has died: it then
// kills Chromium's process group ($1), waits a little for it to go, and
// removes the folders after $2. Either way it removes Chromium's temporary
// folder $2, with what Chromium left there when it was killed.
const char* const WatchdogScript =
    "trap '' INT TERM HUP\n"
    "ended=\n"
    "while read -r line; do [ \"$line\" = done ] && ended=1 && break; done\n"
    "if [ -z \"$ended\" ]; then\n"
    "  kill -9 \"-$1\" 2>/dev/null\n"
    "  n=0\n"
    "  while [ $n -lt 50 ] && kill -0 \"-$1\" 2>/dev/null; do sleep 0.1; n=$((n + 1)); done\n"
    "fi\n"
    "rm -rf \"$2\"\n"
    "shift 2\n"
    "[ -n \"$ended\" ] || [ $# -eq 0 ] || rm -rf \"$@\"\n";

}

std::unique_ptr<ChromiumProcess> ChromiumProcess::start(const std::string& binary, const std::vector<std::string>& args,
                                                         const std::filesystem::path& home, const std::filesystem::path& temporary,
                                                         std::shared_ptr<ChromiumLog> log, const std::vector<std::string>& environment,
                                                         const std::vector<std::filesystem::path>& leftovers) {
    if(!platform::createPrivateDirectory(temporary)) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating Chromium's temporary folder " << temporary << " failed: " << platform::lastErrorText());
        return nullptr;
    }
    platform::ChildLaunch launch;
    launch.arguments = {binary};
    launch.arguments.insert(launch.arguments.end(), args.begin(), args.end());
    launch.environment = childEnvironment(home, temporary, environment);
    launch.pipes = {{CommandDescriptor, true}, {ReplyDescriptor, false}, {ErrorDescriptor, false}};
    std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::start(launch);
    if(!child) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Starting Chromium (" << binary << ") failed: " << platform::lastErrorText());
        platform::removeDirectory(temporary);
        return nullptr;
    }
    std::unique_ptr<ChromiumProcess> process(new ChromiumProcess(std::move(child), temporary));
    process->logReader_ = std::make_unique<ChromiumLogReader>(process->child_->takePipe(ErrorDescriptor), std::move(log));
    process->startWatchdog_(temporary, leftovers);
    return process;
}

void ChromiumProcess::startWatchdog_(const std::filesystem::path& temporary, const std::vector<std::filesystem::path>& leftovers) {
    platform::ChildLaunch launch;
    launch.arguments = {"/bin/sh", "-c", WatchdogScript, "wandelcroft-watchdog", std::to_string(pid()), temporary.string()};
    for(const std::filesystem::path& folder : leftovers) {
        launch.arguments.push_back(folder.string());
    }
    launch.environment = platform::environmentEntries();
    launch.pipes = {{0, true}};
    watchdog_ = platform::ChildProcess::start(launch);
    if(!watchdog_) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Starting Chromium's watchdog failed: " << platform::lastErrorText());
        return;
    }
    watchdogPipe_ = watchdog_->takePipe(0);
}

void ChromiumProcess::dismissWatchdog_() {
    if(!watchdog_) {
        return;
    }
    const char done[] = "done\n";
    watchdogPipe_->write(done, sizeof(done) - 1, std::chrono::milliseconds(0));
    watchdogPipe_.reset();
    watchdog_->waitForEnd(std::chrono::seconds(5));
}

ChromiumProcess::~ChromiumProcess() {
    // Also ends what is left of the group (renderers) after a clean exit.
    kill();
    waitForExit(std::chrono::seconds(10));
    logReader_->stop();
    dismissWatchdog_();
    std::error_code ignored;
    std::filesystem::remove_all(temporary_, ignored);
}

}
