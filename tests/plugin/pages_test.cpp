/*
 * Checks the HTML pages that the writers produce, first as exact text and then by running their
 * scripts. Writers are called through render, and expected pages are either spelled out or built
 * by onLoadPage and historyStepPage. For the script tests, scriptsOf cuts the code out of a page
 * and runMujs runs it in an external interpreter, with small objects standing in for the browser
 * and printed lines as the result. The mujs command must therefore be on the path.
 */
#include "key.hpp"
#include "page_files.hpp"
#include "pages.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace ambertallow {
namespace {

// Args is deduced from the writer alone, since a braced list takes no part in deduction; that is
// what lets callers write {programName, prefix} without naming the type.
template <typename Args>
std::string render(void (*writer)(std::ostream&, const Args&), const Args& args) {
    std::stringstream out;
    writer(out, args);
    return out.str();
}

const std::string programName = "Wandelcroft";
// The prefix has no slash at its end while a target has one, and a page puts a slash between them:
// /5/abc and prev/ give /5/abc/prev/, and the empty target gives /5/abc/.
const std::string prefix = "/5/abc";
const std::string prevTarget = "prev/";
const std::string noTarget = "";
const std::string token = "T0kenT0kenT0kenT0kenT0kenT0ken12";

// A page whose script does one thing on load, followed by more script.
std::string onLoadPage(const std::string& title, const std::string& statement, const std::string& body = "",
                       const std::string& moreScript = "") {
    // The statement is indented and ended here, but body and moreScript are inserted as they are,
    // so each must bring its own final newline to match a page.
    return "<html>\n<head>\n<title>" + title + "</title>\n"
           "<script type=\"text/javascript\">\n"
           "function onLoad() {\n"
           "    " + statement + "\n"
           "}\n"
           "window.onload = onLoad;\n" +
           moreScript +
           "</script>\n"
           "</head>\n"
           "<body>\n" + body + "</body>\n"
           "</html>\n";
}

// A page of the window's history steps: one thing on load, and a reload when
// the browser shows it again from its back-forward cache.
std::string historyStepPage(const std::string& statement) {
    return onLoadPage(
        "Wandelcroft",
        statement,
        "",
        "window.onpageshow = function(e) {\n"
        "    if(e && e.persisted) {\n"
        "        window.location.reload();\n"
        "    }\n"
        "};\n"
    );
}

// Spelled out without onLoadPage, so the frame that the helper builds for other cases is also held
// against literal text.
TEST(Pages, ClipboardOpenerOpensTheClipboardPageInASmallWindow) {
    EXPECT_EQ(
        render(writeClipboardOpenerHTML, {programName}),
        "<html>\n"
        "<head>\n"
        "<title>Wandelcroft</title>\n"
        "<script type=\"text/javascript\">\n"
        "function onLoad() {\n"
        "    window.open(\"/clipboard/\", \"_blank\", \"width=400,height=300,resizable=no\");\n"
        "}\n"
        "window.onload = onLoad;\n"
        "</script>\n"
        "</head>\n"
        "<body>\n"
        "</body>\n"
        "</html>\n"
    );
}

TEST(Pages, ScriptPagesAreWrittenInFull) {
    struct Case {
        std::string page;
        std::string expected;
    };
    // Code for timers is a string within a string: three backslashes and a quote in this source
    // become a backslash and a quote in the page, and a plain quote in the code that the timer
    // evaluates.
    const Case cases[] = {
        {
            render(writeDownloadHTML, {programName, prefix, 3, "report.pdf"}),
            onLoadPage("Wandelcroft", "window.location.href = \"/5/abc/download/3/report.pdf\";"),
        },
        {
            render(writeUploadOpenerHTML, {programName, prefix}),
            onLoadPage("Wandelcroft", "window.open(\"/5/abc/upload/\", \"_blank\", \"width=350,height=120,resizable=no\");"),
        },
        {
            render(writeUploadCompleteHTML, {programName}),
            onLoadPage("Wandelcroft file upload", "setTimeout(\"window.close()\", 100);", "<p>Upload complete.</p>\n"),
        },
        {
            render(writeUploadCanceledHTML, {programName}),
            onLoadPage("Wandelcroft file upload", "setTimeout(\"window.close()\", 100);", "<p>Upload canceled.</p>\n"),
        },
        {
            render(writePopupOpenerHTML, {programName, prefix, prevTarget}),
            onLoadPage("Wandelcroft", "window.open(\"/5/abc/prev/\");"),
        },
        {
            render(writePopupOpenerHTML, {programName, prefix, noTarget}),
            onLoadPage("Wandelcroft", "window.open(\"/5/abc/\");"),
        },
        {
            render(writeRedirectHTML, {programName, prefix, prevTarget}),
            historyStepPage("window.location.href = \"/5/abc/prev/\";"),
        },
        {
            render(writeRedirectHTML, {programName, prefix, noTarget}),
            historyStepPage("window.location.href = \"/5/abc/\";"),
        },
        {
            render(writeForwardToNextHTML, {programName, prefix}),
            historyStepPage("setTimeout(\"window.location.href = \\\"/5/abc/next/\\\";\", 0);"),
        },
        {
            render(writeDelayedReloadHTML, {programName, prefix}),
            historyStepPage("setTimeout(\"window.location.href = \\\"/5/abc/\\\";\", 100);"),
        },
        {
            render(writeBackThenReloadHTML, {programName, prefix}),
            historyStepPage(
                "setTimeout(\"if(window.history.length > 1) { window.history.back(); } "
                "else if(window.location.replace) { window.location.replace(\\\"/5/abc/\\\"); } "
                "else { window.location.href = \\\"/5/abc/\\\"; }\", 100);"
            ),
        },
        {
            render(writeHistoryForwardHTML, {programName}),
            historyStepPage("setTimeout(\"window.history.forward()\", 100);"),
        },
    };
    for(size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].page, cases[i].expected) << "case " << i;
    }
}

