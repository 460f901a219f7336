#include "page/isolated_script.hpp"

#include "chromium/engine_log.hpp"

namespace engine {

namespace {

// Runs a script once a document in its world (a window, and so the
// world's globals, can outlive its first document).
const char* const OncePrologue = R"JS((() => {
  if (document.__wandelcroftScriptRan) return;
  document.__wandelcroftScriptRan = true;
)JS";

// The text cut to at most that many bytes of UTF-8 at a character's end (a
// UTF-16 unit takes at most 3 bytes; the encoder stops before a character
// that does not fit whole).
const char* const CutFunction = "((text, bytes) => text.length * 3 <= bytes ? text : "
                                "text.slice(0, new TextEncoder().encodeInto(text, new Uint8Array(bytes)).read))";

// Gives the script report(kind, value): at once when the last report went
// out 50 ms ago or more, else with the newest value of each kind once that
// time has passed; while the binding is not there yet, again a little later;
// never once the window shows another document.
const char* const ReporterPrologue = R"JS(
  const report = (() => {
    const binding = %BINDING%;
    const gap = 50;
    const pending = new Map();
    let timer = 0;
    let last = -Infinity;
    let retry = 10;
    const reporting = document;
    const flush = () => {
      timer = 0;
      if (document !== reporting) return;
      const call = globalThis[binding];
      if (typeof call !== 'function') {
        timer = setTimeout(flush, retry);
        retry = Math.min(2 * retry, 250);
        return;
      }
      retry = 10;
      last = performance.now();
      const message = JSON.stringify(Object.fromEntries(pending));
      pending.clear();
      try { call(message); } catch (e) {}
    };
    return (kind, value) => {
      pending.set(kind, value);
      if (timer) return;
      const wait = last + gap - performance.now();
      if (wait <= 0) flush(); else timer = setTimeout(flush, wait);
    };
  })();
)JS";

const char* const Epilogue = "\n})();";

std::string sourceOf(const std::string& script, const std::string& binding) {
    if(binding.empty()) {
        return OncePrologue + script + Epilogue;
    }
    std::string reporter = ReporterPrologue;
    reporter.replace(reporter.find("%BINDING%"), 9, Json(binding).dump());
    return std::string(OncePrologue) + "  const cut = " + CutFunction + ";\n" + reporter + script + Epilogue;
}

}

IsolatedScript::IsolatedScript(std::string world, const std::string& script, std::string binding)
    : world_(std::move(world)), binding_(std::move(binding)), source_(sourceOf(script, binding_)) {}

void IsolatedScript::setUp(const PageChannel& page) const {
    if(!binding_.empty()) {
        page.send("Runtime.addBinding", {{"name", binding_}, {"executionContextName", world_}});
    }
    page.send("Page.addScriptToEvaluateOnNewDocument", {{"source", source_}, {"worldName", world_}});
}

void IsolatedScript::onNewDocument(const PageChannel& page, const std::string& frameId) const {
    std::string source = source_;
    page.send("Page.createIsolatedWorld", {{"frameId", frameId}, {"worldName", world_}}, [page, source](const Json& result, const std::string& error) {
        if(error.empty()) {
            page.send("Runtime.evaluate", {{"expression", source}, {"contextId", result.value("executionContextId", 0)}});
        }
    });
    if(!binding_.empty()) {
        // Into every context of the world, the one just made too.
        page.send("Runtime.addBinding", {{"name", binding_}, {"executionContextName", world_}});
    }
}

std::string cutText(const std::string& expression, size_t bytes) {
    return std::string(CutFunction) + "(" + expression + ", " + std::to_string(bytes) + ")";
}

void evaluateInWorld(const PageChannel& page, const std::string& frameId, const std::string& world, Json evaluateParams,
                     DevToolsClient::Reply onReply) {
    page.send("Page.createIsolatedWorld", {{"frameId", frameId}, {"worldName", world}},
              [page, evaluateParams = std::move(evaluateParams), onReply = std::move(onReply)](const Json& result, const std::string& error) mutable {
        if(!error.empty()) {
            if(onReply) {
                onReply(result, error);
            }
            return;
        }
        evaluateParams["contextId"] = result.value("executionContextId", 0);
        page.send("Runtime.evaluate", std::move(evaluateParams), std::move(onReply));
    });
}

std::optional<Json> IsolatedScript::reportOf(const std::string& method, const Json& params) const {
    if(binding_.empty() || method != "Runtime.bindingCalled" || params.value("name", "") != binding_) {
        return std::nullopt;
    }
    Json report = Json::parse(params.value("payload", ""), nullptr, false);
    return report.is_object() ? std::optional<Json>(std::move(report)) : std::nullopt;
}

bool BindingCallLimit::admits(std::chrono::steady_clock::time_point now) {
    if(now - secondStart_ >= std::chrono::seconds(1)) {
        // Told again only after a second within the limit.
        dropping_ = dropping_ && calls_ > CallsPerSecond;
        secondStart_ = now;
        calls_ = 0;
    }
    if(++calls_ <= CallsPerSecond) {
        return true;
    }
    if(!dropping_) {
        dropping_ = true;
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "A page calls the engine's bindings more than " << CallsPerSecond
                                                                                            << " times a second; dropping the rest");
    }
    return false;
}

}
