/*
 * Loads a plugin shared library, resolves its exported functions into a typed table and hands both
 * to a shared object that keeps the library loaded for as long as it lives. Loading runs in a
 * fixed order: required symbols, API version check, global log and panic callbacks, then optional
 * extensions, since each step calls functions bound earlier. A failure on the way logs a reason or
 * unloads the library, and the caller gets null. Afterwards the object serves option docs, version
 * and credits by calling through the table, copying plugin-allocated text into host strings.
 */
#include "ovra_plugin.hpp"

#include <cstdlib>

#include "platform.hpp"

namespace {

template <typename T>
struct Binding {
    const char* exportName;
    T OvraPlugin::APIFuncs::*field;
};

// The path handed to the loader: a bare name found next to the program is
// taken from there; anything else goes to the system's rules unchanged.
std::filesystem::path libraryPath(const std::string& fileName) {
    std::filesystem::path programDir = platform::executableDirectory();
    // With the program in /opt/app, "a.so" becomes /opt/app/a.so if that file exists and otherwise
    // stays "a.so"; "./a.so" contains a slash, so it is never looked up there.
    if(fileName.find('/') == std::string::npos && !programDir.empty() && platform::getFileAttributes(programDir / fileName)) {
        return programDir / fileName;
    }
    return std::filesystem::path(fileName);
}

void releaseLibrary(void* lib) {
    REQUIRE(platform::freeLibrary(lib));
}

// Binds one function by its export name, or logs why not and returns false.
template <typename T>
bool bindSymbol(void* lib, const std::string& fileName, OvraPlugin::APIFuncs& funcs, const char* exportName, T OvraPlugin::APIFuncs::*field) {
    void* symbol = platform::getLibrarySymbol(lib, exportName);
    if(symbol == nullptr) {
        std::string errorText = platform::libraryErrorText();
        ERROR_LOG("Loading symbol '", exportName, "' from ovra plugin ", fileName, " failed: ", errorText);
        return false;
    }
    // T is deduced from the member pointer, so the cast takes the signature declared in APIFuncs;
    // the lookup itself matched only the name.
    funcs.*field = reinterpret_cast<T>(symbol);
    return true;
}

// BIND(start) looks up "ovraPluginAPI_start" and stores it in funcs.start. It expands to the names
// lib, fileName and funcs, so a function using it must have all three in scope.
#define BIND(name) bindSymbol(lib, fileName, funcs, "ovraPluginAPI_" #name, &OvraPlugin::APIFuncs::name)

// The chain stops at the first missing symbol, so one failed load logs one symbol error.
bool bindRequired(void* lib, const std::string& fileName, OvraPlugin::APIFuncs& funcs) {
    return BIND(isAPIVersionSupported) && BIND(createVersionString) && BIND(createCreditsString)
        && BIND(malloc) && BIND(free) && BIND(initContext) && BIND(destroyContext) && BIND(start)
        && BIND(shutdown) && BIND(pumpEvents) && BIND(createPopupWindow) && BIND(closeWindow)
        && BIND(notifyWindowViewChanged) && BIND(setWindowCursor) && BIND(windowQualitySelectorQuery)
        && BIND(windowQualityChanged) && BIND(windowNeedsClipboardButtonQuery)
        && BIND(windowClipboardButtonPressed) && BIND(putClipboardContent) && BIND(putFileDownload)
        && BIND(startFileUpload) && BIND(cancelFileUpload) && BIND(getOptionDocs)
        && BIND(setGlobalLogCallback) && BIND(setGlobalPanicCallback) && BIND(isExtensionSupported);
}

// Calls into the plugin, so bindRequired must have succeeded first.
bool supports(OvraPlugin::APIFuncs& funcs, const char* extension) {
    return funcs.isExtensionSupported(OVRA_PLUGIN_API_VERSION, extension) != 0;
}

// An extension the plugin doesn't claim is skipped and its fields stay unbound; one it claims
// without exporting the functions fails the whole load.
bool bindExtensions(void* lib, const std::string& fileName, OvraPlugin::APIFuncs& funcs) {
    if(supports(funcs, "URINavigation") && !BIND(URINavigation_enable)) {
        return false;
    }
    if(supports(funcs, "PluginNavigationControlSupportQuery") && !BIND(PluginNavigationControlSupportQuery_query)) {
        return false;
    }
    if(supports(funcs, "WindowTitle") && !(BIND(WindowTitle_enable) && BIND(WindowTitle_notifyWindowTitleChanged))) {
        return false;
    }
    if(supports(funcs, "ZoomInput") && !BIND(ZoomInput_enable)) {
        return false;
    }
    return true;
}

#undef BIND

// Copies a text that the plugin allocated and hands the buffer back to it.
std::string takePluginString(char* str, OvraPluginAPI_free_Func freeFunc) {
    REQUIRE(str != nullptr);
    // The copy must come before the free, and the buffer goes back through the plugin's own free
    // because the host's allocator may be a different one.
    std::string ret(str);
    freeFunc(str);
    return ret;
}

const char* levelName(OvraPluginAPI_LogLevel logLevel, const std::string& fileName) {
    switch(logLevel) {
    case OVRA_PLUGIN_API_LOG_LEVEL_INFO:
        return "INFO";
    case OVRA_PLUGIN_API_LOG_LEVEL_WARNING:
        return "WARNING";
    case OVRA_PLUGIN_API_LOG_LEVEL_ERROR:
        return "ERROR";
    }
    // Reached when the plugin passes a value outside the enumerators; the message is still logged,
    // as INFO.
    WARNING_LOG("Incoming log message from ovra plugin ", fileName, " with unknown log level, defaulting to INFO");
    return "INFO";
}

}

