/*
 * Runs the HTTP server in the test process and talks to it over loopback sockets, mostly with
 * hand-written bytes, so that framing, timing and closing can be checked as a client sees them. A
 * ServerFixture takes the handler that answers requests on the API thread; what a handler keeps is
 * mostly read and released through server.api.call, which runs on that thread too. The socket
 * helpers differ in when they stop: receiveAnswer after one complete answer, receiveAll when the
 * server closes or goes silent. Client and server share the process's descriptors and memory,
 * which the tests on limits count on. Log captures and temporary paths are declared before the
 * server, so they outlive it.
 */
#include "test_support.hpp"
#include "download.hpp"
#include "upload.hpp"

#include <gtest/gtest.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ambertallow {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ServerFixture;
using test::TempPathScope;
using test::httpGet;
using test::rawExchange;
using test::responseBody;

// The header names of a raw response, in order.
std::vector<std::string> headerNames(const std::string& response) {
    // Starting at the first CRLF skips the status line, and cutting at the empty line keeps the
    // body out. For the last header no further CRLF is found, so end is npos and the loop stops
    // after adding it. "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2" gives A and B.
    std::vector<std::string> names;
    std::string head = response.substr(0, response.find("\r\n\r\n"));
    size_t pos = head.find("\r\n");
    while(pos != std::string::npos) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        names.push_back(line.substr(0, line.find(':')));
        pos = end;
    }
    return names;
}

std::vector<std::string> withoutPocoHeaders(std::vector<std::string> names) {
    // These two are not set by the handlers, so the expected lists leave them out. The parameter
    // is a copy, so erasing from it does not change the caller's list.
    std::erase_if(names, [](const std::string& name) { return name == "Date" || name == "Connection"; });
    return names;
}

TEST(HTTPServer, RequestIsAnsweredOnTheAPIThreadInsideAPass) {
    bool onApiThread = false;
    bool inPump = false;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        // Both flags are sampled inside the handler because they describe the moment of the call.
        // They are stored before the answer is sent, so the test can compare them once the
        // response is there.
        onApiThread = inAPIThread_;
        inPump = threadRunningPumpEvents;
        request->sendTextResponse(200, request->method() + " " + request->path() + " " + request->userAgent(), true, {});
    });
    std::string response = httpGet(server.port(), "/a/b?c=d", "User-Agent: Mosaic/2.0\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_EQ(responseBody(response), "GET /a/b?c=d Mosaic/2.0");
    EXPECT_TRUE(onApiThread);
    EXPECT_TRUE(inPump);
}

TEST(HTTPServer, HeadersGoOutInTheirOrder) {
    struct Case {
        const char* name;
        bool noCache;
        HTTPHeaders extra;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no-cache", true, {}, {"Content-Type", "Content-Length", "Cache-Control", "Pragma", "Expires"}},
        {"extras only", false, {{"X-B", "1"}, {"X-A", "2"}, {"X-C", "3"}}, {"Content-Type", "Content-Length", "X-B", "X-A", "X-C"}},
        {"a name given twice", false, {{"X-A", "1"}, {"X-A", "2"}}, {"Content-Type", "Content-Length", "X-A", "X-A"}},
        {"both", true, {{"X-A", "1"}}, {"Content-Type", "Content-Length", "Cache-Control", "Pragma", "Expires", "X-A"}},
    };
    // A new server for each row lets its handler capture the row itself.
    for(const Case& c : cases) {
        ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
            request->sendTextResponse(200, "ok", c.noCache, c.extra);
        });
        std::string response = httpGet(server.port(), "/");
        EXPECT_EQ(withoutPocoHeaders(headerNames(response)), c.expected) << c.name << "\n" << response;
        EXPECT_EQ(responseBody(response), "ok") << c.name;
        if(c.noCache) {
            // One search for the whole block checks values, order and adjacency together, which
            // the list of names above cannot do. The length 2 is that of "ok".
            EXPECT_NE(response.find("Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 2\r\n"
                                    "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n"),
                      std::string::npos) << c.name;
        }
    }
}

TEST(HTTPServer, DroppedRequestIsAnswered500) {
    LogCapture log;
    // The handler returns without answering or keeping the pointer, so its reference is gone at
    // once. That is what must trigger the 500, or the client would wait without end.
    ServerFixture server([](std::shared_ptr<HTTPRequest>) {});
    std::string response = httpGet(server.port(), "/");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 500 ")) << response;
    EXPECT_EQ(responseBody(response), "ERROR: Request handling failure\n");
    EXPECT_TRUE(log.contains("HTTP response not provided, sending internal server error"));
}

TEST(HTTPServer, RequestKeptLaterIsAnsweredLater) {
    std::shared_ptr<HTTPRequest> kept;
    // Keeping a reference past the handler's return is what postpones the answer; without it the
    // request would count as dropped and get a 500.
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) { kept = request; });
    // httpGet blocks until the answer comes, so it runs on another thread while this one plays the
    // API side.
    std::future<std::string> response = std::async(std::launch::async, [&]() { return httpGet(server.port(), "/"); });
    while(true) {
        bool have = false;
        // The handler writes kept on the API thread. Reading it there as well avoids a data race
        // on the pointer.
        server.api.call([&]() { have = kept != nullptr; });
        if(have) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // A timeout is the wanted result: the client must still be waiting while the request is held
    // unanswered.
    EXPECT_EQ(response.wait_for(100ms), std::future_status::timeout);
    // Answering and letting go both happen on the API thread, so the last reference held here is
    // not released on the test thread.
    server.api.call([&]() {
        kept->sendTextResponse(200, "late", true, {});
        kept.reset();
    });
    EXPECT_EQ(responseBody(response.get()), "late");
}

TEST(HTTPRequest, BasicAuthCredentialsAreDecoded) {
    struct Case {
        const char* header;
        const char* expected;
    };
    // The scheme matches in any case, and a wrong scheme or a character outside Base64 gives no
    // credentials. A bare "Basic" is different: it gives an empty string, and the brackets added
    // by the handler tell that "[]" from "none". The text comes back undivided, so a missing colon
    // or a second one is left to the caller.
    const Case cases[] = {
        {"", "none"},
        {"Authorization: Basic dXNlcjpwYXNz\r\n", "[user:pass]"},
        {"Authorization: basic dXNlcjpwYXNz\r\n", "[user:pass]"},
        {"Authorization: BASIC dXNlcjpwYXNz\r\n", "[user:pass]"},
        {"Authorization: Bearer dXNlcjpwYXNz\r\n", "none"},
        {"Authorization: Basic\r\n", "[]"},
        {"Authorization: Basic dXNl*jpwYXNz\r\n", "none"},
        {"Authorization: Basic bm9jb2xvbg==\r\n", "[nocolon]"},
        {"Authorization: Basic dTpwOnE=\r\n", "[u:p:q]"},
    };
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) {
        std::optional<std::string> credentials = request->getBasicAuthCredentials();
        request->sendTextResponse(200, credentials ? "[" + *credentials + "]" : "none", true, {});
    });
    for(const Case& c : cases) {
        EXPECT_EQ(responseBody(httpGet(server.port(), "/", c.header)), c.expected) << c.header;
    }
}

