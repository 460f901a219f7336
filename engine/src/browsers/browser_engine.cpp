#include "browsers/browser_engine.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <thread>

#include "cef_client.hpp"
#include "cef_task.hpp"
#include "browsers/browser.hpp"
#include "cef/ui_thread.hpp"
#include "chromium/desktop_handlers.hpp"
#include "chromium/engine_log.hpp"
#include "page/font_setup.hpp"
#include "platform.hpp"

namespace engine {

namespace {

BrowserEngine* running = nullptr;
uint64_t lastEngineRun = 0;

// Its frames are pulled by the frame scheduler (see frameSourceOf).
const char* const DefaultChromium = "/usr/lib/chromium/chromium-headless-shell";
const char* const DefaultFontConfig = "/etc/fonts/fonts.conf";

constexpr int MaxProcesses = 64;
constexpr int ThreadsLeftToTheHost = 2;
// A window gets a Chromium process of its own, since a page that keeps its
// renderer busy holds the frames of every page in its process, while the
// machine has this much memory for each: a process costs about 70 MiB more
// than a window in a shared one, and its pages take the rest.
constexpr uintmax_t MemoryForEachProcess = uintmax_t(512) << 20;
const char* const ProcessesVariable = "WANDELCROFT_CHROMIUM_PROCESSES";
// How long a Chromium process may stay silent while it owes an answer before
// it counts as hung: a busy one still answers within seconds, a stopped one never.
const char* const HungVariable = "WANDELCROFT_CHROMIUM_HUNG_SECONDS";
constexpr int DefaultHungSeconds = 30;
// How long a page's renderer may leave a question unanswered while the page
// owes an answer (a frame, input, a navigation) before the page is ended:
// as long as a page's script may run and then show its result, under load.
const char* const PageHungVariable = "WANDELCROFT_PAGE_HUNG_SECONDS";
constexpr int DefaultPageHungSeconds = 60;
// A Chromium process silent this long while it owes an answer takes no new
// browser, which would stay blank: a running one answers within a second.
constexpr std::chrono::seconds SilentTakesNoBrowsers{5};
// How long a Chromium process without browsers runs on (one stays for the next browser).
const char* const IdleVariable = "WANDELCROFT_CHROMIUM_IDLE_SECONDS";
constexpr int DefaultIdleSeconds = 60;
constexpr int MaxSeconds = 3600;
// How often the processes are looked at for both.
constexpr int WatchIntervalMs = 1000;
// How long the Chromium processes get to end by themselves at shutdown.
constexpr std::chrono::seconds EndWait{5};
// Chromium binds its Unix socket at "<its TMPDIR>/org.chromium.Chromium.XXXXXX/SingletonSocket"
// and aborts when that is longer than a socket's path may be (107 bytes); its
// TMPDIR is the folder of all Chromium processes and "/<number>-<start>" (up
// to "/64-" and a 32-bit count).
constexpr size_t LongestChromiumTempDir = 107 - std::char_traits<char>::length("/org.chromium.Chromium.XXXXXX/SingletonSocket") -
                                          std::char_traits<char>::length("/64-4294967295");

// Switches that make no sense for a headless browser without a GPU.
const char* const DroppedSwitches[] = {"use-gl", "use-angle", "in-process-gpu"};

std::string chromiumBinary() {
    std::optional<std::string> path = platform::getEnvironmentVariable("WANDELCROFT_CHROMIUM");
    return path && !path->empty() ? *path : DefaultChromium;
}

// The engine's one rule for the frame source of every page: frames pulled
// under begin-frame control for the headless shell, known by its file name
// (as is a stand-in named like it), the screencast for any other binary,
// which draws on its own.
FrameSourceKind frameSourceOf(const std::string& binary) {
    bool headlessShell = std::filesystem::path(binary).filename().string().find("headless-shell") != std::string::npos;
    return headlessShell ? FrameSourceKind::Pulled : FrameSourceKind::Screencast;
}

// Whether the locale that the environment gives a program's characters
// (LC_ALL, else LC_CTYPE, else LANG) is one of UTF-8.
bool charactersAreUTF8() {
    for(const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        std::string value = platform::getEnvironmentVariable(name).value_or("");
        if(!value.empty()) {
            std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return (char)std::tolower(c); });
            return value.find("utf-8") != std::string::npos || value.find("utf8") != std::string::npos;
        }
    }
    return false;
}

// Chromium reads the file paths that it is given, which are UTF-8, in its
// locale's character set: under any other (such as C) a name outside ASCII
// names no file.
std::vector<std::string> characterEnvironment() {
    if(charactersAreUTF8()) {
        return {};
    }
    return {"LC_ALL=", "LC_CTYPE=C.UTF-8"};
}

