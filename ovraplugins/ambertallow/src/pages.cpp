/*
 * Builds the HTML pages sent to the browser by streaming fixed markup, script text and the
 * caller's arguments in document order. Most writers reduce a page to one script statement: goTo,
 * timer and backOrReplaceWith make the statement as a string, and writeScriptPage wraps it in a
 * page that runs it on load. The history pages take one more layer, writeHistoryStepPage, which
 * adds the reload script. The main, clipboard and upload form pages write their own head and body
 * instead. No state is kept between calls, so the output depends only on the arguments.
 */
#include "pages.hpp"

#include "page_files.hpp"

#include <string_view>

namespace ambertallow {

namespace {

// The text input lies wholly outside the view: its left edge is at -50px and it is 40px wide, so
// it ends at -10px, and the same holds vertically. It is moved away rather than hidden because an
// element with display: none cannot hold the keyboard focus. Both images share the top left
// corner, so they cover each other.
const char* const mainStyle =
    "<style type=\"text/css\">\n"
    "body { overflow: hidden; }\n"
    "img { position: absolute; top: 0px; left: 0px; }\n"
    "iframe { display: none; position: absolute; z-index: 1; }\n"
    "input { position: absolute; z-index: 1; left: -50px; top: -50px; width: 40px; height: 40px; }\n"
    ".handCursor { cursor: pointer; cursor: hand; }\n"
    ".normalCursor { cursor: default; }\n"
    ".textCursor { cursor: text; }\n"
    "</style>\n";

// The elements have no id or name, so scripts can tell them apart only by tag and position;
// adding, removing or reordering them shifts those positions. The text also closes the document,
// so nothing may be written after it.
const char* const mainBody =
    "<body>\n"
    "<img>\n"
    "<img>\n"
    "<form></form>\n"
    "<form></form>\n"
    "<form></form>\n"
    "<form><input type=\"text\"></form>\n"
    "</body>\n"
    "</html>\n";

// Leaves the head element open: the caller adds its styles and scripts and must then close it.
void writeHeadStart(std::ostream& out, const std::string& title) {
    out << "<html>\n<head>\n<title>" << title << "</title>\n";
}

// A page whose whole work is the script statement onLoad, run when it has
// loaded, followed by more script.
void writeScriptPage(std::ostream& out, const std::string& title, const std::string& onLoad, const std::string& body,
                     std::string_view moreScript = "") {
    // onLoad is pasted as the body of a function, so it must be a complete statement. moreScript
    // comes after the window.onload assignment and runs while the page is still being read, before
    // onLoad does.
    writeHeadStart(out, title);
    out << "<script type=\"text/javascript\">\n"
        << "function onLoad() {\n"
        << "    " << onLoad << "\n"
        << "}\n"
        << "window.onload = onLoad;\n"
        << moreScript
        << "</script>\n"
        << "</head>\n"
        << "<body>\n"
        << body
        << "</body>\n"
        << "</html>\n";
}

// A page of the window's history steps: each visit must reach the window.
// A browser that keeps a page in its back-forward cache despite no-store
// shows it again without asking for it; the page then loads itself again,
// so that the window sees the visit and the page's work is done again.
void writeHistoryStepPage(std::ostream& out, const std::string& programName, const std::string& onLoad) {
    writeScriptPage(out, programName, onLoad, "", pageFiles::reloadWhenRestoredJs);
}

// text as a double-quoted script string literal.
std::string jsString(const std::string& text) {
    std::string ret = "\"";
    for(char ch : text) {
        // Backslashes need escaping too, or one already in the text would join with the character
        // after it. Line breaks are copied unchanged, and a script string cannot span lines, so
        // the text must be a single line.
        if(ch == '"' || ch == '\\') {
            ret += '\\';
        }
        ret += ch;
    }
    return ret + "\"";
}

// A script statement that runs code after delay milliseconds.
std::string timer(const std::string& code, int delay) {
    // The code travels as a string that the browser evaluates when the delay is over. For example,
    // timer("window.close()", 100) gives setTimeout("window.close()", 100); and quotes inside the
    // code are escaped by jsString, so statements from goTo can be nested here.
    return "setTimeout(" + jsString(code) + ", " + toString(delay) + ");";
}

// A script statement that sends the browser to url.
std::string goTo(const std::string& url) {
    // The closing semicolon makes this a full statement, usable alone, inside a block or as timer
    // code.
    return "window.location.href = \"" + url + "\";";
}

// A script statement that goes back in the history; with nothing to go back
// to, it puts url in place of the current entry (or, in a browser that cannot
// replace entries, sends the browser to url).
std::string backOrReplaceWith(const std::string& url) {
    // history.length counts the current page as well, so a value of 1 means there is no other
    // entry.
    return "if(window.history.length > 1) { window.history.back(); } "
           "else if(window.location.replace) { window.location.replace(\"" + url + "\"); } "
           "else { " + goTo(url) + " }";
}


void writeHiddenField(std::ostream& out, const char* name, const std::string& value) {
    out << "<input type=\"hidden\" name=\"" << name << "\" value=\"" << value << "\">\n";
}

}

// The script: the window's values, pages/key_mask.js, the key mask lines and
// pages/client.js.
void writeMainHTML(std::ostream& out, const MainHTMLArgs& args) {
    writeHeadStart(out, args.programName);
    // The variables come first because the whole script element runs from top to bottom, so the
    // inserted scripts can read them while they load. mainIdx is written as a string: a script
    // number holds integers exactly only up to 2^53, while this one has 64 bits. nonCharKeyList is
    // pasted as the arguments of Array, so it must be a comma-separated list.
    out << "<meta http-equiv=\"imagetoolbar\" content=\"no\">\n"
        << mainStyle
        << "<script type=\"text/javascript\">\n"
        << "var programName = \"" << args.programName << "\";\n"
        << "var pathPrefix = \"" << args.pathPrefix << "\";\n"
        << "var mainIdx = \"" << args.mainIdx << "\";\n"
        << "var nonCharKeyList = new Array(" << args.nonCharKeyList << ");\n"
        << pageFiles::keyMaskJs
        << args.snakeOilLines << "\n\n"
        << pageFiles::clientJs
        << pageFiles::reloadWhenRestoredJs
        << "</script>\n"
        << "</head>\n"
        << mainBody;
}

void writeClipboardOpenerHTML(std::ostream& out, const ProgramNameHTMLArgs& args) {
    // The path has no window prefix, unlike that of the upload dialog. The size matches the layout
    // in writeClipboardHTML, so change both together.
    writeScriptPage(
        out,
        args.programName,
        "window.open(\"/clipboard/\", \"_blank\", \"width=400,height=300,resizable=no\");",
        ""
    );
}

void writeClipboardHTML(std::ostream& out, const ClipboardHTMLArgs& args) {
    writeHeadStart(out, args.programName + " clipboard");
    // The parts fill the 400 by 300 window exactly: 260px of text plus 40px of buttons in height,
    // and two 200px buttons in width.
    out << "<style type=\"text/css\">\n"
        << "body { overflow: hidden; }\n"
        << "textarea { position: absolute; top: 0px; left: 0px; width: 400px; height: 260px; }\n"
        << "input { position: absolute; top: 260px; height: 40px; width: 200px; }\n"
        << ".get { left: 0px; }\n"
        << ".set { left: 200px; }\n"
        << "</style>\n"
        << "<script type=\"text/javascript\">\n"
        << pageFiles::focusFirstFieldJs
        << "</script>\n"
        << "</head>\n"
        << "<body>\n"
        << "<form method=\"POST\" action=\"/clipboard/\">\n"
        // The parser drops one line feed right after the tag, so a text that
        // begins with a line feed keeps it.
        << "<textarea name=\"text\">\n" << args.text << "</textarea>\n";
    writeHiddenField(out, "mode", "set");
    writeHiddenField(out, "csrftoken", args.csrfToken);
    out << "<input type=\"submit\" class=\"set\" value=\"Set clipboard\">\n"
        << "</form>\n"
        << "<form method=\"POST\" action=\"/clipboard/\">\n";
    // Both forms post to the same address and differ by mode. The text area belongs to the other
    // form, so a get request does not carry the text.
    writeHiddenField(out, "mode", "get");
    writeHiddenField(out, "csrftoken", args.csrfToken);
    out << "<input type=\"submit\" class=\"get\" value=\"Get clipboard\">\n"
        << "</form>\n"
        << "</body>\n"
        << "</html>\n";
}

void writeDownloadHTML(std::ostream& out, const DownloadHTMLArgs& args) {
    std::string url = args.pathPrefix + "/download/" + toString(args.downloadIdx) + "/" + args.fileName;
    // Uses the plain script page, without the reload script, so a page restored from the
    // back-forward cache does not request the download again.
    writeScriptPage(out, args.programName, goTo(url), "");
}

void writeUploadOpenerHTML(std::ostream& out, const WindowHTMLArgs& args) {
    writeScriptPage(
        out,
        args.programName,
        "window.open(\"" + args.pathPrefix + "/upload/\", \"_blank\", \"width=350,height=120,resizable=no\");",
        ""
    );
}

void writeUploadFormHTML(std::ostream& out, const UploadFormHTMLArgs& args) {
    std::string action = args.pathPrefix + "/upload/";
    writeHeadStart(out, args.programName + " file upload");
    // The two 175px buttons fill the 350px width set by writeUploadOpenerHTML, and 80px plus 40px
    // reaches its height of 120px.
    out << "<style type=\"text/css\">\n"
        << "body { overflow: hidden; }\n"
        << ".file { position: absolute; top: 10px; left: 10px; }\n"
        << ".msg { position: absolute; top: 45px; left: 10px; }\n"
        << ".cancel { position: absolute; top: 80px; left: 0px; width: 175px; height: 40px; }\n"
        << ".upload { position: absolute; top: 80px; left: 175px; width: 175px; height: 40px; }\n"
        << "</style>\n"
        << "<script type=\"text/javascript\">\n"
        << pageFiles::uploadDialogJs
        << pageFiles::focusFirstFieldJs
        << "</script>\n"
        << "</head>\n"
        << "<body>\n"
        << "<form method=\"POST\" action=\"" << action
        << "\" enctype=\"multipart/form-data\" onsubmit=\"return onUpload()\">\n"
        << "<input type=\"file\" class=\"file\" name=\"file\" onchange=\"this.form.elements[1].value = this.value\">\n";
    // Must stay the first field after the file input: the onchange handler copies the chosen name
    // into elements[1], counted from 0 within this form.
    writeHiddenField(out, "filename", "");
    writeHiddenField(out, "mode", "upload");
    writeHiddenField(out, "csrftoken", args.csrfToken);
    out << "<input type=\"submit\" class=\"upload\" value=\"Upload\">\n"
        << "</form>\n"
        << "<form method=\"POST\" action=\"" << action << "\">\n";
    // Cancelling has a form of its own, so a file already chosen is not sent with it.
    writeHiddenField(out, "mode", "cancel");
    writeHiddenField(out, "csrftoken", args.csrfToken);
    out << "<input type=\"submit\" class=\"cancel\" value=\"Cancel\">\n"
        << "</form>\n"
        << "<form>\n"
        << "</form>\n"
        << "</body>\n"
        << "</html>\n";
}

void writeUploadCompleteHTML(std::ostream& out, const ProgramNameHTMLArgs& args) {
    // The delay leaves the message visible briefly. Browsers generally let a script close only
    // windows that a script opened, as writeUploadOpenerHTML does.
    writeScriptPage(out, args.programName + " file upload", timer("window.close()", 100), "<p>Upload complete.</p>\n");
}

void writeUploadCanceledHTML(std::ostream& out, const ProgramNameHTMLArgs& args) {
    writeScriptPage(out, args.programName + " file upload", timer("window.close()", 100), "<p>Upload canceled.</p>\n");
}

void writePopupOpenerHTML(std::ostream& out, const TargetHTMLArgs& args) {
    writeScriptPage(out, args.programName, "window.open(\"" + args.pathPrefix + "/" + args.target + "\");", "");
}

void writeRedirectHTML(std::ostream& out, const TargetHTMLArgs& args) {
    writeHistoryStepPage(out, args.programName, goTo(args.pathPrefix + "/" + args.target));
}

void writeForwardToNextHTML(std::ostream& out, const WindowHTMLArgs& args) {
    // Even with a delay of 0 the navigation waits until the load handler has returned. Browsers
    // may let a navigation made during loading replace the current history entry instead of adding
    // one.
    writeHistoryStepPage(out, args.programName, timer(goTo(args.pathPrefix + "/next/"), 0));
}

void writeDelayedReloadHTML(std::ostream& out, const WindowHTMLArgs& args) {
    writeHistoryStepPage(out, args.programName, timer(goTo(args.pathPrefix + "/"), 100));
}

void writeBackThenReloadHTML(std::ostream& out, const WindowHTMLArgs& args) {
    writeHistoryStepPage(out, args.programName, timer(backOrReplaceWith(args.pathPrefix + "/"), 100));
}

void writeHistoryForwardHTML(std::ostream& out, const ProgramNameHTMLArgs& args) {
    // With no later entry, forward() does nothing and this empty page stays.
    writeHistoryStepPage(out, args.programName, timer("window.history.forward()", 100));
}

std::string snakeOilKeyLines(const std::vector<int>& key) {
    const size_t groupSize = 30;
    std::string ret;
    // A key of 65 numbers gives three lines of 30, 30 and 5. The line feed goes before each group
    // but the first, so the result has no trailing one, and an empty key gives an empty string.
    for(size_t begin = 0; begin < key.size(); begin += groupSize) {
        if(begin != 0) {
            ret += '\n';
        }
        ret += "pushSnakeOil(new Array(";
        for(size_t i = begin; i < key.size() && i < begin + groupSize; ++i) {
            if(i != begin) {
                ret += ',';
            }
            ret += toString(key[i]);
        }
        ret += "));";
    }
    return ret;
}

std::string escapeHTML(const std::string& text) {
    std::string ret;
    ret.reserve(text.size());
    // One pass over the input keeps the ampersands of new entities from being escaped again: a<b
    // becomes a&lt;b. Text that is already escaped does change, with &lt; becoming &amp;lt;, so
    // call this once. Bytes of multibyte UTF-8 characters never equal these five ASCII characters
    // and pass through unchanged.
    for(char ch : text) {
        switch(ch) {
            case '&': ret += "&amp;"; break;
            case '<': ret += "&lt;"; break;
            case '>': ret += "&gt;"; break;
            case '"': ret += "&quot;"; break;
            case '\'': ret += "&#39;"; break;
            default: ret += ch;
        }
    }
    return ret;
}

}
