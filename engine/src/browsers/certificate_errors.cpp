/*
 * Decides whether requests with a bad certificate go on. Document addresses are recorded by
 * request id as requests start, so that an error, which carries an address, can be told as a
 * document's or a sub-resource's. An error joins a Decision still pending for its address, follows
 * an origin already continued, or makes a new Decision that the handler answers through a
 * CertificateCallback. The Decision then leaves the pending map, records the origin if it was
 * continued, and answers its collected events, on the UI thread. State is shared, and held weakly
 * by each Decision, because the handler may answer after the browser is gone.
 */
#include "browsers/certificate_errors.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "cef_task.hpp"
#include "browsers/load_errors.hpp"
#include "browsers/page_security_state.hpp"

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

void answer(const PageChannel& page, int eventId, bool proceed) {
    page.send("Security.handleCertificateError", {{"eventId", eventId}, {"action", proceed ? "continue" : "cancel"}});
}

}

// Shared with the callbacks, which may outlive the browser.
struct CertificateErrors::State {
    // Undecided addresses.
    std::map<std::string, std::shared_ptr<Decision>> pending;
    // Continued origins: the error they were let through with.
    std::map<std::string, std::string> continuedOrigins;
};

// One address waiting for the handler; answered once, on the UI thread,
// each error on the page it came from: a page opened again while the
// handler decides has a channel of its own.
class CertificateErrors::Decision : public std::enable_shared_from_this<Decision> {
public:
    // State owns the pending decisions, so a strong pointer back to it would make a cycle.
    Decision(std::weak_ptr<State> state, std::string url, std::string error)
        : state_(std::move(state)), url_(std::move(url)), error_(std::move(error)) {}

    // Still works between decide() on another thread and apply_() on the UI thread: the address
    // stays pending until apply_ runs, so an error added in that gap gets the same answer.
    void add(int eventId, PageChannel page) { errors_.emplace_back(eventId, std::move(page)); }

    // Any thread; only the first call counts.
    void decide(bool proceed) {
        // The exchange picks one winner among racing threads, and turns the refusal from the
        // callback's destructor into a no-op once Continue or Cancel was called.
        if(decided_.exchange(true)) {
            return;
        }
        // Keeps the decision alive through apply_, which erases the map's reference to it, and
        // until a posted task has run.
        std::shared_ptr<Decision> self = shared_from_this();
        if(CefCurrentlyOn(TID_UI)) {
            self->apply_(proceed);
        } else {
            CefPostTask(TID_UI, [self, proceed]() { self->apply_(proceed); });
        }
    }

private:
    void apply_(bool proceed) {
        // With the browser gone there is nothing to record, but the errors below are still
        // answered.
        if(std::shared_ptr<State> state = state_.lock()) {
            state->pending.erase(url_);
            if(proceed) {
                // emplace keeps the error already stored if the origin was continued before
                // through another address.
                state->continuedOrigins.emplace(originOf(url_), error_);
            }
        }
        for(const auto& [eventId, page] : errors_) {
            answer(page, eventId, proceed);
        }
    }

    std::weak_ptr<State> state_;
    const std::string url_;
    const std::string error_;
    std::vector<std::pair<int, PageChannel>> errors_;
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
        // A redirect reports the same request id again, so the assignment replaces the address
        // with the one now being loaded.
        documents_[params.value("requestId", "")] = params.at("request").value("url", "");
    }
}

void CertificateErrors::onRequestEnded(const Json& params) {
    documents_.erase(params.value("requestId", ""));
}

std::string CertificateErrors::continuedError(const std::string& url) const {
    auto origin = state_->continuedOrigins.find(originOf(url));
    return origin != state_->continuedOrigins.end() ? origin->second : "";
}

bool CertificateErrors::isDocument_(const std::string& url) const {
    // The map is keyed by request id and the error names an address, hence the walk over the
    // values. The addresses must match exactly.
    for(const auto& [requestId, documentUrl] : documents_) {
        if(documentUrl == url) {
            return true;
        }
    }
    return false;
}

void CertificateErrors::onCertificateError(const Json& params, CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequestHandler> handler,
                                           PageChannel page) {
    int eventId = params.value("eventId", 0);
    std::string url = params.value("requestURL", "");
    auto pending = state_->pending.find(url);
    // Checked first, so that a repeated error waits with the first one and the handler is asked
    // once per pending address.
    if(pending != state_->pending.end()) {
        pending->second->add(eventId, page);
        return;
    }
    bool continued = state_->continuedOrigins.count(originOf(url)) != 0;
    if(continued || !handler || !isDocument_(url)) {
        // Reached without asking: an origin let through before goes on, while a sub-resource of
        // any other origin, or an error with no handler to ask, is cancelled.
        answer(page, eventId, continued);
        return;
    }
    std::string errorType = params.value("errorType", "");
    auto decision = std::make_shared<Decision>(state_, url, errorType);
    decision->add(eventId, page);
    // Must come before the handler is called. It may answer inside the call, and apply_ then
    // erases this entry at once; stored afterwards, the entry would stay, and later errors for the
    // address would join a decision already made and never be answered.
    state_->pending[url] = decision;
    CefRefPtr<CefCallback> callback = new CertificateCallback(decision);
    // A false return refuses, unless the callback was already used. A true return without keeping
    // the callback refuses too, when the last reference to it goes.
    if(!handler->OnCertificateError(browser, errorCodeOf(errorType), url, new SSLInfo(certStatusOfError(errorType)), callback)) {
        decision->decide(false);
    }
}

}