bool isDropped(const std::string& name) {
    for(const char* dropped : DroppedSwitches) {
        if(name == dropped) {
            return true;
        }
    }
    return false;
}

}

int defaultChromiumProcesses(unsigned hardwareThreads, std::optional<uintmax_t> memory, bool pullsFrames) {
    if(!pullsFrames) {
        return 1;
    }
    uintmax_t byMemory = memory.value_or(0) / MemoryForEachProcess;
    uintmax_t byThreads = (uintmax_t)chromiumStartsAtOnce(hardwareThreads);
    return (int)std::min<uintmax_t>(std::max(byThreads, byMemory), MaxProcesses);
}

int chromiumStartsAtOnce(unsigned hardwareThreads) {
    return (int)std::max<long long>((long long)hardwareThreads - ThreadsLeftToTheHost, 1);
}

int chromiumProcessCount(bool pullsFrames) {
    int defaultCount = defaultChromiumProcesses(std::thread::hardware_concurrency(), platform::physicalMemory(), pullsFrames);
    return numberSetting(ProcessesVariable, 1, MaxProcesses, defaultCount, "Chromium processes");
}

int numberSetting(const char* variable, int min, int max, int defaultValue, const char* unit) {
    std::string value = platform::getEnvironmentVariable(variable).value_or("");
    if(value.empty()) {
        return defaultValue;
    }
    int number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if(error != std::errc() || end != value.data() + value.size() || number < min || number > max) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, variable << " must be a whole number from " << min << " to " << max << ", not \""
                                                      << value << "\"; using " << defaultValue << " " << unit);
        return defaultValue;
    }
    return number;
}

BrowserEngine* BrowserEngine::current() {
    return running;
}

bool BrowserEngine::start(const CefSettings& settings, CefRefPtr<CefApp> application) {
    if(running != nullptr) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "The engine runs already");
        return false;
    }
    std::unique_ptr<BrowserEngine> engine(new BrowserEngine());
    if(!engine->launch_(settings, application)) {
        engine->stop_();
        return false;
    }
    running = engine.release();
    return true;
}

bool BrowserEngine::launch_(const CefSettings& settings, CefRefPtr<CefApp> application) {
    tempDir_ = platform::createPrivateTemporaryFolder("wandelcroft-engine-");
    if(tempDir_.empty()) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating the engine's temporary folder failed");
        return false;
    }
    chromiumTempDir_ = platform::createPrivateTemporaryFolder("wandelcroft-chromium-", LongestChromiumTempDir);
    if(chromiumTempDir_.empty()) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating the temporary folder of the Chromium processes failed");
        return false;
    }
    run_ = ++lastEngineRun;
    // A download may be cancelled after the engine has ended: then nothing is left to cancel.
    downloads_ = std::make_shared<DownloadTracker>(tempDir_ / "downloads", [run = run_](const std::string& guid) {
        if(running != nullptr && running->run_ == run) {
            running->cancelDownload(guid);
        }
    }, [run = run_](std::function<void()> action) {
        if(running != nullptr && running->run_ == run) {
            running->afterEveryChromiumAnswers(std::move(action));
        }
    });
    if(!platform::createPrivateDirectory(downloads_->folder())) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating the engine's download folder failed");
        return false;
    }
    downloads_->watchFolder();
    browserContext_ = std::make_shared<BrowserContext>(
        BrowserContext{schemes_, *downloads_, ioThread_, [this]() { return newBrowserId(); }, settings.background_color});
    platform::ignoreBrokenPipes();
    hungAfter_ = std::chrono::seconds(numberSetting(HungVariable, 1, MaxSeconds, DefaultHungSeconds, "seconds"));
    idleAfter_ = std::chrono::seconds(numberSetting(IdleVariable, 1, MaxSeconds, DefaultIdleSeconds, "seconds"));
    auto launch = std::make_shared<ChromiumLaunch>();
    launch->binary = chromiumBinary();
    launch->frameSource = frameSourceOf(launch->binary);
    launch->pageHungAfter = std::chrono::seconds(numberSetting(PageHungVariable, 5, MaxSeconds, DefaultPageHungSeconds, "seconds"));
    bool pullsFrames = launch->frameSource == FrameSourceKind::Pulled;
    launch->args = buildChromiumArgs_(settings, application, pullsFrames);
    launch->environment = fontEnvironment_();
    std::vector<std::string> characters = characterEnvironment();
    launch->environment.insert(launch->environment.end(), characters.begin(), characters.end());
    std::vector<std::string> desktop = desktopHandlersEnvironment(tempDir_ / "desktop");
    launch->environment.insert(launch->environment.end(), desktop.begin(), desktop.end());
    launch->log = std::make_shared<ChromiumLog>(tempDir_ / "chromium.log");
    launch->leftovers = {tempDir_, chromiumTempDir_};
    // A profile given by the application is Chromium's only while one process uses it.
    int count = settings.cache_path.empty() ? chromiumProcessCount(pullsFrames) : 1;
    startsAtOnce_ = chromiumStartsAtOnce(std::thread::hardware_concurrency());
    chromiums_ = makeChromiums_(count, launch, settings);
    // The first process starts now; the others with their first browser.
    if(chromiums_.empty() || !chromiums_.front()->start()) {
        return false;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_INFO, "Browsers are spread over " << count << " Chromium processes");
    watchChromiums_();
    chromiums_.front()->client().send("Browser.getVersion", Json::object(), "", [this, application](const Json&, const std::string& error) {
        onContextReady_(application, error);
    });
    return true;
}

