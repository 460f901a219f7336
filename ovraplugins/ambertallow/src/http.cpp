/*
 * Runs an HTTP server on POCO pool threads while its owner handles the requests on the API thread.
 * RequestServer::admit judges a request by its head; serve then reads the form on a pool thread,
 * wraps it in an HTTPRequest and posts that to the event handler. The pool thread waits on a
 * future until the handler fulfils the request's promise, then renders the answer. The server
 * context and the requests carry copies of one AliveToken, by which the shutdown learns that they
 * are gone. The owner must call shutdown, and may destroy the server only once that is complete.
 */
#include "http.hpp"

#include "http_answer.hpp"
#include "http_listener.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "task_queue.hpp"
#include "upload.hpp"

#include <Poco/Base64Decoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/PartHandler.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace ambertallow {

namespace {

// Rounds of polling that handOff_ spends on the future before it blocks. The count affects speed
// only: no answer is missed when the rounds run out.
const int SpinRounds = 200;
const int MaxQueuedConnections = 4096;

// maxFormBytes is 1 << 20 = 1048576 bytes, the 1 MiB that http.hpp states for RequestBody, so the
// two must change together.
const HTTPConnectionLimits ConnectionLimits{
    .headTimeout = std::chrono::seconds(15),
    .maxHeadBytes = 64 * 1024,
    .maxFormBytes = 1 << 20,
    .transferGrace = std::chrono::seconds(15),
    .minTransferRate = 1024,
    .lingerTime = std::chrono::seconds(1),
    .lingerMaxBytes = 1 << 20,
};

std::string formatFutureError(const std::future_error& e) {
    return std::string("std::future error ") + e.code().category().name() + ":" + std::to_string(e.code().value()) + ": " + e.what();
}

// Decodes in pieces of up to 1024 bytes; none when the decoder reports malformed text.
std::optional<std::string> decodeBase64(const std::string& text) {
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string result;
    char buf[1024];
    while(decoder.good()) {
        decoder.read(buf, sizeof(buf));
        // Only bad() means failure. The last read normally sets eof and fail as well, because it
        // asks for more bytes than are left.
        if(decoder.bad()) {
            return std::nullopt;
        }
        // gcount() holds what really arrived: 1500 decoded bytes come as 1024 and then 476.
        result.append(buf, (size_t)decoder.gcount());
    }
    return result;
}

// The decoded text behind "Basic", so "Basic dXNlcjpwYXNz" gives "user:pass". A missing header,
// another scheme and malformed base64 all give none, so callers cannot tell them apart. It works
// on the head alone, which lets admit use it before there is an HTTPRequest.
std::optional<std::string> readBasicAuthCredentials(const Poco::Net::HTTPRequest& request) {
    std::string scheme;
    std::string authInfo;
    try {
        // getCredentials throws when there is no Authorization header; asking first keeps such
        // ordinary requests out of the warning log.
        if(!request.hasCredentials()) {
            return std::nullopt;
        }
        request.getCredentials(scheme, authInfo);
    } catch(const Poco::Exception& e) {
        WARNING_LOG("Reading HTTP auth credentials with Poco failed with exception ", "(defaulting to none): ", e.displayText());
        return std::nullopt;
    }
    // Scheme names are case-insensitive in HTTP, so "BASIC" must match too. The cast to unsigned
    // char is needed because tolower is undefined for negative char values.
    for(char& c : scheme) {
        c = (char)std::tolower((unsigned char)c);
    }
    if(scheme != "basic") {
        return std::nullopt;
    }
    try {
        return decodeBase64(authInfo);
    } catch(const Poco::Exception& e) {
        WARNING_LOG("Parsing HTTP basic auth credentials with Poco failed with exception ", "(defaulting to none): ", e.displayText());
        return std::nullopt;
    }
}

}

// Never changed once made, so copies of a SocketAddress can share it between threads without a
// lock.
struct SocketAddress::Impl {
    Poco::Net::SocketAddress address;
    std::string text;
};