// "name=value;..." of the form fields a, b and the file field f, as the API thread reads them.
std::string describeForm(HTTPRequest& request) {
    // An absent field reads as an empty string and an absent file as null, so a request without a
    // usable form gives "a=;b=;f=". The local pointer keeps the upload alive while its file is
    // read from disk.
    std::shared_ptr<FileUpload> file = request.getFormFile("f");
    std::string ret = "a=" + request.getFormParam("a") + ";b=" + request.getFormParam("b") + ";f=";
    if(file) {
        std::ifstream in(file->path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ret += file->name() + ":" + content;
    }
    return ret;
}

// Content-Length is taken from the body as given, so a multipart body that breaks off is still a
// complete HTTP body. The form parser has to cope with it, not the framing. The method is inserted
// unchanged, which lets a test send "post".
std::string postRequest(const std::string& method, const std::string& contentType, const std::string& body) {
    return method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + contentType +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gives one part with its opening delimiter; the caller adds the closing "--XyZ--". Leaving that
// out is how a test makes a body that breaks off. The boundary is fixed, so the Content-Type sent
// along must name XyZ.
std::string multipartPart(const std::string& disposition, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
}

TEST(HTTPRequest, FormsAndUploadsReachTheAPIThread) {
    const std::string multipart = "multipart/form-data; boundary=XyZ";
    struct Case {
        const char* name;
        std::string request;
        const char* expected;
    };
    // A form is read for the exact method POST, so GET and "post" with the same body give empty
    // fields. A file part with an empty file name counts as no file, and of two files under one
    // field the first is kept. When the body breaks off, parts that were complete survive: the
    // file k.txt is delivered, while the unfinished field a reads as empty.
    const Case cases[] = {
        {"urlencoded", postRequest("POST", "application/x-www-form-urlencoded", "a=1&b=x%20y"), "a=1;b=x y;f="},
        {"GET with a body", postRequest("GET", "application/x-www-form-urlencoded", "a=1"), "a=;b=;f="},
        {"lower-case post", postRequest("post", "application/x-www-form-urlencoded", "a=1"), "a=;b=;f="},
        {"multipart file and field", postRequest("POST", multipart,
            multipartPart("form-data; name=\"a\"", "7") +
            multipartPart("form-data; name=\"f\"; filename=\"dir/x.txt\"", "hello") + "--XyZ--\r\n"),
            "a=7;b=;f=dir/x.txt:hello"},
        {"empty file name", postRequest("POST", multipart,
            multipartPart("form-data; name=\"f\"; filename=\"\"", "") + "--XyZ--\r\n"), "a=;b=;f="},
        {"first file of a field wins", postRequest("POST", multipart,
            multipartPart("form-data; name=\"f\"; filename=\"1.txt\"", "one") +
            multipartPart("form-data; name=\"f\"; filename=\"2.txt\"", "two") + "--XyZ--\r\n"),
            "a=;b=;f=1.txt:one"},
        {"capitalised disposition", postRequest("POST", multipart,
            multipartPart("Form-Data; name=\"f\"; filename=\"c.txt\"", "cap") + "--XyZ--\r\n"), "a=;b=;f=c.txt:cap"},
        {"body breaks off after a file", postRequest("POST", multipart,
            multipartPart("form-data; name=\"f\"; filename=\"k.txt\"", "kept") +
            "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever ends"),
            "a=;b=;f=k.txt:kept"},
    };
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) {
        request->sendTextResponse(200, describeForm(*request), true, {});
    });
    for(const Case& c : cases) {
        EXPECT_EQ(responseBody(rawExchange(server.port(), c.request)), c.expected) << c.name;
    }
}

TEST(HTTPRequest, BrokenFormIsLoggedAndTreatedAsAbsent) {
    LogCapture log;
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) {
        request->sendTextResponse(200, describeForm(*request), true, {});
    });
    // The body does not contain the announced boundary at all. The request must still reach the
    // handler and get its normal answer, with the parse failure visible in the log alone.
    std::string response = rawExchange(server.port(), postRequest("POST", "multipart/form-data; boundary=XyZ", "garbage"));
    EXPECT_EQ(responseBody(response), "a=;b=;f=");
    EXPECT_TRUE(log.contains("Parsing HTML form with Poco failed with exception (defaulting to empty): "));
}

TEST(HTTPRequest, UploadsOfEqualContentShareOneFileAndKeepTheirNames) {
    TempPathScope tempPath;
    // Holding both uploads at once matters: the stored file has to be shared while two owners
    // exist, not merely reused after the first has gone.
    std::vector<std::shared_ptr<FileUpload>> kept;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        kept.push_back(request->getFormFile("f"));
        request->sendTextResponse(200, "ok", true, {});
    });
    for(const char* name : {"first.txt", "second.txt"}) {
        rawExchange(server.port(), postRequest("POST", "multipart/form-data; boundary=XyZ",
            multipartPart(std::string("form-data; name=\"f\"; filename=\"") + name + "\"", "same bytes") + "--XyZ--\r\n"));
    }
    // The pointers were stored on the API thread and are compared and released there. Equal paths
    // with different names show that the name belongs to the upload and not to the stored file.
    // The clear comes before the fixture is destroyed, since the vector would otherwise outlive
    // the server and release the uploads on the test thread.
    server.api.call([&]() {
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0]->path(), kept[1]->path());
        EXPECT_EQ(kept[0]->name(), "first.txt");
        EXPECT_EQ(kept[1]->name(), "second.txt");
        EXPECT_EQ(tempPath.files().size(), 1u);
        kept.clear();
    });
}

