/*
 * Makes self-signed certificates with OpenSSL and serves test pages over HTTP or HTTPS with Poco,
 * keeping the requests for the tests to look at. A certificate travels as PEM text, which is
 * parsed again for the server's TLS context and for the key digest given to Chromium. The page
 * server's state lives in an Impl shared with the handlers; one mutex guards its pages and
 * requests, since connections run on Poco's threads while a test uses them. Scheme and port are
 * settled before the server starts and only read afterwards.
 */
#include "test_certificate.hpp"

#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

namespace enginetest {

namespace {

// The free function is part of the type, so the pointers carry no extra data. It must return void,
// which is why BIO_free_all fits and BIO_free, which returns int, would not.
template <typename T, void (*Free)(T*)>
struct Freed {
    void operator()(T* object) const { Free(object); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freed<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freed<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freed<BIO, BIO_free_all>>;

void require(bool ok, const char* what) {
    if(!ok) {
        throw std::runtime_error(std::string("Making a test certificate failed: ") + what);
    }
}

// a2i_IPADDRESS parses IPv4 and IPv6 and gives null for anything else; the free function accepts
// that null.
bool isIpAddress(const std::string& name) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
    ASN1_OCTET_STRING_free(address);
    return address != nullptr;
}

void addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

std::string alternativeNames(const std::vector<std::string>& hostNames) {
    std::string ret;
    for(const std::string& name : hostNames) {
        ret += (ret.empty() ? "" : ",") + std::string(isIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    return ret;
}

std::string pemOf(const std::function<int(BIO*)>& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    // data points into the BIO's own buffer, so the string has to copy it before bio is freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, (size_t)length);
}

// Gives null for text that holds no readable key, which the caller checks. The BIO reads the
// string in place, without a copy.
KeyPtr readKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr readCertificate(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Each certificate gets its own serial number: Chromium remembers decisions by certificate.
long serialNumber() {
    std::random_device random;
    // Keeps 31 random bits and adds 1: 0 becomes 1 and the largest result is 2147483648, so the
    // serial number is never zero.
    return (long)(random() & 0x7FFFFFFF) + 1;
}

}

TestCertificate makeSelfSignedCertificate(const std::vector<std::string>& hostNames) {
    require(!hostNames.empty(), "no host name");
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    X509Ptr certificate(X509_new());
    // Versions count from zero: 2 means X.509 version 3, which the extensions below need.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serialNumber());
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
    // This points into the certificate, so adding the entry changes the subject in place. The
    // issuer then gets a copy of the same name, as the certificate signs itself.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char*)hostNames.front().c_str(), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), NID_subject_alt_name, alternativeNames(hostNames));
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's length, hence the test for more than 0.
    require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signature");
    TestCertificate ret;
    ret.certificatePem = pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
    // No cipher is given, so the key is written unencrypted and readKey needs no password.
    ret.privateKeyPem = pemOf([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return ret;
}

const TestCertificate& trustedTestCertificate() {
    // Made on the first call, and once even when several threads call, so the digest from
    // trustedKeySwitch belongs to the same key that a server with this certificate uses.
    static const TestCertificate certificate = makeSelfSignedCertificate();
    return certificate;
}

std::string trustedKeySwitch() {
    // The base64 SHA-256 digest of the certificate's public key (DER).
    X509Ptr certificate = readCertificate(trustedTestCertificate().certificatePem);
    require(certificate != nullptr, "reading PEM");
    // Starting from null makes i2d_PUBKEY allocate the buffer, which is then ours to free.
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &der);
    require(length > 0, "public key");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(der, (size_t)length, digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    // The 32 bytes of a SHA-256 digest become 44 characters and a closing NUL; the returned length
    // leaves the NUL out.
    unsigned char encoded[2 * EVP_MAX_MD_SIZE];
    int encodedLength = EVP_EncodeBlock(encoded, digest, (int)digestLength);
    return std::string((const char*)encoded, (size_t)encodedLength);
}

// Shared with the connections, which may still run once the server is gone.
struct RecordingPageServer::Impl : std::enable_shared_from_this<Impl> {
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            // The request is recorded before the answer goes out, so a client that has its page
            // also finds its request in requests().
            TestPage page = impl_->record(request);
            response.setStatusAndReason((Poco::Net::HTTPResponse::HTTPStatus)page.status);
            for(const auto& [header, value] : page.headers) {
                response.set(header, value);
            }
            // Set after the page's own headers, so contentType replaces a Content-Type given
            // there.
            response.setContentType(page.contentType);
            response.setContentLength((std::streamsize)page.body.size());
            response.send() << page.body;
        }

    private:
        std::shared_ptr<Impl> impl_;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override { return new Handler(impl_); }

    private:
        std::shared_ptr<Impl> impl_;
    };

    // Keeps the request and returns the page for its path.
    TestPage record(Poco::Net::HTTPServerRequest& request) {
        ReceivedRequest received;
        received.method = request.getMethod();
        received.uri = request.getURI();
        for(const auto& [header, value] : request) {
            received.headers[header] = value;
        }
        // The body is read before the lock is taken, so a slow sender does not hold up other
        // connections.
        Poco::StreamCopier::copyToString(request.stream(), received.body);
        std::lock_guard<std::mutex> lock(mutex);
        auto page = pages.find(pathOf(received.uri));
        requests.push_back(std::move(received));
        if(page == pages.end()) {
            TestPage missing;
            missing.status = 404;
            return missing;
        }
        return page->second;
    }

    // "/a?x=1" gives "/a"; without a '?', find returns npos and the whole uri stays.
    static std::string pathOf(const std::string& uri) { return uri.substr(0, uri.find('?')); }

    void start(Poco::Net::ServerSocket socket) {
        // The socket is already bound, so this is the real port even though 0 was asked for.
        port = socket.address().port();
        auto* params = new Poco::Net::HTTPServerParams();
        params->setKeepAlive(false);
        // shared_from_this needs an Impl already owned by a shared_ptr, so start is called after
        // make_shared, not from a constructor of Impl. The server takes over the factory and the
        // parameters.
        server = std::make_unique<Poco::Net::HTTPServer>(new Factory(shared_from_this()), socket, params);
        server->start();
    }

    std::string scheme = "http";
    mutable std::mutex mutex;
    std::map<std::string, TestPage> pages;
    std::vector<ReceivedRequest> requests;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    int port = 0;
};

namespace {

Poco::Net::Context::Ptr serverContext(const TestCertificate& certificate) {
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, Poco::Net::Context::Params());
    X509Ptr x509 = readCertificate(certificate.certificatePem);
    KeyPtr key = readKey(certificate.privateKeyPem);
    require(x509 != nullptr && key != nullptr, "reading PEM");
    SSL_CTX* ssl = context->sslContext();
    // Every connection makes a full handshake: resuming sessions across test servers fails now and then.
    SSL_CTX_set_options(ssl, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ssl, SSL_SESS_CACHE_OFF);
    // The context takes its own references, so x509 and key may go at the end. The key is refused
    // if it does not match the certificate loaded just before it.
    require(SSL_CTX_use_certificate(ssl, x509.get()) == 1 && SSL_CTX_use_PrivateKey(ssl, key.get()) == 1, "server context");
    return context;
}

}

RecordingPageServer::RecordingPageServer() : impl_(std::make_shared<Impl>()) {
    impl_->start(Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)));
}

RecordingPageServer::RecordingPageServer(const TestCertificate& certificate) : impl_(std::make_shared<Impl>()) {
    impl_->scheme = "https";
    Poco::Net::SecureServerSocket socket(serverContext(certificate));
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0));
    socket.listen();
    // Passing it as a plain ServerSocket keeps TLS, since Poco sockets are handles on a shared
    // implementation.
    impl_->start(socket);
}

RecordingPageServer::~RecordingPageServer() {
    impl_->server->stopAll(true);
    // Impl holds the server, the server its factory, and the factory Impl: without this reset the
    // cycle would keep them all alive.
    impl_->server.reset();
}

void RecordingPageServer::setPage(const std::string& path, const std::string& html) {
    TestPage page;
    page.body = html;
    setPage(path, page);
}

void RecordingPageServer::setPage(const std::string& path, const TestPage& page) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pages[path] = page;
}

std::string RecordingPageServer::url(const std::string& path, const std::string& host) const {
    return impl_->scheme + "://" + host + ":" + std::to_string(impl_->port) + path;
}

int RecordingPageServer::port() const {
    return impl_->port;
}

std::vector<ReceivedRequest> RecordingPageServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

std::vector<ReceivedRequest> RecordingPageServer::requestsFor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<ReceivedRequest> matching;
    for(const ReceivedRequest& request : impl_->requests) {
        // Compared exactly and without the request's query, so a path passed in with a query
        // matches nothing.
        if(Impl::pathOf(request.uri) == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

size_t RecordingPageServer::requestCount(const std::string& path) const {
    return requestsFor(path).size();
}

}