SocketAddress::SocketAddress(std::shared_ptr<const Impl> impl)
    : impl_(std::move(impl))
{}

std::optional<SocketAddress> SocketAddress::parse(const std::string& text) {
    try {
        Poco::Net::SocketAddress address(text);
        // The kept text is POCO's rendering of the parsed address, not the caller's input.
        return SocketAddress(std::make_shared<const Impl>(Impl{address, address.toString()}));
    } catch(...) {
        return std::nullopt;
    }
}

const Poco::Net::SocketAddress& SocketAddress::pocoAddress() const {
    return impl_->address;
}

const std::string& SocketAddress::text() const {
    return impl_->text;
}

std::ostream& operator<<(std::ostream& out, const SocketAddress& address) {
    return out << address.text();
}

AliveToken::AliveToken()
    : inner_(std::make_shared<char>(0))
{}

// Observes the shared count without adding to it. Take the watch before release(): afterwards
// inner_ is empty, and a new watch would count as expired at once.
std::weak_ptr<void> AliveToken::watch() const {
    return inner_;
}

// Gives up this copy's share only; other copies keep the token alive.
void AliveToken::release() {
    inner_.reset();
}

// State of one request, shared between the pool thread that waits for the answer and the API
// thread that gives it.
struct HTTPRequest::Impl {
    // Declared first, so destroyed last: the form and the references to its files are gone before
    // the shutdown can see this token expire.
    AliveToken aliveToken_;
    // Points into the ReceivedRequest on the waiting pool thread, so it is valid only until the
    // answer is sent. Null also serves as the mark that the request has been answered.
    const Poco::Net::HTTPRequest* request_;
    std::string method_;
    std::string uri_;
    std::string userAgent_;
    std::unique_ptr<Poco::Net::HTMLForm> form_;
    std::map<std::string, std::shared_ptr<FileUpload>> formFiles_;
    std::promise<Response> responsePromise_;

    Impl(
        const Poco::Net::HTTPRequest& request,
        std::unique_ptr<Poco::Net::HTMLForm> form,
        std::map<std::string, std::shared_ptr<FileUpload>> formFiles,
        std::promise<Response> responsePromise,
        AliveToken aliveToken
    )
        : aliveToken_(std::move(aliveToken)),
          request_(&request),
          method_(request.getMethod()),
          uri_(request.getURI()),
          userAgent_(request.get("User-Agent", "")),
          form_(std::move(form)),
          formFiles_(std::move(formFiles)),
          responsePromise_(std::move(responsePromise))
    {
        REQUIRE(request_ != nullptr);
    }

    // Without this fallback the pool thread would wait forever for a request that was dropped
    // unanswered. It may run on whichever thread releases the last reference, so it must not
    // require the API thread.
    ~Impl() {
        if(request_ != nullptr) {
            WARNING_LOG("HTTP response not provided, sending internal server error");
            send(makeTextResponse(500, "ERROR: Request handling failure\n", true, {}));
        }
    }

    void send(Response response) {
        // Must come before set_value: once the promise is fulfilled, the pool thread may go on and
        // destroy the head that request_ points to.
        request_ = nullptr;
        try {
            responsePromise_.set_value(std::move(response));
        } catch(const std::future_error& e) {
            PANIC("Sending HTTP response to background thread failed with ", formatFutureError(e));
        }
    }
};

HTTPRequest::HTTPRequest(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
    REQUIRE(impl_);
}

HTTPRequest::~HTTPRequest() = default;

std::string HTTPRequest::method() {
    REQUIRE_API_THREAD;
    // Catches use after the answer, when request_ is null; the other accessors and the send
    // methods check the same.
    REQUIRE(impl_->request_ != nullptr);
    return impl_->method_;
}

std::string HTTPRequest::path() {
    REQUIRE_API_THREAD;
    REQUIRE(impl_->request_ != nullptr);
    return impl_->uri_;
}