std::vector<std::shared_ptr<ChromiumInstance>> BrowserEngine::makeChromiums_(int count, std::shared_ptr<const ChromiumLaunch> launch,
                                                                             const CefSettings& settings) {
    std::vector<std::shared_ptr<ChromiumInstance>> chromiums;
    for(int number = 1; number <= count; ++number) {
        std::filesystem::path folder = tempDir_ / ("chromium-" + std::to_string(number));
        if(!platform::createPrivateDirectory(folder) || !platform::createPrivateDirectory(folder / "home")) {
            ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating the folders of Chromium process " << number << " failed");
            return {};
        }
        std::filesystem::path profile = settings.cache_path.empty() ? folder / "profile" : std::filesystem::path(settings.cache_path.ToString());
        chromiums.push_back(std::make_shared<ChromiumInstance>(number, launch, downloads_, folder / "home", chromiumTempDir_ / std::to_string(number),
                                                               profile, browserContext_));
    }
    return chromiums;
}

std::vector<std::string> BrowserEngine::buildChromiumArgs_(const CefSettings& settings, CefRefPtr<CefApp> application, bool pullsFrames) {
    std::vector<std::string> args = {
        "--headless", "--remote-debugging-pipe", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-gpu",
        // As in CEF: history navigations load the page again.
        "--disable-back-forward-cache",
    };
    if(platform::runningAsRoot()) {
        args.push_back("--no-sandbox");
    }
    if(pullsFrames) {
        std::vector<std::string> switches = FrameScheduler::switches();
        args.insert(args.end(), switches.begin(), switches.end());
    }
    if(!settings.user_agent.empty()) {
        args.push_back("--user-agent=" + settings.user_agent.ToString());
    }
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::CreateCommandLine();
    if(application) {
        CefSchemeRegistrar registrar;
        application->OnRegisterCustomSchemes(&registrar);
        schemes_.addSchemes(registrar.schemes());
        application->OnBeforeCommandLineProcessing("", commandLine);
    }
    for(const std::string& fontSwitch : fontRenderSwitches(fontRenderSettings())) {
        args.push_back(fontSwitch);
    }
    for(const auto& [name, value] : commandLine->switches()) {
        if(isDropped(name)) {
            ENGINE_LOG(CEF_LOG_SEVERITY_INFO, "Dropping the browser switch " << name << ", which has no use without a GPU");
            continue;
        }
        args.push_back("--" + name + (value ? "=" + *value : ""));
    }
    args.push_back("about:blank");
    return args;
}

std::vector<std::string> BrowserEngine::fontEnvironment_() const {
    std::string systemConfig = platform::getEnvironmentVariable("FONTCONFIG_FILE").value_or("");
    std::string config = fontConfigFile(fontRenderSettings(), systemConfig.empty() ? DefaultFontConfig : systemConfig);
    if(config.empty()) {
        return {};
    }
    std::filesystem::path file = tempDir_ / "fonts.conf";
    std::ofstream out(file);
    if(!(out << config).flush()) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Writing the font configuration failed; Chromium uses the system's");
        return {};
    }
    return {"FONTCONFIG_FILE=" + file.string()};
}

void BrowserEngine::onContextReady_(CefRefPtr<CefApp> application, const std::string& error) {
    if(!error.empty()) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Chromium did not start: " << error);
    }
    if(!application) {
        return;
    }
    if(CefRefPtr<CefBrowserProcessHandler> handler = application->GetBrowserProcessHandler()) {
        handler->OnContextInitialized();
    }
}

bool BrowserEngine::ended() const {
    return std::none_of(chromiums_.begin(), chromiums_.end(), [](const auto& chromium) { return chromium->takesBrowsers(); });
}

bool BrowserEngine::failed() const {
    return std::any_of(chromiums_.begin(), chromiums_.end(), [](const auto& chromium) { return chromium->failed(); });
}

