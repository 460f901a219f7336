/*
 * Exercises the plugin through its table of C functions, as a host program would, from single
 * calls up to a full start and shutdown. Most tests load a Library and call its api directly, and
 * context options are judged by the error text that initContext hands back. The last test uses a
 * TestHost, which runs a started plugin with an HTTP port. Log lines and sink counters are shared
 * by the whole process, so tests that look for exact numbers note the value beforehand and compare
 * the difference.
 */
#include "test_host.hpp"

#include <gtest/gtest.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace test_host {
namespace {

using namespace std::chrono_literals;

// Reads until the server closes the connection, so the request has to ask for that; on a
// connection kept alive the loop would go on waiting after the answer.
std::string rawExchange(uint16_t port, const std::string& request) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.sendBytes(request.data(), (int)request.size());
    std::string response;
    char buf[65536];
    int n;
    while((n = socket.receiveBytes(buf, sizeof(buf))) > 0) {
        response.append(buf, (size_t)n);
    }
    return response;
}

// Each extra header line must bring its own line break, because the blank line that ends the head
// follows directly.
std::string httpGet(uint16_t port, const std::string& path, const std::string& extraHeaderLines = "") {
    return rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaderLines + "\r\n");
}

std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

// The text was allocated by the plugin, so it is copied and then given back through the plugin's
// own free. A null pointer reads as "(null)", since a std::string must not be built from null.
std::string takeString(const PluginAPI& api, char* text) {
    std::string ret = text != nullptr ? text : "(null)";
    api.free(text);
    return ret;
}

TEST(PluginLibrary, VersionCreditsAndExtensionsAnswerAsSpecified) {
    Library library;
    const PluginAPI& api = library.api;
    EXPECT_EQ(takeString(api, api.createVersionString()), "Ambertallow 0.9.9.0");

    std::string credits = takeString(api, api.createCreditsString());
    EXPECT_EQ(credits.size(), 622u);
    EXPECT_TRUE(credits.starts_with("Ambertallow"));
    EXPECT_TRUE(credits.ends_with("\n"));
    EXPECT_EQ(credits.find("\n\n\n"), std::string::npos);
    size_t paragraphs = 1;
    // Each separator found adds one paragraph, and the search resumes behind it, so five
    // paragraphs mean four separators. The check against three line breaks in a row keeps a wider
    // gap from upsetting the count.
    for(size_t pos = credits.find("\n\n"); pos != std::string::npos; pos = credits.find("\n\n", pos + 2)) {
        ++paragraphs;
    }
    EXPECT_EQ(paragraphs, 5u);
    size_t poco = credits.find("POCO"), jpeg = credits.find("libjpeg-turbo"), zlib = credits.find("\nzlib\n"), ssl = credits.find("OpenSSL");
    EXPECT_TRUE(poco < jpeg && jpeg < zlib && zlib < ssl) << credits;

    struct Version {
        uint64_t value;
        int supported;
    };
    // The third value equals the supported version in its low 32 bits, so it would pass if the
    // number were cut to 32 bits on the way.
    for(Version v : {Version{2000000, 1}, Version{1999999, 0}, Version{2000000 + (1ull << 32), 0}, Version{0, 0}}) {
        EXPECT_EQ(api.isAPIVersionSupported(v.value), v.supported) << v.value;
    }

    struct Extension {
        const char* name;
        int supported;
    };
    // Names have to match as a whole and in case: neither the lower-case form nor the beginning of
    // a supported name is accepted.
    for(Extension e : {
        Extension{"URINavigation", 1}, Extension{"PluginNavigationControlSupportQuery", 1}, Extension{"WindowTitle", 0},
        Extension{"ZoomInput", 0}, Extension{"urinavigation", 0}, Extension{"URINav", 0}, Extension{"", 0},
    }) {
        EXPECT_EQ(api.isExtensionSupported(OVRA_PLUGIN_API_VERSION, e.name), e.supported) << e.name;
    }
}