// Produces a multipart request body of the given file size piece by piece.
void sendLargeUpload(uint16_t port, uint64_t fileSize) {
    std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
    std::string tail = "\r\n--XyZ--\r\n";
    // The length has to be announced before the file bytes exist, so it is added up from the
    // part's head, the file size and the closing delimiter. A miscount would leave the server
    // waiting or cut the last delimiter.
    uint64_t length = head.size() + fileSize + tail.size();
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    std::string headers = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head;
    socket.sendBytes(headers.data(), (int)headers.size());
    // One block of 1 MiB is sent again and again, so the client side does not add the file's size
    // to the memory of the process it shares with the server. The last round sends what is left,
    // which may be less than a block.
    std::string block(1 << 20, 'q');
    for(uint64_t left = fileSize; left > 0;) {
        int n = (int)std::min<uint64_t>(left, block.size());
        socket.sendBytes(block.data(), n);
        left -= (uint64_t)n;
    }
    socket.sendBytes(tail.data(), (int)tail.size());
    char buf[4096];
    // The answer is discarded, but reading until the server closes makes sure that the handler has
    // run before the caller looks at its results.
    while(socket.receiveBytes(buf, sizeof(buf)) > 0) {
    }
}

// On Linux ru_maxrss is given in KiB and is a high-water mark that does not fall again. A
// difference of two readings therefore shows how far the peak was raised in between, even if the
// memory has been freed since.
long peakResidentKiB() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(HTTPRequest, LargeUploadStreamsToDiskWithoutBeingHeldInMemory) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine; this measures the real allocator";
#endif
    TempPathScope tempPath;
    // The file is 100 MiB, and the peak may grow by less than 40 * 1024 KiB, which is 40 MiB. That
    // leaves room for buffers on both sides but not for the body.
    const uint64_t fileSize = 100ull << 20;
    uintmax_t storedSize = 0;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        std::shared_ptr<FileUpload> file = request->getFormFile("f");
        storedSize = file ? std::filesystem::file_size(file->path()) : 0;
        request->sendTextResponse(200, "ok", true, {});
    });
    long peakBefore = peakResidentKiB();
    sendLargeUpload(server.port(), fileSize);
    EXPECT_EQ(storedSize, fileSize);
    EXPECT_LT(peakResidentKiB() - peakBefore, 40 * 1024) << "the upload was held in memory";
    // The handler's pointer was local, so with the request over nothing holds the upload and its
    // file has to be gone from the directory.
    EXPECT_TRUE(tempPath.files().empty());
}

TEST(HTTPServer, HundredsOfConcurrentClientsAreAllAnswered) {
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) {
        request->sendTextResponse(200, request->path(), true, {});
    });
    const int clients = 300;
    std::vector<std::future<std::string>> responses;
    for(int i = 0; i < clients; ++i) {
        // The counter is captured by value because the loop goes on changing it while the clients
        // start. Each client asks for its own path and expects it back, so an answer sent to the
        // wrong connection would be noticed.
        responses.push_back(std::async(std::launch::async, [&server, i]() {
            return httpGet(server.port(), "/" + std::to_string(i));
        }));
    }
    for(int i = 0; i < clients; ++i) {
        EXPECT_EQ(responseBody(responses[i].get()), "/" + std::to_string(i));
    }
}

// An empty head opens the connection without sending a byte. A Poco socket is a counted handle, so
// the connection stays open as long as the returned object or a copy of it lives; callers that
// want idle connections must keep it.
Poco::Net::StreamSocket sendHead(uint16_t port, const std::string& head) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    if(!head.empty()) {
        socket.sendBytes(head.data(), (int)head.size());
    }
    return socket;
}

// What the server writes until it closes the connection, or what came before
// the limit passed without a byte.
std::string receiveAll(Poco::Net::StreamSocket& socket, Poco::Timespan limit) {
    // The limit applies to one receive call, not to the whole answer, so a server that keeps
    // sending may take longer in total. A timeout or a reset arrives as an exception, and what was
    // received until then is returned, so callers find a missing answer by an empty or short
    // string.
    socket.setReceiveTimeout(limit);
    std::string response;
    char buf[4096];
    try {
        int n;
        while((n = socket.receiveBytes(buf, sizeof(buf))) > 0) {
            response.append(buf, (size_t)n);
        }
    } catch(const Poco::Exception&) {
    }
    return response;
}

// One answer with a Content-Length body from a keep-alive connection.
std::string receiveAnswer(Poco::Net::StreamSocket& socket, Poco::Timespan limit) {
    socket.setReceiveTimeout(limit);
    std::string response;
    char buf[4096];
    try {
        while(true) {
            // The answer is complete once the buffer holds the head, its 4 closing bytes and the
            // body: with the head ending at 100 and a length of 2, that is 106 bytes. If no length
            // is found, lengthPos is npos and fails the comparison, so stoul is not reached. On a
            // pipelined connection the last read may bring bytes of the next answer too, and they
            // are returned with this one.
            size_t headEnd = response.find("\r\n\r\n");
            size_t lengthPos = response.find("Content-Length: ");
            if(headEnd != std::string::npos && lengthPos < headEnd
               && response.size() >= headEnd + 4 + std::stoul(response.substr(lengthPos + 16))) {
                return response;
            }
            int n = socket.receiveBytes(buf, sizeof(buf));
            if(n <= 0) {
                return response;
            }
            response.append(buf, (size_t)n);
        }
    } catch(const Poco::Exception&) {
        return response;
    }
}