std::string HTTPRequest::userAgent() {
    REQUIRE_API_THREAD;
    REQUIRE(impl_->request_ != nullptr);
    return impl_->userAgent_;
}

std::optional<std::string> HTTPRequest::getBasicAuthCredentials() {
    REQUIRE_API_THREAD;
    REQUIRE(impl_->request_ != nullptr);
    return readBasicAuthCredentials(*impl_->request_);
}

// Empty for a missing field, for a request that is not a POST and for a form that failed to parse.
std::string HTTPRequest::getFormParam(const std::string& name) {
    REQUIRE_API_THREAD;
    REQUIRE(impl_->request_ != nullptr);
    if(!impl_->form_) {
        return "";
    }
    try {
        return impl_->form_->get(name, "");
    } catch(const Poco::Exception& e) {
        WARNING_LOG("Reading HTML form with Poco failed with exception ", "(defaulting to empty): ", e.displayText());
        return "";
    }
}

// Null when no file was stored under this field name, which includes forms held in memory.
std::shared_ptr<FileUpload> HTTPRequest::getFormFile(const std::string& name) {
    REQUIRE_API_THREAD;
    REQUIRE(impl_->request_ != nullptr);
    auto it = impl_->formFiles_.find(name);
    return it == impl_->formFiles_.end() ? nullptr : it->second;
}

// contentLength goes into the head as given, before the writer has run, so it must equal the
// number of bytes the writer will produce.
void HTTPRequest::sendResponse(
    int status,
    std::string contentType,
    uint64_t contentLength,
    HTTPBodyWriter bodyWriter,
    bool noCache,
    HTTPHeaders extraHeaders
) {
    REQUIRE_API_THREAD;
    REQUIRE(impl_->request_ != nullptr);
    impl_->send(Response{
        status, std::move(contentType), contentLength, std::move(bodyWriter), std::nullopt, noCache, std::move(extraHeaders)
    });
}

void HTTPRequest::sendTextResponse(int status, std::string text, bool noCache, HTTPHeaders extraHeaders) {
    REQUIRE_API_THREAD;
    REQUIRE(impl_->request_ != nullptr);
    impl_->send(makeTextResponse(status, std::move(text), noCache, std::move(extraHeaders)));
}

void HTTPRequest::sendFileResponse(int status, std::string contentType, HTTPFileBody body, bool noCache, HTTPHeaders extraHeaders) {
    REQUIRE_API_THREAD;
    REQUIRE(impl_->request_ != nullptr);
    uint64_t length = body.length;
    // The empty writer is never called, because renderAnswer looks at the file body first.
    impl_->send(Response{status, std::move(contentType), length, nullptr, std::move(body), noCache, std::move(extraHeaders)});
}

// Takes only the headers, with their WWW-Authenticate challenge, from the ready-made answer, since
// sendTextResponse builds its own Response.
void sendUnauthorizedResponse(HTTPRequest& request) {
    Response response = makeUnauthorizedResponse();
    request.sendTextResponse(401, "Unauthorized", true, std::move(response.extraHeaders));
}

namespace http_ {

using FileUploadMap = std::map<std::string, std::shared_ptr<FileUpload>>;

// Stores a form's file parts; without a storage they are read and dropped.
struct FormPartHandler : public Poco::Net::PartHandler {
    std::shared_ptr<UploadStorage> storage;
    // Not owned; the map lives in handOff_ and outlasts the parsing.
    FileUploadMap* fileUploads;

    FormPartHandler(std::shared_ptr<UploadStorage> storage, FileUploadMap* fileUploads)
        : storage(std::move(storage)),
          fileUploads(fileUploads)
    {}