TEST(Pages, ClipboardPageIsWrittenInFull) {
    // The text goes in already escaped and must come out unchanged: the writer does not escape, so
    // its caller has to. HTML parsers drop a newline right after the textarea tag, so the one
    // written there protects a text that itself begins with a newline.
    EXPECT_EQ(
        render(writeClipboardHTML, {programName, "a &lt; b\n&amp;", token}),
        "<html>\n"
        "<head>\n"
        "<title>Wandelcroft clipboard</title>\n"
        "<style type=\"text/css\">\n"
        "body { overflow: hidden; }\n"
        "textarea { position: absolute; top: 0px; left: 0px; width: 400px; height: 260px; }\n"
        "input { position: absolute; top: 260px; height: 40px; width: 200px; }\n"
        ".get { left: 0px; }\n"
        ".set { left: 200px; }\n"
        "</style>\n"
        "<script type=\"text/javascript\">\n"
        "function onLoad() {\n"
        "    var field = document.forms[0].elements[0];\n"
        "    field.focus();\n"
        "    field.select();\n"
        "}\n"
        "window.onload = onLoad;\n"
        "</script>\n"
        "</head>\n"
        "<body>\n"
        "<form method=\"POST\" action=\"/clipboard/\">\n"
        "<textarea name=\"text\">\n"
        "a &lt; b\n&amp;</textarea>\n"
        "<input type=\"hidden\" name=\"mode\" value=\"set\">\n"
        "<input type=\"hidden\" name=\"csrftoken\" value=\"T0kenT0kenT0kenT0kenT0kenT0ken12\">\n"
        "<input type=\"submit\" class=\"set\" value=\"Set clipboard\">\n"
        "</form>\n"
        "<form method=\"POST\" action=\"/clipboard/\">\n"
        "<input type=\"hidden\" name=\"mode\" value=\"get\">\n"
        "<input type=\"hidden\" name=\"csrftoken\" value=\"T0kenT0kenT0kenT0kenT0kenT0ken12\">\n"
        "<input type=\"submit\" class=\"get\" value=\"Get clipboard\">\n"
        "</form>\n"
        "</body>\n"
        "</html>\n"
    );
}