TEST(HTTPServer, IdleAndSlowConnectionsDoNotStarveOtherClients) {
    // Both ends of a connection are descriptors of this process. The 600 connections held below
    // take about 1200 of them, which a common soft limit of 1024 would not allow.
    ASSERT_TRUE(test::allowOpenFiles(4096));
    std::shared_ptr<HTTPRequest> late;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        if(request->path() == "/late") {
            late = request;
            return;
        }
        request->sendTextResponse(200, "ok", true, {});
    });
    // Far below the 15 s that an idle connection could hold a pool thread.
    const Poco::Timespan answerLimit(10, 0);
    std::vector<Poco::Net::StreamSocket> held;
    for(int i = 0; i < 300; ++i) {
        held.push_back(sendHead(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    size_t answered = 0;
    // The loop ends at the first connection without its answer. A starved server thus costs one
    // timeout of 10 s instead of one for each remaining connection.
    while(answered < held.size() && responseBody(receiveAnswer(held[answered], answerLimit)) == "ok") {
        ++answered;
    }
    EXPECT_EQ(answered, held.size()) << "not every connection got its first answer";
    // The server now has three kinds of waiting connections: 300 idle after an answer, 100 that
    // have sent nothing and 200 stopped in the middle of a header. They stay in the vector because
    // destroying the sockets would close them.
    for(int i = 0; i < 100; ++i) {
        held.push_back(sendHead(server.port(), ""));
    }
    for(int i = 0; i < 200; ++i) {
        held.push_back(sendHead(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }

    Poco::Net::StreamSocket client = sendHead(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(responseBody(receiveAll(client, answerLimit)), "ok");

    // A request that the API side keeps for a while, as an image request waits for a new image.
    std::future<std::string> kept = std::async(std::launch::async, [&]() {
        Poco::Net::StreamSocket socket = sendHead(server.port(), "GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return receiveAll(socket, Poco::Timespan(30, 0));
    });
    bool have = false;
    // Looks up to 1000 times at 10 ms, so about 10 s, for the request to arrive. The bound turns a
    // request that does not get through into a failed assertion instead of a hanging test.
    for(int round = 0; round < 1000 && !have; ++round) {
        std::this_thread::sleep_for(10ms);
        server.api.call([&]() { have = late != nullptr; });
    }
    ASSERT_TRUE(have);
    // The request stays open for a while with the other connections still held, so the answer has
    // to find its way back after a real wait.
    std::this_thread::sleep_for(2s);
    server.api.call([&]() {
        late->sendTextResponse(200, "image", true, {});
        late.reset();
    });
    EXPECT_EQ(responseBody(kept.get()), "image");
}

TEST(HTTPServer, ConnectionThatNeverCompletesItsHeadIsClosed) {
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) { request->sendTextResponse(200, "ok", true, {}); });
    Poco::Net::StreamSocket socket = sendHead(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    // One byte a second, for far longer than the server lets a head take.
    bool closed = false;
    for(int round = 0; round < 45 && !closed; ++round) {
        try {
            socket.sendBytes("a", 1);
            char buf[256];
            // The poll doubles as the pause of one second between bytes. A closed connection is
            // readable too, and the receive then gives 0; if the server sends something first,
            // that is read and the next rounds look for the close. Sending to a connection that is
            // already gone throws, which counts as closed as well.
            closed = socket.poll(Poco::Timespan(1, 0), Poco::Net::Socket::SELECT_READ) && socket.receiveBytes(buf, sizeof(buf)) <= 0;
        } catch(const Poco::Exception&) {
            closed = true;
        }
    }
    EXPECT_TRUE(closed);
}

// Whether the server closes the connection soon (rather than leaving it open).
bool closedByServer(Poco::Net::StreamSocket& socket) {
    // True needs the end of the stream or an error within 5 s. Bytes still waiting to be read give
    // false, so the caller has to read the server's answer first.
    char buf[4096];
    try {
        return socket.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ) && socket.receiveBytes(buf, sizeof(buf)) <= 0;
    } catch(const Poco::Exception&) {
        return true;
    }
}

// How many descriptor numbers below limit are free.
size_t freeDescriptorsBelow(rlim_t limit) {
    // The entries are named by descriptor number, and the comparison adds 1 for a number below the
    // limit. With a limit of 128 and 126 such entries, one of them the listing's own, the result
    // is 128 - 126 + 1 = 3.
    size_t used = 0;
    for(const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        used += std::stoul(entry.path().filename().string()) < limit;
    }
    // The listing's own descriptor is free again afterwards.
    return limit - used + 1;
}

TEST(HTTPServer, OutOfDescriptorsTheLongestWaitingConnectionMakesRoom) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's dynamic type check needs a free descriptor, which this test uses up";
#endif
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) { request->sendTextResponse(200, "ok", true, {}); });
    const rlim_t limit = 128;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowering the soft limit alone lets the test raise it again without privileges. Descriptors
    // that are already open stay usable; new ones need a free number below 128.
    low.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Idle connections (two ends each) until one descriptor is left, for the client's end.
    std::vector<Poco::Net::StreamSocket> idle;
    // A connection takes two descriptors, so the loop goes on while at least 3 are free and ends
    // with 1 or 2. From 5 free it goes to 3 and then to 1; from 4 it goes to 2, and the file
    // opened below takes the surplus one.
    while(freeDescriptorsBelow(limit) >= 3) {
        size_t free = freeDescriptorsBelow(limit);
        idle.push_back(sendHead(server.port(), ""));
        // The client's end is counted at once, but the server's end only after it has accepted.
        // Without this wait the next count would be too high and the loop would open one
        // connection too many.
        for(int round = 0; round < 500 && freeDescriptorsBelow(limit) > free - 2; ++round) {
            std::this_thread::sleep_for(10ms);
        }
    }
    std::optional<std::ifstream> filler;
    if(freeDescriptorsBelow(limit) == 2) {
        filler.emplace("/dev/null");
    }
    Poco::Net::StreamSocket client = sendHead(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // Far below the 15 s after which an idle connection is closed anyway.
    std::string response = receiveAll(client, Poco::Timespan(10, 0));
    // The limit is restored before the checks, since a failed assertion returns from the test and
    // would leave the low limit to the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(responseBody(response), "ok");
    ASSERT_FALSE(idle.empty());
    // The connections were opened one after another, each accepted before the next, so the first
    // in the vector has waited longest.
    EXPECT_TRUE(closedByServer(idle.front())) << "the first idle connection is closed";
}

TEST(HTTPServer, PipelinedRequestsAreAnsweredInOrder) {
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) {
        request->sendTextResponse(200, request->path(), true, {});
    });
    const std::string first = "GET /1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string second = "POST /2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\na=1";
    const std::string third = "GET /3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // The second and the start of the third come with the first; the rest of the third later.
    Poco::Net::StreamSocket socket = sendHead(server.port(), first + second + third.substr(0, 10));
    // This may already return part of the second answer or more, so its bytes are joined with
    // those read later before anything is picked apart.
    std::string answers = receiveAnswer(socket, Poco::Timespan(20, 0));
    std::this_thread::sleep_for(100ms);
    socket.sendBytes(third.data() + 10, (int)third.size() - 10);
    answers += receiveAll(socket, Poco::Timespan(20, 0));
    std::vector<std::string> bodies;
    // A body starts right after an empty line and is two characters long, such as "/1". The bodies
    // contain no empty line themselves, so each match stands for one answer.
    for(size_t pos = answers.find("\r\n\r\n"); pos != std::string::npos; pos = answers.find("\r\n\r\n", pos + 4)) {
        bodies.push_back(answers.substr(pos + 4, 2));
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"/1", "/2", "/3"})) << answers;
}

