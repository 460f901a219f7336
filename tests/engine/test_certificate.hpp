#pragma once

// Self-signed certificates made by the tests, and a loopback page server that
// speaks HTTP or HTTPS and records what it receives.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace enginetest {

// A certificate and its private key, both PEM.
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

// A self-signed certificate (EC P-256, SHA-256, valid from a day ago for 30
// days) for these names: IP addresses become IP entries of the subject's
// alternative names, anything else DNS entries. The first name is the
// subject's common name. Chromium rejects it as issued by an unknown authority.
TestCertificate makeSelfSignedCertificate(const std::vector<std::string>& hostNames = {"127.0.0.1", "localhost"});

// The certificate (for 127.0.0.1 and localhost) that the tests' Chromium
// accepts as valid: its key is made once per test program and named to
// Chromium by trustedKeySwitch. Every other certificate made here is refused.
const TestCertificate& trustedTestCertificate();
// The value of Chromium's "ignore-certificate-errors-spki-list" switch for it.
std::string trustedKeySwitch();

// What the server answers at a path.
struct TestPage {
    std::string body;
    std::string contentType = "text/html; charset=utf-8";
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A request the server received.
struct ReceivedRequest {
    std::string method;
    // The path and query as sent.
    std::string uri;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Serves pages on 127.0.0.1 at an ephemeral port; unknown paths answer 404.
class RecordingPageServer {
public:
    // Plain HTTP.
    RecordingPageServer();
    // HTTPS with this certificate.
    explicit RecordingPageServer(const TestCertificate& certificate);
    ~RecordingPageServer();

    void setPage(const std::string& path, const std::string& html);
    void setPage(const std::string& path, const TestPage& page);
    // The page's address at host ("127.0.0.1" or "localhost").
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    int port() const;
    // Requests received so far, in order (thread-safe copy).
    std::vector<ReceivedRequest> requests() const;
    // The requests that asked for this path (query ignored), in order.
    std::vector<ReceivedRequest> requestsFor(const std::string& path) const;
    // How many requests asked for this path (query ignored).
    size_t requestCount(const std::string& path) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}