TEST(PluginLibrary, OptionDocsListTheSixOptionsInOrder) {
    Library library;
    std::vector<std::vector<std::string>> rows;
    // The callback is a plain C function pointer, so the lambda cannot capture, and the rows reach
    // it through the data pointer.
    library.api.getOptionDocs(OVRA_PLUGIN_API_VERSION, [](void* data, const char* name, const char* valSpec, const char* desc, const char* def) {
        ((std::vector<std::vector<std::string>>*)data)->push_back({name, valSpec, desc, def});
    }, &rows);
    ASSERT_EQ(rows.size(), 6u);
    const std::vector<std::vector<std::string>> expected = {
        {"default-quality", "QUALITY", "initial image quality for each window (10..100 or PNG)", "default: PNG"},
        {"http-listen-addr", "IP:PORT", "bind address and port for the HTTP server", "default: 127.0.0.1:8080"},
        {"http-max-threads", "COUNT", "maximum number of HTTP server threads", "default: 100"},
        {"http-auth", "USER:PASSWORD", "if nonempty, the client is required to authenticate using HTTP basic authentication "
            "with given username and password; if the special value 'env' is specified, the value is read from the "
            "environment variable HTTP_AUTH_CREDENTIALS", "default empty"},
        {"quality-selector", "YES/NO", "make image quality adjustable using a quality selector widget", "default: yes"},
        {"navigation-forwarding", "YES/NO", "forward client back/forward buttons to the program; may have compatibility "
            "issues with some clients", "default: yes"},
    };
    EXPECT_EQ(rows, expected);
}

// The error text of initContext for the options, or "ok" when a context was made.
std::string initResult(const PluginAPI& api, const Options& options) {
    // The arrays only borrow the characters of the options, which the caller keeps alive during
    // the call. On failure the error text is taken over and freed; on success it must have stayed
    // null, and the context is destroyed again.
    std::vector<const char*> names;
    std::vector<const char*> values;
    for(const std::pair<std::string, std::string>& option : options) {
        names.push_back(option.first.c_str());
        values.push_back(option.second.c_str());
    }
    char* error = nullptr;
    OvraPluginAPI_Context* ctx = api.initContext(OVRA_PLUGIN_API_VERSION, names.data(), values.data(), names.size(), "p", &error);
    if(ctx == nullptr) {
        return takeString(api, error);
    }
    EXPECT_EQ(error, nullptr);
    api.destroyContext(ctx);
    return "ok";
}

TEST(PluginContext, OptionsAreCheckedWithTheirErrorTexts) {
    Library library;
    struct Case {
        Options options;
        const char* expected;
    };
    // Numbers may have a leading space or plus sign but nothing behind them, and PNG is accepted
    // in any case. Credentials are split at the first colon and both halves must be nonempty, so
    // "u::" passes with the password ":", while "user:" fails. Their error text leaves the value
    // out, unlike the others. "ENV" is not the special word "env" and fails for want of a colon.
    // An option may be given twice, and an unknown name is reported even when an invalid value
    // follows it.
    const Case cases[] = {
        {{}, "ok"},
        {{{"default-quality", "PNG"}}, "ok"},
        {{{"default-quality", "Png"}}, "ok"},
        {{{"default-quality", "10"}}, "ok"},
        {{{"default-quality", "100"}}, "ok"},
        {{{"default-quality", "+50"}}, "ok"},
        {{{"default-quality", " 50"}}, "ok"},
        {{{"default-quality", "9"}}, "Invalid value '9' for option default-quality"},
        {{{"default-quality", "101"}}, "Invalid value '101' for option default-quality"},
        {{{"default-quality", "50%"}}, "Invalid value '50%' for option default-quality"},
        {{{"default-quality", "50 "}}, "Invalid value '50 ' for option default-quality"},
        {{{"default-quality", ""}}, "Invalid value '' for option default-quality"},
        {{{"http-listen-addr", "nonsense"}}, "Invalid value 'nonsense' for option http-listen-addr"},
        {{{"http-max-threads", "0"}}, "Invalid value '0' for option http-max-threads"},
        {{{"http-max-threads", "-3"}}, "Invalid value '-3' for option http-max-threads"},
        {{{"http-max-threads", "1"}}, "ok"},
        {{{"http-max-threads", "100000"}}, "ok"},
        {{{"http-auth", ""}}, "ok"},
        {{{"http-auth", "user:pass"}}, "ok"},
        {{{"http-auth", "u::"}}, "ok"},
        {{{"http-auth", "user"}}, "Invalid value for option http-auth"},
        {{{"http-auth", ":pass"}}, "Invalid value for option http-auth"},
        {{{"http-auth", ":"}}, "Invalid value for option http-auth"},
        {{{"http-auth", "user:"}}, "Invalid value for option http-auth"},
        {{{"http-auth", "ENV"}}, "Invalid value for option http-auth"},
        {{{"quality-selector", "Yes"}}, "ok"},
        {{{"quality-selector", "ENABLED"}}, "ok"},
        {{{"quality-selector", "0"}}, "ok"},
        {{{"quality-selector", "Off"}}, "Invalid value 'Off' for option quality-selector"},
        {{{"navigation-forwarding", "maybe"}}, "Invalid value 'maybe' for option navigation-forwarding"},
        {{{"HTTP-AUTH", "a:b"}}, "Unrecognized option 'HTTP-AUTH'"},
        {{{"default-quality", "50"}, {"default-quality", "png"}}, "ok"},
        {{{"default-quality", "50"}, {"x", "1"}}, "Unrecognized option 'x'"},
        {{{"x", "1"}, {"default-quality", "1"}}, "Unrecognized option 'x'"},
    };
    for(const Case& c : cases) {
        std::string description;
        for(const auto& option : c.options) {
            description += option.first + "=" + option.second + " ";
        }
        EXPECT_EQ(initResult(library.api, c.options), c.expected) << description;
    }
}

