#include "browsers/certificate_errors.hpp"

#include <atomic>
#include <set>
#include <vector>

#include "browsers/browser_engine.hpp"
#include "cef_task.hpp"
#include "browsers/load_errors.hpp"
#include "browsers/security_status.hpp"

namespace engine {

namespace {

// "scheme://host:port" of an address.
std::string originOf(const std::string& url) {
    size_t scheme = url.find("://");
    if(scheme == std::string::npos) {
        return url;
    }
    return url.substr(0, url.find('/', scheme + 3));
}

class SSLInfo : public CefSSLInfo {
public:
    explicit SSLInfo(cef_cert_status_t certStatus) : certStatus_(certStatus) {}
    cef_cert_status_t GetCertStatus() override { return certStatus_; }

private:
    const cef_cert_status_t certStatus_;

    IMPLEMENT_REFCOUNTING(SSLInfo);
};

void answer(const std::string& sessionId, int eventId, bool proceed) {
    if(BrowserEngine* engine = BrowserEngine::current()) {
        engine->client().send("Security.handleCertificateError", {{"eventId", eventId}, {"action", proceed ? "continue" : "cancel"}},
                              sessionId);
    }
}

}

// Shared with the callbacks, which may outlive the browser.
struct CertificateErrors::State {
    // Undecided addresses.
    std::map<std::string, std::shared_ptr<Decision>> pending;
    std::set<std::string> continuedOrigins;
};

// One address waiting for the handler; answered once, on the UI thread.
class CertificateErrors::Decision : public std::enable_shared_from_this<Decision> {
public:
    Decision(std::weak_ptr<State> state, std::string sessionId, std::string url)
        : state_(std::move(state)), sessionId_(std::move(sessionId)), url_(std::move(url)) {}

    void add(int eventId) { eventIds_.push_back(eventId); }

    // Any thread; only the first call counts.
    void decide(bool proceed) {
        if(decided_.exchange(true)) {
            return;
        }
        std::shared_ptr<Decision> self = shared_from_this();
        if(CefCurrentlyOn(TID_UI)) {
            self->apply_(proceed);
        } else {
            CefPostTask(TID_UI, [self, proceed]() { self->apply_(proceed); });
        }
    }

private:
    void apply_(bool proceed) {
        if(std::shared_ptr<State> state = state_.lock()) {
            state->pending.erase(url_);
            if(proceed) {
                state->continuedOrigins.insert(originOf(url_));
            }
        }
        for(int eventId : eventIds_) {
            answer(sessionId_, eventId, proceed);
        }
    }

    std::weak_ptr<State> state_;
    const std::string sessionId_;
    const std::string url_;
    std::vector<int> eventIds_;
    std::atomic<bool> decided_ = false;
};

namespace {

// The handler's answer; released unanswered, it refuses.
class CertificateCallback : public CefCallback {
public:
    explicit CertificateCallback(std::shared_ptr<CertificateErrors::Decision> decision) : decision_(std::move(decision)) {}
    ~CertificateCallback() override { decision_->decide(false); }

    void Continue() override { decision_->decide(true); }
    void Cancel() override { decision_->decide(false); }

private:
    std::shared_ptr<CertificateErrors::Decision> decision_;

    IMPLEMENT_REFCOUNTING(CertificateCallback);
};

}

CertificateErrors::CertificateErrors() : state_(std::make_shared<State>()) {}

void CertificateErrors::onRequestWillBeSent(const Json& params) {
    if(params.value("type", "") == "Document") {
        documents_[params.value("requestId", "")] = params.at("request").value("url", "");
    }
}

void CertificateErrors::onRequestEnded(const Json& params) {
    documents_.erase(params.value("requestId", ""));
}

bool CertificateErrors::isDocument_(const std::string& url) const {
    for(const auto& [requestId, documentUrl] : documents_) {
        if(documentUrl == url) {
            return true;
        }
    }
    return false;
}

void CertificateErrors::onCertificateError(const Json& params, CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequestHandler> handler,
                                           const std::string& sessionId) {
    int eventId = params.value("eventId", 0);
    std::string url = params.value("requestURL", "");
    auto pending = state_->pending.find(url);
    if(pending != state_->pending.end()) {
        pending->second->add(eventId);
        return;
    }
    bool continued = state_->continuedOrigins.count(originOf(url)) != 0;
    if(continued || !handler || !isDocument_(url)) {
        answer(sessionId, eventId, continued);
        return;
    }
    auto decision = std::make_shared<Decision>(state_, sessionId, url);
    decision->add(eventId);
    state_->pending[url] = decision;
    std::string errorType = params.value("errorType", "");
    CefRefPtr<CefCallback> callback = new CertificateCallback(decision);
    if(!handler->OnCertificateError(browser, errorCodeOf(errorType), url, new SSLInfo(certStatusOfError(errorType)), callback)) {
        decision->decide(false);
    }
}

}