TEST(Pages, UploadFormIsWrittenInFull) {
    // The page's scripts address forms and fields by position. forms[2] is the empty last form,
    // which takes the Uploading message, and elements[1] is the hidden filename field right after
    // the file input, so reordering the markup breaks the scripts.
    EXPECT_EQ(
        render(writeUploadFormHTML, {programName, prefix, token}),
        "<html>\n"
        "<head>\n"
        "<title>Wandelcroft file upload</title>\n"
        "<style type=\"text/css\">\n"
        "body { overflow: hidden; }\n"
        ".file { position: absolute; top: 10px; left: 10px; }\n"
        ".msg { position: absolute; top: 45px; left: 10px; }\n"
        ".cancel { position: absolute; top: 80px; left: 0px; width: 175px; height: 40px; }\n"
        ".upload { position: absolute; top: 80px; left: 175px; width: 175px; height: 40px; }\n"
        "</style>\n"
        "<script type=\"text/javascript\">\n"
        "function onUpload() {\n"
        "    document.forms[2].innerHTML = \"<span class=\\\"msg\\\">Uploading...</span>\";\n"
        "    return true;\n"
        "}\n"
        "function onLoad() {\n"
        "    var field = document.forms[0].elements[0];\n"
        "    field.focus();\n"
        "    field.select();\n"
        "}\n"
        "window.onload = onLoad;\n"
        "</script>\n"
        "</head>\n"
        "<body>\n"
        "<form method=\"POST\" action=\"/5/abc/upload/\" enctype=\"multipart/form-data\" onsubmit=\"return onUpload()\">\n"
        "<input type=\"file\" class=\"file\" name=\"file\" onchange=\"this.form.elements[1].value = this.value\">\n"
        "<input type=\"hidden\" name=\"filename\" value=\"\">\n"
        "<input type=\"hidden\" name=\"mode\" value=\"upload\">\n"
        "<input type=\"hidden\" name=\"csrftoken\" value=\"T0kenT0kenT0kenT0kenT0kenT0ken12\">\n"
        "<input type=\"submit\" class=\"upload\" value=\"Upload\">\n"
        "</form>\n"
        "<form method=\"POST\" action=\"/5/abc/upload/\">\n"
        "<input type=\"hidden\" name=\"mode\" value=\"cancel\">\n"
        "<input type=\"hidden\" name=\"csrftoken\" value=\"T0kenT0kenT0kenT0kenT0kenT0ken12\">\n"
        "<input type=\"submit\" class=\"cancel\" value=\"Cancel\">\n"
        "</form>\n"
        "<form>\n"
        "</form>\n"
        "</body>\n"
        "</html>\n"
    );
}

std::string mainPage(const std::vector<int>& mask, uint64_t mainIdx = 7) {
    std::string lines = snakeOilKeyLines(mask);
    return render(writeMainHTML, {programName, prefix, mainIdx, nonCharKeyListString, lines});
}

TEST(Pages, MainPageHasItsHeadParametersAndBody) {
    std::string page = mainPage({11, 22, 33});
    // Only the two ends are compared in full; the long client script between them is left to the
    // script tests further down. The index 7 arrives in the script as a quoted string, not a
    // number.
    EXPECT_TRUE(page.starts_with(
        "<html>\n<head>\n<title>Wandelcroft</title>\n"
        "<meta http-equiv=\"imagetoolbar\" content=\"no\">\n"
        "<style type=\"text/css\">\n"
        "body { overflow: hidden; }\n"
        "img { position: absolute; top: 0px; left: 0px; }\n"
        "iframe { display: none; position: absolute; z-index: 1; }\n"
        "input { position: absolute; z-index: 1; left: -50px; top: -50px; width: 40px; height: 40px; }\n"
        ".handCursor { cursor: pointer; cursor: hand; }\n"
        ".normalCursor { cursor: default; }\n"
        ".textCursor { cursor: text; }\n"
        "</style>\n"
        "<script type=\"text/javascript\">\n"
        "var programName = \"Wandelcroft\";\n"
        "var pathPrefix = \"/5/abc\";\n"
        "var mainIdx = \"7\";\n"
        "var nonCharKeyList = new Array(8,9,13,16,17,18,20,27,32,33,34,35,36,37,38,39,40,45,46,91,93,"
        "112,113,114,115,116,117,118,119,120,121,122,123,144);\n"
        "var snakeOilKeyCipherKey = new Array();\n"
        "function pushSnakeOil(values) {\n"
    )) << page;
    EXPECT_TRUE(page.ends_with(
        "</script>\n"
        "</head>\n"
        "<body>\n"
        "<img>\n"
        "<img>\n"
        "<form></form>\n"
        "<form></form>\n"
        "<form></form>\n"
        "<form><input type=\"text\"></form>\n"
        "</body>\n"
        "</html>\n"
    ));
    // The mask lines follow the definition of pushSnakeOil.
    EXPECT_NE(page.find("\n}\npushSnakeOil(new Array(11,22,33));\n"), std::string::npos);
    for(const char* constant : {
            "var imgLoadRetryInterval = 3000;", "var imgLoadMaxRetries = 10;",
            "var minIframeLoadInterval = 2000;", "var eventDelay = 10;"}) {
        EXPECT_NE(page.find(constant), std::string::npos) << constant;
    }
}