TEST(HTTPServer, ShutdownWaitsForAKeptRequest) {
    LogCapture log;
    std::shared_ptr<HTTPRequest> kept;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) { kept = request; });
    std::future<std::string> response = std::async(std::launch::async, [&]() { return httpGet(server.port(), "/"); });
    bool have = false;
    while(!have) {
        server.api.call([&]() { have = kept != nullptr; });
    }
    // Shutdown blocks for as long as the request is held, so it needs its own thread; called here,
    // it would keep this thread from releasing the request.
    std::thread shutdown([&]() { server.shutdownServer(); });
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(server.handler->shutdownComplete);
    EXPECT_FALSE(log.contains("HTTP server shutdown complete"));
    // Letting go without an answer is enough to end the wait. The release runs on the API thread,
    // which must therefore still work while the server is shutting down.
    server.api.call([&]() { kept.reset(); });
    shutdown.join();
    EXPECT_TRUE(log.contains("HTTP server shutdown complete"));
    // The client's result is not compared, but it must have finished before the test leaves, as it
    // uses the fixture.
    response.wait();
}

TEST(HTTPServer, ShutdownAbortsIdleKeepAliveConnection) {
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) { request->sendTextResponse(200, "ok", true, {}); });
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    socket.sendBytes(request.data(), (int)request.size());
    char buf[4096];
    // Receiving the answer first puts the connection into the state under test: served, kept alive
    // and with no request under way.
    ASSERT_GT(socket.receiveBytes(buf, sizeof(buf)), 0);
    server.shutdownServer();
    // A result of 0 is the end of the stream. If shutdown left the connection open, this receive
    // would have nothing to return.
    EXPECT_LE(socket.receiveBytes(buf, sizeof(buf)), 0);
}

TEST(HTTPServer, CredentialsAreCheckedBeforeTheBodyIsRead) {
    TempPathScope tempPath;
    int delivered = 0;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        ++delivered;
        request->sendTextResponse(200, "ok", true, {});
    }, 100, std::string("user:pass"));

    // Announces a 1 GB upload but sends only its start: the refusal must come anyway.
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    std::string start = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
        "Content-Length: 1000000000\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nabc";
    socket.sendBytes(start.data(), (int)start.size());
    std::string response;
    char buf[4096];
    // The rest of the body is not sent, so reading stops at the expected word instead of waiting
    // for the connection to close. If the server closes without the refusal, the receive gives 0
    // and the assertion ends the loop.
    while(response.find("Unauthorized") == std::string::npos) {
        int n = socket.receiveBytes(buf, sizeof(buf));
        ASSERT_GT(n, 0);
        response.append(buf, (size_t)n);
    }
    EXPECT_TRUE(response.starts_with("HTTP/1.1 401 ")) << response;
    EXPECT_NE(response.find("WWW-Authenticate: Basic realm=\"Restricted\", charset=\"UTF-8\"\r\n"), std::string::npos);
    EXPECT_EQ(responseBody(response), "Unauthorized");
    EXPECT_TRUE(tempPath.files().empty());

    EXPECT_EQ(responseBody(httpGet(server.port(), "/", "Authorization: Basic dXNlcjpwYXNz\r\n")), "ok");
    // This token differs from the accepted one in the case of its first letter and must be
    // refused. With delivered at 1, neither refused request has reached the handler.
    EXPECT_EQ(responseBody(httpGet(server.port(), "/", "Authorization: Basic VXNlcjpwYXNz\r\n")), "Unauthorized");
    EXPECT_EQ(delivered, 1);
}

TEST(HTTPServer, MalformedRequestsGetAnErrorAnswerAndLeaveNoFiles) {
    TempPathScope tempPath;
    int delivered = 0;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        ++delivered;
        request->sendTextResponse(200, describeForm(*request), true, {});
    });
    struct Case {
        const char* name;
        std::string request;
        const char* expectedStart;
    };
    // Trouble with the head is answered with 400, whether it is not HTTP, has one header of 100000
    // bytes or has 500 headers. Trouble inside a well-framed multipart body is not an HTTP error:
    // the form reads as empty or partial and the handler still answers 200.
    const Case cases[] = {
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
        {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", "HTTP/1.1 400 "},
        {"too many headers", "GET / HTTP/1.1\r\n" + [] {
            std::string lines;
            for(int i = 0; i < 500; ++i) {
                lines += "X-" + std::to_string(i) + ": v\r\n";
            }
            return lines;
        }() + "\r\n", "HTTP/1.1 400 "},
        {"multipart without boundary", postRequest("POST", "multipart/form-data", "--XyZ\r\n\r\n"), "HTTP/1.1 200 "},
        {"multipart with a bad part head", postRequest("POST", "multipart/form-data; boundary=XyZ",
            "--XyZ\r\nContent-Disposition form-data; filename=\"x\"\r\n\r\nabc\r\n--XyZ--\r\n"), "HTTP/1.1 200 "},
        {"file part cut short", postRequest("POST", "multipart/form-data; boundary=XyZ",
            "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nabc").substr(0, 200), "HTTP/1.1 200 "},
    };
    for(const Case& c : cases) {
        std::string response = rawExchange(server.port(), c.request);
        EXPECT_TRUE(response.starts_with(c.expectedStart)) << c.name << "\n" << response.substr(0, 200);
    }
    // The call returns after the API thread has run it, so that thread has had a turn since the
    // last answer before the directory is checked.
    server.api.call([]() {});
    EXPECT_TRUE(tempPath.files().empty());
}

TEST(HTTPServer, BodyWriterFailureClosesAKeepAliveConnection) {
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) {
        // The head announces 1000 bytes, but the writer fails after 400, when the head can no
        // longer be changed into an error. Closing the connection is then the way to tell the
        // client that the body is short; if it stayed open, the next answer would be read as the
        // missing 600 bytes. The request does not ask for a close, so the close has to come from
        // the server.
        request->sendResponse(200, "application/octet-stream", 1000, [](std::ostream& out) {
            out << std::string(400, 'x');
            throw std::runtime_error("cut");
        }, false, {});
    });
    std::string response = rawExchange(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(responseBody(response).size(), 1000u);
}