std::shared_ptr<OvraPlugin> OvraPlugin::load(std::string fileName) {
    void* lib = platform::loadLibrary(libraryPath(fileName));
    if(lib == nullptr) {
        std::string errorText = platform::libraryErrorText();
        ERROR_LOG("Loading ovra plugin library '", fileName, "' failed: ", errorText);
        return nullptr;
    }
    auto funcs = std::make_unique<APIFuncs>();
    if(!bindRequired(lib, fileName, *funcs)) {
        releaseLibrary(lib);
        return nullptr;
    }
    // Needs the bound table, and comes before any other call into the plugin.
    if(!funcs->isAPIVersionSupported(OVRA_PLUGIN_API_VERSION)) {
        ERROR_LOG("Ovra plugin ", fileName, " does not support API version ", (uint64_t)OVRA_PLUGIN_API_VERSION);
        releaseLibrary(lib);
        return nullptr;
    }
    // Each registration gets its own heap copy of the name, because each is released by its own
    // deleter call; sharing one string would delete it twice.
    funcs->setGlobalLogCallback(OVRA_PLUGIN_API_VERSION, pluginLogCallback, new std::string(fileName), deletePluginCallbackData);
    funcs->setGlobalPanicCallback(OVRA_PLUGIN_API_VERSION, pluginPanicCallback, new std::string(fileName), deletePluginCallbackData);
    if(!bindExtensions(lib, fileName, *funcs)) {
        releaseLibrary(lib);
        return nullptr;
    }
    // From here the object owns lib, and its destructor does the unloading.
    return std::shared_ptr<OvraPlugin>(new OvraPlugin(std::move(fileName), lib, OVRA_PLUGIN_API_VERSION, std::move(funcs)));
}

OvraPlugin::OvraPlugin(std::string fileName, void* lib, uint64_t apiVersion, std::unique_ptr<APIFuncs> apiFuncs)
    : fileName_(std::move(fileName)),
      lib_(lib),
      apiVersion_(apiVersion),
      apiFuncs_(std::move(apiFuncs))
{}

// Runs before the members are destroyed, and every pointer in apiFuncs_ is dead afterwards.
// OvraContext holds a shared_ptr to its plugin, which keeps the library loaded while a context
// exists.
OvraPlugin::~OvraPlugin() {
    REQUIRE(platform::freeLibrary(lib_));
}

std::vector<OptionDoc> OvraPlugin::getOptionDocs() {
    std::vector<OptionDoc> docs;
    // The callback appends to this local vector through the data pointer, so the plugin may call
    // it only until getOptionDocs returns.
    apiFuncs_->getOptionDocs(apiVersion_, getOptionDocsCallback, &docs);
    return docs;
}

std::string OvraPlugin::getVersionString() {
    return takePluginString(apiFuncs_->createVersionString(), apiFuncs_->free);
}

std::string OvraPlugin::getCreditsString() {
    return takePluginString(apiFuncs_->createCreditsString(), apiFuncs_->free);
}

void OvraPlugin::getOptionDocsCallback(void* data, const char* name, const char* valSpec, const char* desc, const char* defaultValStr) {
    catchAtPluginAPIBoundary(__FILE__, __LINE__, [&]() {
        static_cast<std::vector<OptionDoc>*>(data)->push_back({name, valSpec, desc, defaultValStr});
    });
}

void pluginLogCallback(void* data, OvraPluginAPI_LogLevel logLevel, const char* location, const char* msg) {
    catchAtPluginAPIBoundary(__FILE__, __LINE__, [&]() {
        const std::string& fileName = *static_cast<const std::string*>(data);
        LogWriter(levelName(logLevel, fileName), fileName + " " + location)(msg);
    });
}

void pluginPanicCallback(void* data, const char* location, const char* msg) {
    catchAtPluginAPIBoundary(__FILE__, __LINE__, [&]() {
        const std::string& fileName = *static_cast<const std::string*>(data);
        PanicWriter(fileName + " " + location).panic(msg);
    });
    // Keeps control from ever returning to the plugin after a panic, even if the guarded body
    // above comes back.
    std::abort();
}

// The cast must name the type allocated in load, since deleting through any other type would be
// undefined.
void deletePluginCallbackData(void* data) {
    delete static_cast<std::string*>(data);
}