TEST(Pages, KeyMaskLinesHoldThirtyNumbersEach) {
    // An empty mask gives no line at all, and the last line has no newline after it.
    EXPECT_EQ(snakeOilKeyLines({}), "");
    EXPECT_EQ(snakeOilKeyLines({0, 255}), "pushSnakeOil(new Array(0,255));");
    std::vector<int> mask(31);
    for(int i = 0; i < 31; ++i) {
        mask[i] = i;
    }
    EXPECT_EQ(
        snakeOilKeyLines(mask),
        "pushSnakeOil(new Array(0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29));\n"
        "pushSnakeOil(new Array(30));"
    );

    std::string lines = snakeOilKeyLines(std::vector<int>(2000, 5));
    // 2000 is 66 times 30 plus 20, which makes 67 lines with 66 newlines between them.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 66);
    std::string last = lines.substr(lines.rfind('\n') + 1);
    EXPECT_EQ(last, "pushSnakeOil(new Array(5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5));") << "20 numbers";
}

// Entities that HTML 4 browsers know: the apostrophe only by its number.
TEST(Pages, EscapeHTMLReplacesTheFiveSpecialCharacters) {
    // An existing entity is escaped again, so text must pass through exactly once. Bytes above
    // 0x7F pass unchanged, which keeps UTF-8 sequences intact, and the NUL case gives its length
    // of 8 because a string built from the literal alone would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a < b > c", "a &lt; b &gt; c"},
        {"&amp;", "&amp;amp;"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
        {"gr\xC3\xBC\xC3\x9F <\xE2\x82\xAC>", "gr\xC3\xBC\xC3\x9F &lt;\xE2\x82\xAC&gt;"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for(const auto& [text, expected] : cases) {
        EXPECT_EQ(escapeHTML(text), expected) << text;
    }
}

TEST(Pages, HTMLResponseSendsTheRenderedPageWithoutCaching) {
    test::ServerFixture server([](std::shared_ptr<HTTPRequest> request) {
        sendHTMLResponse(*request, 200, writeHistoryForwardHTML, {programName}, true, {{"X-Extra", "1"}});
    });
    std::string response = test::httpGet(server.port(), "/");
    std::string page = render(writeHistoryForwardHTML, {programName});
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    // One search for the whole run of headers also fixes their order, with the extra header last.
    // The length is counted in bytes of a page rendered separately with the same arguments.
    EXPECT_NE(
        response.find(
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Length: " + std::to_string(page.size()) + "\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\n"
            "Pragma: no-cache\r\n"
            "Expires: 0\r\n"
            "X-Extra: 1\r\n"
        ),
        std::string::npos
    ) << response;
    EXPECT_EQ(test::responseBody(response), page);
}

// Runs a script with mujs, an interpreter of ECMAScript 5 without later
// syntax; the exit status and everything it printed.
std::pair<int, std::string> runMujs(const std::string& script) {
    // The process id keeps test processes that run at the same time apart; within one process each
    // call writes and then removes the same file, so calls must not overlap.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ambertallow-pages-" + std::to_string(getpid()) + ".js");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before mujs opens it.
    std::ofstream(path) << script;
    FILE* pipe = popen(("mujs " + path.string() + " 2>&1").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    // EXPECT_NE above does not stop the function, so a null pipe is checked again here and gives a
    // status of -1 below.
    while(pipe && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    // pclose waits for the interpreter and returns a wait status, not an exit code; an end by
    // signal is reported to the caller as -1.
    int status = pipe ? pclose(pipe) : -1;
    std::filesystem::remove(path);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Whether the code parses, without running it.
testing::AssertionResult parses(const std::string& code) {
    // Wrapping the code in a function that is not called gets it parsed but not run, and also
    // allows a handler such as return onUpload(), which would be an error at top level. The
    // newline after the code ends a line comment that might close it.
    auto [status, output] = runMujs("function neverCalled() {\n" + code + "\n}\n");
    if(status == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << output << "in:\n" << code;
}

// The code of every script block and every event-handler attribute of a page.
// The blocks are cut out with plain searches: std::regex recurses once a
// character, and a long block (the main page's) can run it out of stack.
std::vector<std::string> scriptsOf(const std::string& page) {
    // Blocks come first in the result and handlers after them, so callers that want a page's main
    // script take element 0.
    std::vector<std::string> scripts;
    const std::string blockStart = "<script type=\"text/javascript\">\n";
    const std::string blockEnd = "</script>";
    for(size_t start = page.find(blockStart); start != std::string::npos; start = page.find(blockStart, start)) {
        // From here start is the first character of the code; after the block it moves past the
        // end tag, so that the next search cannot find the same block again.
        start += blockStart.size();
        size_t end = page.find(blockEnd, start);
        if(end == std::string::npos) {
            break;
        }
        scripts.push_back(page.substr(start, end - start));
        start = end + blockEnd.size();
    }
    // The pattern wants a space before the name and none around the equals sign, so window.onload
    // = onLoad is no match. A handler's code must hold no double quote, as the match ends at the
    // first one.
    static const std::regex handler(" on[a-z]+=\"([^\"]*)\"");
    for(std::sregex_iterator it(page.begin(), page.end(), handler), end; it != end; ++it) {
        scripts.push_back((*it)[1]);
    }
    return scripts;
}

TEST(PageScripts, CheckerRefusesSyntaxNewerThanItsLanguage) {
    // Shows that parses can fail: old syntax passes, while arrow functions, template strings and a
    // plain mistake are refused. Without this, the tests below could pass on a checker that
    // accepts everything.
    EXPECT_TRUE(parses("var a = 1;"));
    EXPECT_FALSE(parses("let a = () => 1;"));
    EXPECT_FALSE(parses("var a = `template`;"));
    EXPECT_FALSE(parses("var a = ;"));
}

// The files of the pages folder with the given extension, by name.
std::map<std::string, std::string> pageFilesOnDisk(const std::string& extension) {
    std::map<std::string, std::string> files;
    for(const auto& entry : std::filesystem::directory_iterator(AMBERTALLOW_PAGES_DIR)) {
        if(entry.path().extension() == extension) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            files[entry.path().filename().string()] = bytes.str();
        }
    }
    return files;
}

TEST(PageScripts, EveryScriptFileParses) {
    std::map<std::string, std::string> scripts = pageFilesOnDisk(".js");
    // The fixed count keeps the loop from passing on an empty folder, and has to change when a
    // script file is added or removed.
    EXPECT_EQ(scripts.size(), 5u);
    for(const auto& [name, script] : scripts) {
        EXPECT_TRUE(parses(script)) << name;
    }
}

TEST(PageFiles, AreCompiledInByteForByte) {
    std::map<std::string, std::string> onDisk = pageFilesOnDisk(".js");
    std::map<std::string, std::string> html = pageFilesOnDisk(".html");
    onDisk.insert(html.begin(), html.end());
    std::map<std::string, std::string> compiled;
    for(const pageFiles::File& file : pageFiles::allFiles) {
        compiled[std::string(file.name)] = std::string(file.bytes);
    }
    // Comparing whole maps catches a missing file, an extra one and a changed byte alike; a file
    // on disk with another extension is not looked at.
    EXPECT_EQ(compiled, onDisk);
}

std::vector<int> maskOfLength(size_t length) {
    std::vector<int> mask(length);
    for(size_t i = 0; i < length; ++i) {
        // 37 is odd, so all 256 values occur before any repeats: 11, 48, 85 and so on. A shifted
        // or lost entry therefore shows up in a comparison.
        mask[i] = (int)((i * 37 + 11) % 256);
    }
    return mask;
}

TEST(PageScripts, EveryScriptOfEveryPageParses) {
    const std::string pages[] = {
        mainPage(maskOfLength(2000), 1),
        render(writeClipboardOpenerHTML, {programName}),
        render(writeClipboardHTML, {programName, "text", token}),
        render(writeDownloadHTML, {programName, prefix, 3, "report.pdf"}),
        render(writeUploadOpenerHTML, {programName, prefix}),
        render(writeUploadFormHTML, {programName, prefix, token}),
        render(writeUploadCompleteHTML, {programName}),
        render(writeUploadCanceledHTML, {programName}),
        render(writePopupOpenerHTML, {programName, prefix, prevTarget}),
        render(writeRedirectHTML, {programName, prefix, noTarget}),
        render(writeForwardToNextHTML, {programName, prefix}),
        render(writeDelayedReloadHTML, {programName, prefix}),
        render(writeBackThenReloadHTML, {programName, prefix}),
        render(writeHistoryForwardHTML, {programName}),
    };
    size_t count = 0;
    for(const std::string& page : pages) {
        for(const std::string& script : scriptsOf(page)) {
            EXPECT_TRUE(parses(script));
            ++count;
        }
    }
    // With 14 pages this is 16, so a block that scriptsOf does not find is noticed.
    EXPECT_EQ(count, std::size(pages) + 2) << "one block a page, and the upload form's two handlers";
}

// Runs the client page's script in mujs with a stand-in for the browser,
// then the test's code; returns what it printed.
std::string runMainScript(const std::vector<int>& mask, const std::string& code) {
    std::string page = mainPage(mask);
    std::string script = scriptsOf(page).at(0);
    // The objects must exist before the page's script, which sets a handler on window as it loads.
    // No load event is simulated here, so the test's code starts from the script's initial globals
    // and calls the functions it wants.
    auto [status, output] = runMujs(
        "var window = new Object();\n"
        "window.focus = function() {};\n"
        "var navigator = new Object();\n" +
        script + "\n" + code
    );
    EXPECT_EQ(status, 0) << output;
    return output;
}

std::string joined(const std::vector<int>& values) {
    std::string ret;
    for(int value : values) {
        ret += (ret.empty() ? "" : ",") + std::to_string(value);
    }
    return ret;
}

TEST(PageScripts, PageRebuildsTheKeyMaskFromItsLines) {
    // 2011 and 2041 leave a last line with a single number, which the page
    // must not take for an array length; 2041 ends with 0.
    for(size_t length : {2000, 2011, 2029, 2041, 2500}) {
        // Full lines hold 30 numbers: 2011 is 67 times 30 plus 1, and 2041 is 68 times 30 plus 1.
        // The last entry of the 2011 mask is 141, and new Array(141) would be 141 empty slots
        // instead of one number.
        std::vector<int> mask = maskOfLength(length);
        if(length == 2041) {
            // new Array(0) would be an empty array, so here the entry would vanish rather than
            // turn into too many.
            mask.back() = 0;
        }
        std::string output = runMainScript(mask, "print(snakeOilKeyCipherKey.join(\",\"));");
        EXPECT_EQ(output, joined(mask) + "\n") << "length " << length;
    }
}

TEST(PageScripts, QuirksFollowTheUserAgent) {
    struct Case {
        const char* userAgent;
        const char* flags;  // useOnMouseWheel, useOnDOMMouseScroll, bodyOverflowHiddenNotSupported,
                            // fixMousePosition, leftMouseButtonIs1, useBackspaceCaptureHack
    };
    // The digits follow the order of the flags field: 100110 means that useOnMouseWheel,
    // fixMousePosition and leftMouseButtonIs1 are set. Some rows are near neighbours, such as MSIE
    // 5.0 on Windows 98 and on Windows 3.1, where only bodyOverflowHiddenNotSupported and
    // useBackspaceCaptureHack differ.
    const Case cases[] = {
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36", "100000"},
        {"Mozilla/5.0 (Windows NT 6.1; rv:52.0) Gecko/20100101 Firefox/52.0", "010000"},
        {"Mozilla/5.0 (Macintosh; U; PPC Mac OS; en-US) Gecko/20110102 Classilla/9.3.0", "001000"},
        {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; Trident/4.0)", "100110"},
        {"Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)", "100000"},
        {"Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)", "100110"},
        {"Mozilla/4.0 (compatible; MSIE 5.0; Windows 3.1)", "101111"},
        {"Mozilla/4.0 (compatible; MSIE 4.01; Windows 95)", "101111"},
        {"Mozilla/2.0 (compatible; MSIE 3.02; Windows 3.1)", "101111"},
        {"msie 8.0 at the start", "000000"},
    };
    for(const Case& c : cases) {
        // The agent is set after the script has loaded, so detectBrowserQuirks must read it when
        // called and not earlier. The mask plays no part here, and one entry is enough.
        std::string output = runMainScript(
            {1},
            "navigator.userAgent = \"" + std::string(c.userAgent) + "\";\n"
            "detectBrowserQuirks();\n"
            "var flags = new Array(useOnMouseWheel, useOnDOMMouseScroll, bodyOverflowHiddenNotSupported,\n"
            "    fixMousePosition, leftMouseButtonIs1, useBackspaceCaptureHack);\n"
            "var text = \"\";\n"
            "for(var i = 0; i < flags.length; ++i) text += flags[i] ? \"1\" : \"0\";\n"
            "print(text);\n"
        );
        EXPECT_EQ(output, std::string(c.flags) + "\n") << c.userAgent;
    }
}

// Runs the back step's page in mujs with a stand-in browser whose history
// holds the given number of entries, and then every timer the page set,
// however late; what the browser was told ("back", "replace <url>", "load <url>").
std::string backStepActions(int historyLength, bool canReplace) {
    std::string script = scriptsOf(render(writeBackThenReloadHTML, {programName, prefix})).at(0);
    // The stubs go before the page's script so that its onLoad finds them. setTimeout only stores
    // the code string and drops the delay; the loop then evaluates each in turn, including any
    // that a timer adds. location.href starts undefined, so a value there at the end means that
    // the script assigned it.
    auto [status, output] = runMujs(
        "var timers = new Array();\n"
        "function setTimeout(code, delay) { timers.push(code); }\n"
        "var window = new Object();\n"
        "window.history = new Object();\n"
        "window.history.length = " + std::to_string(historyLength) + ";\n"
        "window.history.back = function() { print(\"back\"); };\n"
        "window.location = new Object();\n" +
        std::string(canReplace ? "window.location.replace = function(url) { print(\"replace \" + url); };\n" : "") +
        script + "\n"
        "window.onload();\n"
        "while(timers.length > 0) { eval(timers.shift()); }\n"
        "if(window.location.href) { print(\"load \" + window.location.href); }\n"
    );
    EXPECT_EQ(status, 0) << output;
    return output;
}

TEST(PageScripts, TheBackStepLoadsTheClientPageOnlyWithNoEntryToGoBackTo) {
    struct Case {
        int historyLength;
        bool canReplace;
        std::string actions;
    };
    // The script tries three ways in order: back when the history has more than one entry, replace
    // when the browser has it, and a plain load last. The second row shows that a missing replace
    // does not matter while going back is possible.
    const Case cases[] = {
        {3, true, "back\n"},
        {2, false, "back\n"},
        {1, true, "replace /5/abc/\n"},
        {1, false, "load /5/abc/\n"},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(backStepActions(c.historyLength, c.canReplace), c.actions)
            << "history length " << c.historyLength << (c.canReplace ? ", replace" : ", no replace");
    }
}

// What a page's script does when the browser shows the page: after loading
// it, or again from its back-forward cache (persisted).
std::string pageShowActions(const std::string& page, bool persisted) {
    // Only the pageshow handler is called, not onload, so printed text can come only from it or
    // from the script's top level. The stub reload prints a line instead of loading, and an empty
    // output means that no reload was asked for.
    auto [status, output] = runMujs(
        "var window = new Object();\n"
        "window.focus = function() {};\n"
        "var navigator = new Object();\n"
        "window.location = new Object();\n"
        "window.location.reload = function() { print(\"reload\"); };\n" +
        scriptsOf(page).at(0) + "\n"
        "window.onpageshow({persisted: " + (persisted ? "true" : "false") + "});\n"
    );
    EXPECT_EQ(status, 0) << output;
    return output;
}

TEST(PageScripts, HistoryPagesShownAgainFromTheBackForwardCacheLoadAgain) {
    const std::string pages[] = {
        mainPage(maskOfLength(2000), 1),
        render(writeRedirectHTML, {programName, prefix, prevTarget}),
        render(writeForwardToNextHTML, {programName, prefix}),
        render(writeDelayedReloadHTML, {programName, prefix}),
        render(writeBackThenReloadHTML, {programName, prefix}),
        render(writeHistoryForwardHTML, {programName}),
    };
    for(size_t i = 0; i < std::size(pages); ++i) {
        EXPECT_EQ(pageShowActions(pages[i], true), "reload\n") << "page " << i;
        // Browsers also fire pageshow after an ordinary load, with persisted false; a reload then
        // would load the page over and over.
        EXPECT_EQ(pageShowActions(pages[i], false), "") << "page " << i;
    }
}

// The queued events with every key decoded as the window decodes it.
std::vector<std::string> decodedEvents(const std::string& queue, const std::vector<int>& mask, uint64_t firstIdx) {
    std::vector<std::string> events;
    // The script's print ends its text with a newline, which is cut off here so that it does not
    // stick to the last token.
    std::stringstream in(queue.substr(0, queue.find('\n')));
    std::string token;
    // The index advances for mouse events too, as it counts places in the queue and not keys.
    for(uint64_t idx = firstIdx; std::getline(in, token, '/'); ++idx) {
        size_t sep = token.find('_');
        std::string name = token.substr(0, sep);
        if(name == "KDN" || name == "KUP" || name == "KPR") {
            // With maskOfLength(2000), entry 7 is (7 * 37 + 11) mod 256 = 14, so KPR_111 at index
            // 7 decodes to 111 ^ 14 = 97.
            int key = decodeKey(std::stoi(token.substr(sep + 1)), idx, mask);
            token = name + " " + std::to_string(key);
        }
        events.push_back(token);
    }
    return events;
}

TEST(PageScripts, KeyAndMouseInputBecomesEventTokens) {
    struct Case {
        std::string input;
        std::vector<std::string> events;
    };
    const std::string none = "shiftKey: false, ctrlKey: false, altKey: false";
    // A modifier flag that disagrees with the keys seen so far is made good with extra events:
    // shift on a press without its key down gives KDN 16 before and KUP 16 after, and shift
    // missing after its key down gives KUP 16 first. Letters come from key press and space from
    // key down, while key down 67 with control held becomes KPR 99, its lower-case code. Wheel
    // events take their position from the last mouse move, and deltaY 3 becomes -120.
    const Case cases[] = {
        {"onKeyPress({which: 97, " + none + "});", {"KPR 97"}},
        {"onKeyPress({which: 32, " + none + "});", {}},
        {"onKeyPress({which: 65, shiftKey: true, ctrlKey: false, altKey: false});", {"KDN 16", "KPR 65", "KUP 16"}},
        {"onKeyDown({keyCode: 16, shiftKey: true}); onKeyPress({which: 65, " + none + "});",
         {"KDN 16", "KUP 16", "KPR 65"}},
        {"onKeyDown({keyCode: 17, ctrlKey: true}); onKeyDown({keyCode: 67, ctrlKey: true}); onKeyUp({keyCode: 17});",
         {"KDN 17", "KPR 99", "KUP 17", "KUP 18"}},
        {"onKeyDown({keyCode: 32, " + none + "}); onKeyUp({keyCode: 32});", {"KDN 32", "KUP 32"}},
        {"onKeyDown({keyCode: 65, " + none + "}); onKeyUp({keyCode: 65});", {}},
        {"onKeyDown({keyCode: 16, shiftKey: true}); onKeyUp({keyCode: 16});", {"KDN 16", "KUP 16"}},
        {"onMouseDown({clientX: 10, clientY: 20, button: 0, shiftKey: true, ctrlKey: false, altKey: false});",
         {"KDN 16", "MDN_10_20_0", "KUP 16"}},
        {"onMouseDown({clientX: 10, clientY: 20, button: 4, " + none + "});", {}},
        {"onMouseUp({clientX: 3, clientY: 4, button: 2});", {"MUP_3_4_2"}},
        {"onDoubleClick({clientX: 5, clientY: 6});", {"MDBL_5_6"}},
        {"onMouseMove({clientX: 7, clientY: 8}); onMouseWheel({wheelDelta: -120});", {"MWH_7_8_-120"}},
        {"onMouseMove({clientX: 7, clientY: 8}); onWheel({deltaY: 3}); onMouseLeave({});", {"MWH_7_8_-120", "MOUT_7_8"}},
    };
    const std::vector<int> mask = maskOfLength(2000);
    for(const Case& c : cases) {
        // Events numbered from 5, with two events already queued.
        std::string output = runMainScript(
            mask,
            "eventQueueStartIdx = 5;\n"
            "eventQueue = new Array(\"MMO_0_0\", \"MMO_1_1\");\n" +
            c.input + "\nprint(eventQueue.join(\"/\"));\n"
        );
        // The two events queued beforehand must stay in front. They take indices 5 and 6, so the
        // first new event is masked with entry 7.
        std::vector<std::string> expected = {"MMO_0_0", "MMO_1_1"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(decodedEvents(output, mask, 5), expected) << c.input;
    }
}

}
}