TEST(PluginContext, HttpAuthFromTheEnvironmentIsReadOnceAndRemoved) {
    Library library;
    // The variable may be inherited from the shell, so it is removed first. Missing and empty are
    // different failures: only the first has a text of its own. After a success the variable is
    // gone, so a second context could not read it again.
    unsetenv("HTTP_AUTH_CREDENTIALS");
    EXPECT_EQ(initResult(library.api, {{"http-auth", "env"}}),
              "Option http-auth set to 'env' but environment variable HTTP_AUTH_CREDENTIALS is missing");
    setenv("HTTP_AUTH_CREDENTIALS", "", 1);
    EXPECT_EQ(initResult(library.api, {{"http-auth", "env"}}), "Invalid value for option http-auth");
    setenv("HTTP_AUTH_CREDENTIALS", "user:secret", 1);
    EXPECT_EQ(initResult(library.api, {{"http-auth", "env"}}), "ok");
    EXPECT_EQ(std::getenv("HTTP_AUTH_CREDENTIALS"), nullptr);
}

TEST(PluginContext, CreatedAndDestroyedWithoutStartOnlyLogsTwoLines) {
    Library library;
    // Taken once the library is loaded, so that only the lines of the context are counted.
    size_t before = Library::logLines().size();
    EXPECT_EQ(initResult(library.api, {}), "ok");
    std::vector<std::string> lines = Library::logLines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_NE(lines[before].find("Creating ambertallow plugin context"), std::string::npos);
    EXPECT_NE(lines[before + 1].find("Destroying ambertallow plugin context"), std::string::npos);
}

TEST(PluginLibrary, SinkDestructorsRunOnceAtUnload) {
    int logBefore = Library::logSinkDestroyed;
    int panicBefore = Library::panicSinkDestroyed;
    {
        // The inner scope unloads the library at its end; until then neither sink may be
        // destroyed, because the plugin can still log or panic.
        Library library;
        EXPECT_EQ(Library::logSinkDestroyed, logBefore);
    }
    EXPECT_EQ(Library::logSinkDestroyed, logBefore + 1);
    EXPECT_EQ(Library::panicSinkDestroyed, panicBefore + 1);
}

TEST(PluginContext, StartsServesAndShutsDownInPhases) {
    std::optional<TestHost> host;
    host.emplace();
    std::string response = httpGet(host->port(), "/nothing-here");
    EXPECT_TRUE(statusLine(response).starts_with("HTTP/1.1 400")) << response;
    host->shutdown();
    std::vector<std::string> lines = Library::logLines();
    std::vector<std::string> phases = {
        "Starting plugin", "Shutting down plugin", "Shutting down HTTP server", "HTTP server shutdown complete",
        "Shutting down task queue", "Task queue shutdown complete", "Plugin shutdown complete",
    };
    size_t next = 0;
    // Walks the log once and moves to the next phase only when the current one is found, so other
    // lines may stand in between. If "Task queue shutdown complete" came before "Shutting down
    // task queue", the walk would stop at index 5 and the message would name that phase.
    for(const std::string& line : lines) {
        if(next < phases.size() && line.find(phases[next]) != std::string::npos) {
            ++next;
        }
    }
    EXPECT_EQ(next, phases.size()) << "missing or out of order: " << (next < phases.size() ? phases[next] : "");
    EXPECT_EQ(host->events().back(), "shutdownComplete");
}

}
}
