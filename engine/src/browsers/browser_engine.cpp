#include "browsers/browser_engine.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

#include "cef_client.hpp"
#include "cef_task.hpp"
#include "browsers/browser.hpp"
#include "chromium/engine_log.hpp"
#include "page/font_setup.hpp"
#include "platform.hpp"

namespace engine {

namespace {

BrowserEngine* running = nullptr;

const char* const DefaultChromium = "/usr/lib/chromium/chromium";
const char* const DefaultFontConfig = "/etc/fonts/fonts.conf";

// Chromium that ends this often within this time is not started again.
constexpr size_t MaxEndsInWindow = 3;
constexpr std::chrono::seconds RestartWindow{60};

// Switches that make no sense for a headless browser without a GPU.
const char* const DroppedSwitches[] = {"use-gl", "use-angle", "in-process-gpu"};

std::string chromiumBinary() {
    std::optional<std::string> path = platform::getEnvironmentVariable("WANDELCROFT_CHROMIUM");
    return path && !path->empty() ? *path : DefaultChromium;
}

// A new private folder under the temporary folder; empty on failure.
std::filesystem::path makePrivateTempDir() {
    std::random_device random;
    for(int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path dir = platform::temporaryPath() / ("wandelcroft-engine-" + std::to_string(random()));
        if(platform::createPrivateDirectory(dir)) {
            return dir;
        }
    }
    return {};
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
    tempDir_ = makePrivateTempDir();
    if(tempDir_.empty() || !platform::createPrivateDirectory(tempDir_ / "home")) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating the engine's temporary folder failed");
        return false;
    }
    downloads_ = std::make_shared<DownloadTracker>(tempDir_ / "downloads");
    if(!platform::createPrivateDirectory(downloads_->folder())) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating the engine's download folder failed");
        return false;
    }
    profileDir_ = settings.cache_path.empty() ? tempDir_ / "profile" : std::filesystem::path(settings.cache_path.ToString());
    defaultBackground_ = settings.background_color;
    ignoreBrokenPipes();
    binary_ = chromiumBinary();
    pullsFrames_ = FrameScheduler::supports(binary_);
    chromiumArgs_ = buildChromiumArgs_(settings, application);
    chromiumEnvironment_ = fontEnvironment_();
    std::vector<std::string> characters = characterEnvironment();
    chromiumEnvironment_.insert(chromiumEnvironment_.end(), characters.begin(), characters.end());
    if(!startChromium_()) {
        return false;
    }
    client_->send("Browser.getVersion", Json::object(), "", [this, application](const Json&, const std::string& error) {
        onContextReady_(application, error);
    });
    return true;
}

bool BrowserEngine::startChromium_() {
    process_ = ChromiumProcess::start(binary_, chromiumArgs_, tempDir_ / "home", tempDir_ / "chromium.log", profileDir_,
                                      chromiumEnvironment_, tempDir_);
    if(!process_) {
        return false;
    }
    client_ = DevToolsClient::start(
        process_->commandFd(), process_->replyFd(),
        [this](const std::string& method, const Json& params, const std::string& sessionId) { onEvent_(method, params, sessionId); },
        [this]() { onEnd_(); });
    // Downloads go to the private folder under their guid; the tracker moves them on.
    client_->send("Browser.setDownloadBehavior",
                  {{"behavior", "allowAndName"}, {"downloadPath", downloads_->folder().string()}, {"eventsEnabled", true}});
    if(pullsFrames_) {
        frameScheduler_ = std::make_shared<FrameScheduler>(client_);
    }
    // Every new target arrives paused and attached: ours, popups, and the browser's own.
    client_->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    return true;
}