CefRefPtr<Browser> BrowserEngine::createBrowser(CefRefPtr<CefClient> client, const std::string& url, const CefBrowserSettings& settings) {
    // The host shuts down once a process has failed.
    if(failed()) {
        return nullptr;
    }
    std::shared_ptr<ChromiumInstance> chosen = placeBrowser_();
    if(!chosen || (!chosen->started() && !chosen->start())) {
        return nullptr;
    }
    return chosen->createBrowser(newBrowserId(), std::move(client), url, settings);
}

std::shared_ptr<ChromiumInstance> BrowserEngine::placeBrowser_() const {
    auto starting = std::count_if(chromiums_.begin(), chromiums_.end(), [](const auto& chromium) { return chromium->starting(); });
    // While as many start as may at once, the browsers asked for meanwhile
    // join those, and leave the running processes' windows alone.
    if(starting >= startsAtOnce_) {
        if(std::shared_ptr<ChromiumInstance> chosen = emptiest_([](const ChromiumInstance& chromium) { return chromium.starting(); })) {
            return chosen;
        }
    }
    return emptiest_([](const ChromiumInstance&) { return true; });
}

std::shared_ptr<ChromiumInstance> BrowserEngine::emptiest_(const std::function<bool(const ChromiumInstance&)>& eligible) const {
    // On a tie, one that runs already: it takes the browser at once.
    std::shared_ptr<ChromiumInstance> emptiest;
    for(const std::shared_ptr<ChromiumInstance>& chromium : chromiums_) {
        if(chromium->takesBrowsers() && !chromium->silentFor(SilentTakesNoBrowsers) && eligible(*chromium) &&
           (!emptiest || chromium->browserCount() < emptiest->browserCount() ||
            (chromium->browserCount() == emptiest->browserCount() && chromium->started() && !emptiest->started()))) {
            emptiest = chromium;
        }
    }
    return emptiest;
}

void BrowserEngine::watchChromiums_() {
    // The first running process without browsers stays for the next browser.
    bool warmKept = false;
    for(const std::shared_ptr<ChromiumInstance>& chromium : chromiums_) {
        chromium->endIfUnresponsive(hungAfter_);
        if(!chromium->idleFor(std::chrono::seconds(0))) {
            continue;
        }
        if(warmKept && chromium->idleFor(idleAfter_)) {
            chromium->endIdle();
        }
        warmKept = true;
    }
    uint64_t run = run_;
    CefPostDelayedTask(TID_UI, [run]() {
        if(running != nullptr && running->run_ == run) {
            running->watchChromiums_();
        }
    }, WatchIntervalMs);
}

void BrowserEngine::cancelDownload(const std::string& guid) {
    // A guid is known only to the process that downloads it; the others refuse.
    for(const std::shared_ptr<ChromiumInstance>& chromium : chromiums_) {
        if(chromium->started() && !chromium->ended()) {
            chromium->client().send("Browser.cancelDownload", {{"guid", guid}});
        }
    }
}

void BrowserEngine::afterEveryChromiumAnswers(std::function<void()> action) {
    // Counts the answers still to come, and one for this call.
    auto left = std::make_shared<int>(1);
    auto answered = [left, action = std::move(action)](const Json&, const std::string&) {
        if(--*left == 0) {
            action();
        }
    };
    for(const std::shared_ptr<ChromiumInstance>& chromium : chromiums_) {
        if(chromium->started() && !chromium->ended()) {
            ++*left;
            chromium->client().send("Browser.getVersion", Json::object(), "", answered);
        }
    }
    answered(Json::object(), "");
}

void BrowserEngine::shutdown() {
    if(running == nullptr) {
        return;
    }
    std::unique_ptr<BrowserEngine> engine(running);
    running = nullptr;
    engine->stop_();
}

void BrowserEngine::stop_() {
    // The browsers that the host still holds are of no engine from now on.
    browserContext_.reset();
    for(const std::shared_ptr<ChromiumInstance>& chromium : chromiums_) {
        chromium->askToEnd();
    }
    auto deadline = std::chrono::steady_clock::now() + EndWait;
    for(const std::shared_ptr<ChromiumInstance>& chromium : chromiums_) {
        if(!chromium->waitForExit(deadline)) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Chromium did not end in time; killing it");
        }
    }
    for(const std::shared_ptr<ChromiumInstance>& chromium : chromiums_) {
        chromium->stop();
    }
    chromiums_.clear();
    for(const std::filesystem::path& folder : {tempDir_, chromiumTempDir_}) {
        if(!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
}

}

bool CefBrowserHost::CreateBrowser(const CefWindowInfo&, CefRefPtr<CefClient> client, const CefString& url,
                                   const CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue>, CefRefPtr<CefRequestContext>) {
    ENGINE_REQUIRE_UI_THREAD();
    engine::BrowserEngine* engine = engine::BrowserEngine::current();
    if(engine == nullptr || !client || !client->GetRenderHandler()) {
        return false;
    }
    return engine->createBrowser(client, url.ToString(), settings) != nullptr;
}