    void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
        std::string disposition;
        Poco::Net::NameValueCollection params;
        Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition, params);
        for(char& c : disposition) {
            c = (char)std::tolower((unsigned char)c);
        }
        if(disposition != "form-data") {
            return;
        }
        std::string name = params.get("name", "");
        std::string fileName = params.get("filename", "");
        // Browsers send an empty file name for a file field left blank; skipping it makes
        // getFormFile return null instead of an empty upload.
        if(fileName.empty() || !storage) {
            return;
        }
        if(std::shared_ptr<FileUpload> upload = storage->upload(fileName, stream)) {
            // emplace keeps the first entry: of two files sent under one field name, the second is
            // not recorded.
            fileUploads->emplace(name, upload);
        }
    }
};

// What serving a request needs.
struct ServerContext {
    AliveToken aliveToken_;
    // Weak, so the server does not keep its owner alive. When the owner is gone, requests are
    // released unanswered and so get status 500.
    std::weak_ptr<HTTPServerEventHandler> eventHandler_;
    std::shared_ptr<TaskQueue> taskQueue_;
    std::shared_ptr<UploadStorage> uploadStorage_;
    RequestBodyRule bodyRule_;
    // The decoded "user:password" text, not its base64 form; unset means that no credentials are
    // asked for.
    std::optional<std::string> requiredCredentials_;
};

// Admits requests on the listener thread and serves them on pool threads.
class RequestServer : public HTTPRequestServer {
public:
    explicit RequestServer(ServerContext context)
        : context_(std::move(context))
    {}

    // Credentials are checked before the rule is asked, so a client without them learns nothing of
    // which targets exist.
    std::variant<RequestBody, Response> admit(const Poco::Net::HTTPRequest& head) override {
        if(!isAuthorized_(head)) {
            return makeUnauthorizedResponse();
        }
        RequestAdmission admission = context_.bodyRule_(head.getMethod(), head.getURI());
        if(const HeadAnswer* answer = std::get_if<HeadAnswer>(&admission)) {
            return makeBodyResponse(answer->status, answer->contentType, answer->body, true, {});
        }
        return std::get<RequestBody>(admission);
    }

    std::unique_ptr<SpooledBody> spoolBody() override {
        return context_.uploadStorage_->spoolBody();
    }

    OutgoingAnswer serve(ReceivedRequest request) override {
        // Makes postTask on this pool thread deliver to the queue that was active when the server
        // was made.
        ActiveTaskQueueLock activeTaskQueueLock(context_.taskQueue_);
        Response response = handOff_(request);
        return renderAnswer(response, *request.head);
    }

private:
    bool isAuthorized_(const Poco::Net::HTTPRequest& head) {
        if(!context_.requiredCredentials_) {
            return true;
        }
        std::optional<std::string> credentials = readBasicAuthCredentials(head);
        return credentials && constantTimeEquals(*credentials, *context_.requiredCredentials_);
    }

    // Blocks the pool thread until the API thread has answered. That wait also keeps received.head
    // alive for the HTTPRequest, which holds only a pointer to it.
    Response handOff_(ReceivedRequest& received) {
        FileUploadMap fileUploads;
        std::unique_ptr<Poco::Net::HTMLForm> form = readForm_(received, fileUploads);
        // The form and its files have been read, so the spooled body need not be held during the
        // wait below.
        received.spooled.reset();

        std::promise<Response> promise;
        std::future<Response> future = promise.get_future();
        std::shared_ptr<HTTPRequest> httpRequest = std::make_shared<HTTPRequest>(std::make_unique<HTTPRequest::Impl>(
            *received.head, std::move(form), std::move(fileUploads), std::move(promise), context_.aliveToken_
        ));
        postTask([eventHandler = context_.eventHandler_, httpRequest]() {
            if(std::shared_ptr<HTTPServerEventHandler> handler = eventHandler.lock()) {
                handler->onHTTPServerRequest(httpRequest);
            }
        });
        // The pool thread must not keep a reference while it waits. If the handler drops the
        // request unanswered, the destructor that sends the 500 could otherwise never run, and the
        // wait would not end.
        httpRequest.reset();

        // Most answers come within microseconds: polling a little first spares
        // the API thread the wake-up of a sleeping pool thread.
        for(int round = 0; round < SpinRounds && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++round) {
            std::this_thread::yield();
        }
        try {
            // Waits without a time limit: a handler that holds on to a request also holds this
            // pool thread.
            return future.get();
        } catch(const std::future_error& e) {
            PANIC("Receiving HTTP response object from the handler failed with ", formatFutureError(e));
        }
    }