// Connections that send many pipelined requests and never read an answer.
std::vector<Poco::Net::StreamSocket> openNonReadingClients(uint16_t port, int count, const std::string& request) {
    // The 2000 copies are prepared once and offered to each client, far more than needed to keep a
    // server thread writing if it blocks on an unread answer.
    std::vector<Poco::Net::StreamSocket> clients;
    std::string requests;
    for(int i = 0; i < 2000; ++i) {
        requests += request;
    }
    for(int i = 0; i < count; ++i) {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
        // The small buffer is set before connecting, because it shapes the window offered to the
        // server. The server's writes then stall early, as nothing here reads.
        socket.setReceiveBufferSize(1024);
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        // Without this the send could block for good: once the server stops reading requests,
        // nobody on this connection makes progress.
        socket.setBlocking(false);
        try {
            socket.sendBytes(requests.data(), (int)requests.size());
        } catch(const Poco::Exception&) {
            // What does not fit stays unsent; the server has enough to answer.
        }
        clients.push_back(socket);
    }
    return clients;
}

TEST(HTTPServer, ClientsThatNeverReadTheirAnswersLeaveThePoolToOthers) {
    const std::string big(1 << 20, 'b');
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        request->sendTextResponse(200, request->path() == "/big" ? big : "ok", true, {});
    }, 2);
    // Four stalled clients face a fixture set up with 2, so blocking writes would tie up the whole
    // pool twice over. The sockets must stay in scope until the other clients are answered.
    std::vector<Poco::Net::StreamSocket> held = openNonReadingClients(
        server.port(), 4, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Every pool thread would be writing to one of them by now.
    std::this_thread::sleep_for(500ms);
    for(int i = 0; i < 3; ++i) {
        Poco::Net::StreamSocket client = sendHead(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(responseBody(receiveAll(client, Poco::Timespan(30, 0))), "ok") << "client " << i;
    }
}

TEST(HTTPServer, SlowRequestBodiesLeaveThePoolToOthers) {
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) {
        request->sendTextResponse(200, describeForm(*request), true, {});
    }, 2);
    std::vector<Poco::Net::StreamSocket> held;
    for(int i = 0; i < 4; ++i) {
        // Of the 1000 announced bytes 2 are sent, so these requests have a complete head and a
        // body that does not go on.
        held.push_back(sendHead(server.port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\na="));
    }
    std::this_thread::sleep_for(500ms);
    for(int i = 0; i < 3; ++i) {
        Poco::Net::StreamSocket client = sendHead(server.port(), postRequest("POST", "application/x-www-form-urlencoded", "a=5"));
        EXPECT_EQ(responseBody(receiveAll(client, Poco::Timespan(30, 0))), "a=5;b=;f=") << "client " << i;
    }
    // A held body that arrives at last is served as well.
    std::string rest = "1" + std::string(997, 'x');
    held[0].sendBytes(rest.data(), (int)rest.size());
    EXPECT_EQ(responseBody(receiveAnswer(held[0], Poco::Timespan(30, 0))), "a=1" + std::string(997, 'x') + ";b=;f=");
}

template <size_t N>
std::string withNul(const char (&text)[N]) {
    // The array size counts the closing NUL, so N - 1 bytes are the literal itself. Giving the
    // size keeps a NUL inside the text, where a string built from the pointer alone would end.
    return std::string(text, N - 1);
}

TEST(HTTPServer, AmbiguouslyFramedRequestsAreRefused) {
    int delivered = 0;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        ++delivered;
        request->sendTextResponse(200, describeForm(*request), true, {});
    });
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string bad = "ERROR: Bad request\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
    };
    // Each row leaves more than one reading of where the body ends, or breaks a rule of the head.
    // A length of 2^64 would become 0 in 64-bit arithmetic, and the body would then be taken for
    // the next request; it has to be refused as too large, like 2^63. The body is compared as
    // well, so the answer must be a single one, with no second answer to the leftover bytes.
    const Case cases[] = {
        {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\na=1\r\n0\r\n\r\n", 400, bad},
        {"two different lengths", "POST / HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 3\r\nContent-Length: 4\r\n\r\na=12",
            400, bad},
        {"length past 2^63", "POST / HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 9223372036854775808\r\n\r\na=1", 400, bad},
        {"length of 2^64", "POST / HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 18446744073709551616\r\n\r\na=1", 400, bad},
        {"length not a number", "POST / HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 1e3\r\n\r\na=1", 400, bad},
        {"length list", "POST / HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 5, 6\r\n\r\na=1", 400, bad},
        // Chunked must come last, else the body's end is unknown; a coding before it is not done.
        {"coding without chunked", "POST / HTTP/1.1\r\nHost: x\r\n" + form + "Transfer-Encoding: gzip\r\n\r\na=1", 400, bad},
        {"coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\n" + form + "Transfer-Encoding: gzip, chunked\r\n\r\n"
            "3\r\na=1\r\n0\r\n\r\n", 501, "ERROR: Transfer coding not implemented\n"},
        {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nHost: x\r\n" + form + "Transfer-Encoding: chunked\r\n\r\n"
            "3\r\na=1\r\n0\r\n\r\n", 400, bad},
        {"unknown major version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 505, "ERROR: HTTP version not supported\n"},
        {"NUL in a header name", withNul("GET / HTTP/1.1\r\nHost: x\r\nX-A\0b: 1\r\n\r\n"), 400, bad},
        {"NUL in a header value", withNul("GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\0b\r\n\r\n"), 400, bad},
        {"space before the colon", "GET / HTTP/1.1\r\nHost: x\r\nX-A : 1\r\n\r\n", 400, bad},
        {"folded header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", 400, bad},
    };
    for(const Case& c : cases) {
        std::string response = rawExchange(server.port(), c.request);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << "\n" << response.substr(0, 200);
        EXPECT_EQ(responseBody(response), c.body) << c.name;
    }
    // The counter belongs to the API thread, so it is read there. None of the rows may reach the
    // handler, not even those whose body would parse.
    server.api.call([&]() { EXPECT_EQ(delivered, 0); });
}

// Sends bytes and keeps the connection open: what the server answers until it closes.
TEST(HTTPServer, BytesThatCannotBeginARequestAreRefusedAtOnce) {
    int delivered = 0;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        ++delivered;
        request->sendTextResponse(200, "ok", true, {});
    });
    // The seed is fixed and the generator's sequence is set by the C++ standard, so the same 200
    // bytes are sent on every run.
    std::mt19937 random(32);
    std::string randomBytes;
    for(int i = 0; i < 200; ++i) {
        randomBytes.push_back((char)(random() & 0xFF));
    }
    // Several rows have no line end, so the refusal must come from the bytes so far and not from a
    // finished line. The last one puts two empty lines before a bad method, which must not hide
    // it.
    const std::string cases[] = {
        "\x01\x02\x03GARBAGE\xFF",
        randomBytes,
        // A TLS client hello on the plain port.
        withNul("\x16\x03\x01\x00\xA5\x01\x00\x00\xA1\x03\x03"),
        "GET /\x01",
        "GET / SPDY/3",
        "\r\n\r\nG(T / HTTP/1.1\r\n",
    };
    for(const std::string& bytes : cases) {
        Poco::Net::StreamSocket socket = sendHead(server.port(), bytes);
        // Far below the 15 s after which a head that does not come whole is dropped.
        std::string response = receiveAll(socket, Poco::Timespan(10, 0));
        EXPECT_TRUE(response.starts_with("HTTP/1.1 400 ")) << testing::PrintToString(bytes) << "\n" << response;
        EXPECT_EQ(responseBody(response), "ERROR: Bad request\n");
        // receiveAll also returns when the server merely falls silent, so the close is checked
        // separately.
        EXPECT_TRUE(closedByServer(socket));
    }
    server.api.call([&]() { EXPECT_EQ(delivered, 0); });
}