std::vector<std::string> BrowserEngine::buildChromiumArgs_(const CefSettings& settings, CefRefPtr<CefApp> application) {
    std::vector<std::string> args = {
        "--headless", "--remote-debugging-pipe", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-gpu",
        // As in CEF: history navigations load the page again.
        "--disable-back-forward-cache", "--user-data-dir=" + profileDir_.string(),
    };
    if(runningAsRoot()) {
        args.push_back("--no-sandbox");
    }
    if(pullsFrames_) {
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

CefRefPtr<Browser> BrowserEngine::createBrowser(CefRefPtr<CefClient> client, const std::string& url, const CefBrowserSettings& settings) {
    CefRefPtr<Browser> browser = new Browser(nextBrowserId_++, std::move(client), settings);
    browsers_.push_back(browser);
    browser->create(url);
    return browser;
}

void BrowserEngine::claimTarget(const std::string& targetId, Browser* browser) {
    auto session = unclaimedSessions_.find(targetId);
    if(session == unclaimedSessions_.end()) {
        waitingBrowsers_[targetId] = browser;
        return;
    }
    std::string sessionId = session->second;
    unclaimedSessions_.erase(session);
    browser->attach(sessionId);
}

void BrowserEngine::discardTarget(const std::string& targetId) {
    auto session = unclaimedSessions_.find(targetId);
    if(session != unclaimedSessions_.end()) {
        release_(session->second);
        unclaimedSessions_.erase(session);
    } else {
        discardedTargets_.insert(targetId);
    }
    client_->send("Target.closeTarget", {{"targetId", targetId}}, "", [targetId](const Json&, const std::string&) {
        if(BrowserEngine* engine = current()) {
            engine->discardedTargets_.erase(targetId);
        }
    });
}

void BrowserEngine::attachSession(const std::string& sessionId, Browser* browser) {
    sessions_[sessionId] = browser;
}

void BrowserEngine::forgetBrowser(Browser* browser) {
    if(frameScheduler_) {
        frameScheduler_->remove(browser);
    }
    std::erase_if(sessions_, [browser](const auto& entry) { return entry.second == browser; });
    std::erase_if(waitingBrowsers_, [browser](const auto& entry) { return entry.second == browser; });
    downloads_->forgetBrowser(browser);
    // Released later, never inside the browser's own call.
    CefRefPtr<Browser> keep = browser;
    std::erase_if(browsers_, [browser](const CefRefPtr<Browser>& entry) { return entry.get() == browser; });
    CefPostTask(TID_UI, [keep]() {});
}

void BrowserEngine::onEvent_(const std::string& method, const Json& params, const std::string& sessionId) {
    if(!sessionId.empty()) {
        auto session = sessions_.find(sessionId);
        if(session != sessions_.end()) {
            CefRefPtr<Browser> browser = session->second;
            browser->onEvent(method, params);
        }
        return;
    }
    if(method == "Target.attachedToTarget") {
        onAttachedToTarget_(params);
    } else if(method == "Browser.downloadWillBegin") {
        downloads_->onAnyDownloadWillBegin(params);
    } else if(method == "Browser.downloadProgress") {
        downloads_->onDownloadProgress(params);
    } else if(method == "Target.detachedFromTarget") {
        auto session = sessions_.find(params.value("sessionId", ""));
        if(session != sessions_.end()) {
            CefRefPtr<Browser> browser = session->second;
            browser->onGone();
        }
    }
}

void BrowserEngine::onAttachedToTarget_(const Json& params) {
    std::string sessionId = params.value("sessionId", "");
    const Json& targetInfo = params.at("targetInfo");
    std::string targetId = targetInfo.value("targetId", "");
    if(targetInfo.value("type", "") != "page") {
        release_(sessionId);
        return;
    }
    auto waiting = waitingBrowsers_.find(targetId);
    if(discardedTargets_.erase(targetId) > 0) {
        release_(sessionId);
    } else if(waiting != waitingBrowsers_.end()) {
        CefRefPtr<Browser> browser = waiting->second;
        waitingBrowsers_.erase(waiting);
        browser->attach(sessionId);
    } else if(!targetInfo.value("openerId", "").empty()) {
        onPopup_(sessionId, targetInfo);
    } else if(params.value("waitingForDebugger", false)) {
        // Probably a page we created whose reply is still on its way.
        unclaimedSessions_[targetId] = sessionId;
    } else {
        release_(sessionId);
    }
}

void BrowserEngine::onPopup_(const std::string& sessionId, const Json& targetInfo) {
    std::string targetId = targetInfo.value("targetId", "");
    std::string openerId = targetInfo.value("openerId", "");
    CefRefPtr<Browser> opener;
    for(const CefRefPtr<Browser>& browser : browsers_) {
        if(browser->targetId() == openerId) {
            opener = browser;
        }
    }
    CefBrowserSettings settings;
    CefRefPtr<CefClient> client = opener ? opener->decidePopup(targetInfo, settings) : nullptr;
    if(!client) {
        // Its requests fail, it runs (closing it paused wedges the opener: measured), then it goes.
        client_->send("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}}})}}, sessionId);
        client_->send("Runtime.runIfWaitingForDebugger", Json::object(), sessionId);
        client_->send("Target.closeTarget", {{"targetId", targetId}});
        return;
    }
    CefRefPtr<Browser> popup = new Browser(nextBrowserId_++, client, settings);
    browsers_.push_back(popup);
    popup->adoptPopup(targetId, sessionId);
}

void BrowserEngine::release_(const std::string& sessionId) {
    client_->send("Runtime.runIfWaitingForDebugger", Json::object(), sessionId);
    client_->send("Target.detachFromTarget", {{"sessionId", sessionId}});
}

void BrowserEngine::onEnd_() {
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Chromium has ended; closing every browser");
    std::vector<CefRefPtr<Browser>> browsers = browsers_;
    for(const CefRefPtr<Browser>& browser : browsers) {
        browser->onGone();
    }
    // Not inside the ended client's own call.
    CefPostTask(TID_UI, []() {
        if(BrowserEngine* engine = current()) {
            engine->recover_();
        }
    });
}

void BrowserEngine::recover_() {
    if(failed_ || !client_->ended()) {
        return;
    }
    frameScheduler_.reset();
    client_->stop();
    process_.reset();
    sessions_.clear();
    unclaimedSessions_.clear();
    waitingBrowsers_.clear();
    discardedTargets_.clear();
    auto now = std::chrono::steady_clock::now();
    std::erase_if(ends_, [now](auto end) { return now - end > RestartWindow; });
    ends_.push_back(now);
    if(ends_.size() >= MaxEndsInWindow) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Chromium has ended " << ends_.size() << " times within a minute; not starting it again");
        failed_ = true;
        return;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Starting Chromium again");
    if(!startChromium_()) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Chromium cannot be started again");
        failed_ = true;
    }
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
    if(process_) {
        if(!client_->ended()) {
            client_->send("Browser.close");
        }
        process_->closeCommandPipe();
        if(!process_->waitForExit(std::chrono::seconds(5))) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Chromium did not end in time; killing it");
        }
        process_->kill();
    }
    frameScheduler_.reset();
    if(client_) {
        client_->stop();
    }
    client_.reset();
    process_.reset();
    sessions_.clear();
    browsers_.clear();
    if(!tempDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tempDir_, ignored);
    }
}

}

bool CefBrowserHost::CreateBrowser(const CefWindowInfo&, CefRefPtr<CefClient> client, const CefString& url,
                                   const CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue>, CefRefPtr<CefRequestContext>) {
    engine::BrowserEngine* engine = engine::BrowserEngine::current();
    if(engine == nullptr || engine->ended() || !client || !client->GetRenderHandler()) {
        return false;
    }
    engine->createBrowser(client, url.ToString(), settings);
    return true;
}