    // The form of a POST request, read from its body in memory or on disk.
    std::unique_ptr<Poco::Net::HTMLForm> readForm_(ReceivedRequest& received, FileUploadMap& fileUploads) {
        // With a null form, getFormParam gives empty strings for other methods.
        if(received.head->getMethod() != "POST") {
            return nullptr;
        }
        std::unique_ptr<std::istream> body;
        if(received.spooled) {
            body = std::make_unique<std::ifstream>(received.spooled->path(), std::ios::in | std::ios::binary);
        } else {
            body = std::make_unique<std::istringstream>(std::move(received.body));
        }
        // Only an upload's files are stored; those of a form in memory are dropped.
        FormPartHandler partHandler(received.spooled ? context_.uploadStorage_ : nullptr, &fileUploads);
        std::unique_ptr<Poco::Net::HTMLForm> form = std::make_unique<Poco::Net::HTMLForm>();
        try {
            form->load(*received.head, *body, partHandler);
        } catch(const Poco::Exception& e) {
            WARNING_LOG("Parsing HTML form with Poco failed with exception ", "(defaulting to empty): ", e.displayText());
            form.reset();
        }
        return form;
    }

    ServerContext context_;
};

}

// Moves from Running to ShutdownPending to ShutdownComplete, never back. state_ has no lock: it is
// changed on the API thread only, and the shutdown thread leaves it alone.
class HTTPServer::Impl : public std::enable_shared_from_this<HTTPServer::Impl> {
public:
    enum State { Running = 0, ShutdownPending = 1, ShutdownComplete = 2 };

    // Binds and listens before the listener exists; clients that connect in between wait in the
    // system's backlog. The pool starts with one thread and grows to maxThreads, with an idle time
    // of 60 seconds. Must run while the owner's task queue is active, since that queue is captured
    // here for the requests.
    Impl(
        std::weak_ptr<HTTPServerEventHandler> eventHandler,
        const SocketAddress& listenAddr,
        int maxThreads,
        RequestBodyRule bodyRule,
        std::optional<std::string> requiredCredentials
    )
        : eventHandler_(std::move(eventHandler)),
          state_(Running),
          threadPool_(1, maxThreads, 60, 0),
          listenAddr_(listenAddr.pocoAddress())
    {
        // Address reuse for a quick restart, but never a port shared with another listener.
        serverSocket_.bind(listenAddr_, true, false);
        platform::closeOnExec(serverSocket_.impl()->sockfd());
        serverSocket_.listen(64);
        std::shared_ptr<http_::RequestServer> server = std::make_shared<http_::RequestServer>(http_::ServerContext{
            aliveToken_, eventHandler_, getActiveTaskQueue(), std::make_shared<UploadStorage>(), std::move(bodyRule),
            std::move(requiredCredentials)
        });
        // Requests wait for a free pool thread instead of being turned away
        // when many clients come at once (POCO's default queue holds 64).
        listener_.emplace(serverSocket_, threadPool_, std::move(server), ConnectionLimits, MaxQueuedConnections);
    }

    ~Impl() {
        REQUIRE(state_ == ShutdownComplete);
    }

    bool isShutdownComplete() const {
        return state_ == ShutdownComplete;
    }

    uint16_t port() const {
        // Asks the socket rather than listenAddr_, which would still say 0 when the system chose
        // the port.
        return serverSocket_.address().port();
    }