// The chunked body of one request as the client sends it: the data in pieces of pieceSize.
std::string chunked(const std::string& data, size_t pieceSize, bool last = true) {
    // Each piece is preceded by its size in hexadecimal, as chunked coding demands: 7000 bytes are
    // announced as 1b58. "abc" in pieces of 2 gives "2\r\nab\r\n1\r\nc\r\n" and then the closing
    // "0\r\n\r\n". With last false that end is left out, so the receiver has to expect more.
    // pieceSize must be above 0, or the loop does not advance.
    std::string body;
    for(size_t pos = 0; pos < data.size(); pos += pieceSize) {
        std::string piece = data.substr(pos, pieceSize);
        std::ostringstream size;
        size << std::hex << piece.size();
        body += size.str() + "\r\n" + piece + "\r\n";
    }
    return last ? body + "0\r\n\r\n" : body;
}

// "/form" takes a form, "/upload" uploads, other paths no body.
RequestBody formUploadOrNone(const std::string&, const std::string& target) {
    // The method plays no part in the choice; the target must match exactly, so "/form?x" would
    // take no body.
    return target == "/form" ? RequestBody::Form : target == "/upload" ? RequestBody::Upload : RequestBody::None;
}

TEST(HTTPRequest, ChunkedBodiesReachTheAPIThreadWholeAndTheNextRequestFollows) {
    TempPathScope tempPath;
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) {
        request->sendTextResponse(200, request->path() + " " + describeForm(*request), true, {});
    }, 100, std::nullopt, formUploadOrNone);
    const std::string multipart = multipartPart("form-data; name=\"a\"", "7")
        + multipartPart("form-data; name=\"f\"; filename=\"dir/x.txt\"", std::string(100000, 'h')) + "--XyZ--\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        std::string expected;
    };
    // The first row splits the form inside a pair: 5 bytes "a=1&b" and 6 bytes "=x%20y", with a
    // chunk extension and a trailer around them. Joined they give a=1 and b="x y". The last row
    // sends one byte per chunk.
    const Case cases[] = {
        {"form", "POST /form HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n",
            "5;ext=1\r\na=1&b\r\n6\r\n=x%20y\r\n0\r\nX-Trailer: t\r\n\r\n", "/form a=1;b=x y;f="},
        {"upload", "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n",
            chunked(multipart, 7000), "/upload a=7;b=;f=dir/x.txt:" + std::string(100000, 'h')},
        {"form of an upload path", "POST /upload HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n",
            chunked("a=2&b=3", 1), "/upload a=2;b=3;f="},
    };
    for(const Case& c : cases) {
        // The next request follows the body directly. A trailer or chunk end left unread would
        // stand before its request line and spoil it, so the second answer shows that the body was
        // consumed to its exact end.
        std::string response = rawExchange(server.port(), c.head + "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body
            + "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // Searching from offset 1 passes over the status line at the start of the first answer and
        // finds that of the second.
        size_t second = response.find("HTTP/1.1 200 ", 1);
        ASSERT_NE(second, std::string::npos) << c.name << "\n" << response.substr(0, 300);
        EXPECT_EQ(responseBody(response.substr(0, second)), c.expected) << c.name;
        EXPECT_EQ(responseBody(response.substr(second)), "/next a=;b=;f=") << c.name;
    }
}

TEST(HTTPRequest, FilesOfABodyThatIsNoUploadAreDropped) {
    TempPathScope tempPath;
    bool stored = false;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        // The directory is checked while the handler runs, because afterwards a stored file could
        // already have been removed. The result is accumulated, so one sighting in either request
        // is enough.
        stored = stored || !tempPath.files().empty();
        request->sendTextResponse(200, describeForm(*request), true, {});
    }, 100, std::nullopt, formUploadOrNone);
    const std::string multipart = multipartPart("form-data; name=\"a\"", "7")
        + multipartPart("form-data; name=\"f\"; filename=\"x.txt\"", "hello") + "--XyZ--\r\n";
    for(const char* path : {"/form", "/other"}) {
        std::string request = postRequest("POST", "multipart/form-data; boundary=XyZ", multipart);
        // The first " / " is the target in the request line, so "POST / HTTP/1.1" becomes "POST
        // /form HTTP/1.1". The body and its announced length stay as they were.
        request.replace(request.find(" / "), 3, std::string(" ") + path + " ");
        EXPECT_EQ(responseBody(rawExchange(server.port(), request)), "a=7;b=;f=") << path;
    }
    server.api.call([&]() { EXPECT_FALSE(stored); });
}

TEST(HTTPServer, BodyTooLongForItsPathGetsOneAnswerWhateverItsFraming) {
    TempPathScope tempPath;
    int delivered = 0;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
        ++delivered;
        request->sendTextResponse(200, "ok", true, {});
    }, 100, std::nullopt, formUploadOrNone);
    // 1 MiB and 1024 bytes, 1049600 in total, is more than "/form" may take. "/other" takes no
    // body, so the same data gets a different refusal there.
    const std::string pastTheLimit((1 << 20) + 1024, 'a');
    struct Case {
        std::string path;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"/form", 413, "ERROR: Request body too large\n"},
        {"/other", 400, "ERROR: Invalid request URI or method\n"},
    };
    for(const Case& c : cases) {
        std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
        // A length that is announced is refused at once; a chunked body once more than it may be has come.
        std::string byLength = test::answerBeforeBody(server.port(),
            head + "Content-Length: " + std::to_string(pastTheLimit.size()) + "\r\n\r\n", "a=1", 10s);
        // The chunked body is sent without its end, so the server cannot wait for the last chunk
        // before it decides. Both framings must lead to the same status and text.
        std::string byChunks = test::answerBeforeBody(server.port(),
            head + "Transfer-Encoding: chunked\r\n\r\n", chunked(pastTheLimit, 65536, false), 10s);
        for(const std::string& response : {byLength, byChunks}) {
            EXPECT_TRUE(response.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.path << "\n" << response;
            EXPECT_EQ(responseBody(response), c.text) << c.path;
        }
    }
    server.api.call([&]() { EXPECT_EQ(delivered, 0); });
    EXPECT_TRUE(tempPath.files().empty());
}