    // May be called once only, as a second call no longer finds the state Running. The work runs
    // on its own thread so that the API thread stays free to finish the requests it waits for.
    void shutdown() {
        REQUIRE(state_ == Running);
        INFO_LOG("Shutting down HTTP server");
        state_ = ShutdownPending;
        // The captured self keeps Impl alive while the thread runs. The task queue is read here,
        // on the calling thread, and made active again on the new one.
        shutdownThread_ = std::thread([self = shared_from_this(), taskQueue = getActiveTaskQueue()]() mutable {
            ActiveTaskQueueLock activeTaskQueueLock(taskQueue);
            self->runShutdownThread_(self);
        });
    }

private:
    void runShutdownThread_(std::shared_ptr<Impl>& self) {
        try {
            // Comes first, so that the number of open connections can only fall while the loop
            // below waits.
            listener_->stopAccepting();
            // Gives open connections up to 10 * 100 ms, one second, to finish by themselves before
            // closeAll.
            for(int round = 0; round < 10 && listener_->openConnections() != 0; ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            listener_->closeAll();
            // The RequestServer given to the listener holds a token copy, so it has to go before
            // the wait below can end.
            listener_.reset();
        } catch(const Poco::Exception& e) {
            PANIC("Shutting down Poco HTTP server failed with exception: ", e.displayText());
        }

        std::weak_ptr<void> alive = aliveToken_.watch();
        aliveToken_.release();
        // No time limit: a request object still held, even an answered one, keeps the shutdown
        // from completing.
        while(!alive.expired()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        // The task takes over the thread's reference, so Impl outlives the join and the change of
        // state. Nothing may use self here afterwards.
        postTask([self = std::move(self)]() {
            REQUIRE_API_THREAD;
            REQUIRE(self->state_ == ShutdownPending);
            // The thread has only its end left; it must be over before the
            // host hears of the shutdown and may unload the library.
            self->shutdownThread_.join();
            self->state_ = ShutdownComplete;
            INFO_LOG("HTTP server shutdown complete");
            // Told in a task of its own with state_ already ShutdownComplete, so the handler may
            // destroy the HTTPServer, whose destructor requires that state.
            postTask([eventHandler = self->eventHandler_]() {
                if(std::shared_ptr<HTTPServerEventHandler> handler = eventHandler.lock()) {
                    handler->onHTTPServerShutdownComplete();
                }
            });
        });
    }

    std::weak_ptr<HTTPServerEventHandler> eventHandler_;
    State state_;
    AliveToken aliveToken_;
    Poco::ThreadPool threadPool_;
    Poco::Net::SocketAddress listenAddr_;
    Poco::Net::ServerSocket serverSocket_;
    // Optional so that the shutdown thread can destroy the listener while Impl lives on.
    std::optional<HTTPListener> listener_;
    std::thread shutdownThread_;
};

HTTPServer::HTTPServer(
    std::weak_ptr<HTTPServerEventHandler> eventHandler,
    SocketAddress listenAddr,
    int maxThreads,
    RequestBodyRule bodyRule,
    std::optional<std::string> requiredCredentials
) {
    REQUIRE_API_THREAD;
    // The pool keeps at least one thread, so its maximum cannot be lower.
    REQUIRE(maxThreads > 0);
    INFO_LOG("Starting HTTP server (listen address: ", listenAddr, ")");
    try {
        impl_ = std::make_shared<Impl>(
            std::move(eventHandler), listenAddr, maxThreads, std::move(bodyRule), std::move(requiredCredentials)
        );
    } catch(const Poco::Exception& e) {
        // A failed bind, such as on a port already in use, ends here; it is not reported to the
        // caller.
        PANIC("Starting Poco HTTP server failed with exception: ", e.displayText());
    }
    INFO_LOG("HTTP server started successfully");
}

// Calling shutdown() is not enough: the completion task must have run on the API thread first.
HTTPServer::~HTTPServer() {
    REQUIRE(impl_->isShutdownComplete());
}

void HTTPServer::shutdown() {
    REQUIRE_API_THREAD;
    impl_->shutdown();
}

uint16_t HTTPServer::port() const {
    return impl_->port();
}

}