// Takes every descriptor number below the process's lowered limit; gives them
// back and the limit too when it ends.
class DescriptorsUsedUp {
public:
    // Opens /dev/null until that fails. The system hands out the lowest free number, so after the
    // failure no number below the limit is free. The soft limit alone is lowered, which lets the
    // destructor restore it.
    explicit DescriptorsUsedUp(rlim_t limit) {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit low = saved_;
        low.rlim_cur = limit;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for(int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
            fillers_.push_back(fd);
        }
    }
    // Runs at the end of the enclosing block, so that block sets how long the shortage lasts.
    ~DescriptorsUsedUp() {
        for(int fd : fillers_) {
            ::close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_;
    std::vector<int> fillers_;
};

TEST(HTTPServer, AcceptingComesBackOnceDescriptorsAreFree) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's dynamic type check needs a free descriptor, which this test uses up";
#endif
    LogCapture log;
    ServerFixture server([](std::shared_ptr<HTTPRequest> request) { request->sendTextResponse(200, "ok", true, {}); });
    // The client's descriptor is taken first; it connects while the server has none to accept with.
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress::IPv4);
    {
        DescriptorsUsedUp usedUp(128);
        // The system completes the connection in the listening queue, before the server accepts
        // it. The client can therefore connect and send its request although the server has no
        // descriptor for its own end.
        client.connect(Poco::Net::SocketAddress("127.0.0.1", server.port()));
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        client.sendBytes(request.data(), (int)request.size());
        // Waits up to about 10 s for the failure to be logged, so the shortage is known to have
        // hit the server before the block ends and frees the descriptors.
        for(int round = 0; round < 1000 && !log.contains("Accepting HTTP connections failed"); ++round) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(log.contains("Too many open files), trying again every 100 ms")) << testing::PrintToString(log.messages());
    }
    // The connection that waited in the queue must be served, not lost: nothing is sent again
    // after the shortage.
    EXPECT_EQ(responseBody(receiveAll(client, Poco::Timespan(10, 0))), "ok");
    EXPECT_TRUE(log.contains("Accepting HTTP connections again"));
    // And a connection made after it.
    EXPECT_EQ(responseBody(httpGet(server.port(), "/")), "ok");
}

TEST(FileDownload, IsServedAsAnAttachmentAndCleanedUpAfterwards) {
    TempPathScope tempPath;
    std::filesystem::path file = tempPath.path() / "host file";
    std::string content(200000, 'd');
    std::ofstream(file, std::ios::binary) << content;
    // Atomic because the cleanup is run on the API thread while the test thread reads the count.
    std::atomic<int> cleanups{0};
    std::shared_ptr<FileDownload> download;
    ServerFixture server([&](std::shared_ptr<HTTPRequest> request) { download->serve(request); });
    // The handler refers to the variable, not to a copy, so the download can be made after the
    // server has started. It must be set before the first request, since the handler uses it
    // unchecked.
    server.api.call([&]() { download = std::make_shared<FileDownload>("report 2021.PDF", file, [&]() { ++cleanups; }); });

    std::string response = httpGet(server.port(), "/");
    // The space in the given name becomes an underscore in the header, while the capital letters
    // of the extension stay. The name offered is independent of the file's own name on disk.
    EXPECT_NE(response.find("Content-Type: application/download\r\nContent-Length: 200000\r\n"
                            "Content-Disposition: attachment; filename=\"report_2021.PDF\"\r\n"), std::string::npos) << response.substr(0, 300);
    EXPECT_EQ(response.find("Cache-Control"), std::string::npos);
    EXPECT_EQ(responseBody(response), content);

    // With the file gone, serving must fail before a head with status 200 goes out. The download
    // object itself stays in use.
    std::filesystem::remove(file);
    response = httpGet(server.port(), "/");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 500 "));
    EXPECT_EQ(responseBody(response), "ERROR: Internal server error\n");

    // Neither the served request nor the failed one runs the cleanup. It belongs to the end of the
    // object, which comes when its last reference is released.
    EXPECT_EQ(cleanups, 0);
    server.api.call([&]() { download.reset(); });
    EXPECT_EQ(cleanups, 1);
}

TEST(SocketAddress, ParsesHostAndPortOnly) {
    std::optional<SocketAddress> address = SocketAddress::parse("127.0.0.1:8080");
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(address);
    EXPECT_EQ(address->text(), "127.0.0.1:8080");
    EXPECT_FALSE(SocketAddress::parse(""));
    EXPECT_FALSE(SocketAddress::parse("not an address"));
    // Ports end at 65535, so this one must be refused rather than cut to 16 bits.
    EXPECT_FALSE(SocketAddress::parse("127.0.0.1:99999"));
}

using HTTPServerDeathTest = ::testing::Test;

TEST(HTTPServerDeathTest, StartFailuresAreFatal) {
    // In this style googletest starts the test program anew for the dying statement instead of
    // going on in a forked copy, which suits statements that start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The API thread is created inside the statement, so it exists in the child process where the
    // server is built. The pool size of 0 is what the requirement has to catch.
    EXPECT_DEATH({
        test::ApiThread api;
        std::shared_ptr<test::RecordingServerHandler> handler = std::make_shared<test::RecordingServerHandler>();
        api.call([&]() { HTTPServer server(handler, *SocketAddress::parse("127.0.0.1:0"), 0, test::anyPostTakesUploads); });
    }, "Requirement 'maxThreads > 0' failed");
    EXPECT_DEATH({
        ServerFixture first([](std::shared_ptr<HTTPRequest>) {});
        std::shared_ptr<test::RecordingServerHandler> handler = std::make_shared<test::RecordingServerHandler>();
        first.api.call([&]() {
            // The first server still listens on this port, so the second cannot bind it. The port
            // is asked for at run time and not fixed.
            HTTPServer second(handler, *SocketAddress::parse("127.0.0.1:" + std::to_string(first.port())), 1, test::anyPostTakesUploads);
        });
    }, "Starting Poco HTTP server failed with exception: ");
}

}
}
