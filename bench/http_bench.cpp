// Requests per second and latency of a small request through the whole
// hand-off (pool thread -> API thread -> answer), beside a bare POCO handler
// that answers on the pool thread, both on loopback.
//
// Usage: http_bench [connections=64] [seconds=5]

#include "test_support.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct LoadResult {
    double requestsPerSecond;
    double p50Micros;
    double p99Micros;
};

// Reads one response with a Content-Length body from a keep-alive connection.
bool readResponse(Poco::Net::StreamSocket& socket, std::string& buffer) {
    char chunk[4096];
    while(true) {
        size_t headEnd = buffer.find("\r\n\r\n");
        if(headEnd != std::string::npos) {
            size_t lengthPos = buffer.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". A match beyond the head, or none at all,
            // counts as an empty body.
            size_t length = lengthPos < headEnd ? std::strtoul(buffer.c_str() + lengthPos + 16, nullptr, 10) : 0;
            // The 4 is the blank line's "\r\n\r\n": with headEnd at 100 and a length of 2, the
            // response is complete at 106 bytes, and just those are erased.
            if(buffer.size() >= headEnd + 4 + length) {
                buffer.erase(0, headEnd + 4 + length);
                return true;
            }
        }
        int n = socket.receiveBytes(chunk, sizeof(chunk));
        if(n <= 0) {
            return false;
        }
        buffer.append(chunk, (size_t)n);
    }
}

// Each connection has its own thread and sends its next request only after the last answer, so at
// most one is under way per connection. Throughput thus depends on latency: 64 connections at 1 ms
// each can't exceed 64000 requests a second.
LoadResult runLoad(uint16_t port, int connections, double seconds) {
    std::atomic<bool> stop{false};
    // One list per connection, all created before the threads start, so each thread appends to its
    // own without a lock. They are merged only after the joins.
    std::vector<std::vector<double>> latencies((size_t)connections);
    std::vector<std::thread> clients;
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for(int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i]() {
            Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
            // Sends the small request at once instead of letting TCP hold it back to gather more
            // data.
            socket.setNoDelay(true);
            std::string buffer;
            while(!stop) {
                Clock::time_point start = Clock::now();
                socket.sendBytes(request.data(), (int)request.size());
                if(!readResponse(socket, buffer)) {
                    return;
                }
                latencies[(size_t)i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Threads look at this between requests, so each still finishes and records the one it is
    // waiting for.
    stop = true;
    for(std::thread& client : clients) {
        client.join();
    }
    std::vector<double> all;
    for(const std::vector<double>& part : latencies) {
        all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end());
    if(all.empty()) {
        return {0, 0, 0};
    }
    // With 1000 samples these are indices 500 and 990 of the sorted list. Rounding down keeps both
    // within range for any count above zero.
    return {all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

class BareHandler : public Poco::Net::HTTPRequestHandler {
public:
    // The same two-byte answer as in measureHandOff, so the two differ in the path taken and not
    // in the body.
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.add("Content-Type", "text/plain; charset=UTF-8");
        response.setContentLength64(2);
        response.send() << "ok";
    }
};

class BareFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new BareHandler();
    }
};

LoadResult measureBare(int connections, double seconds) {
    // Up to 100 threads. The server keeps one busy for as long as a connection lives, so the
    // default 64 keep-alive connections are all served at once; more than 100 would have to queue.
    Poco::ThreadPool pool(1, 100, 60, 0);
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    Poco::Net::HTTPServer server(new BareFactory(), pool, socket, new Poco::Net::HTTPServerParams());
    server.start();
    LoadResult result = runLoad(socket.address().port(), connections, seconds);
    // Ends the remaining connections instead of waiting for them to finish.
    server.stopAll(true);
    return result;
}

LoadResult measureHandOff(int connections, double seconds) {
    // Swallows log messages, so that printing them doesn't weigh on the measurement.
    ambertallow::setLogCallback([](ambertallow::LogLevel, const char*, const char*) {});
    ambertallow::test::ServerFixture server([](std::shared_ptr<ambertallow::HTTPRequest> request) {
        request->sendTextResponse(200, "ok", false, {});
    });
    return runLoad(server.port(), connections, seconds);
}

void print(const char* name, const LoadResult& r) {
    std::printf("%-10s %10.0f req/s   p50 %7.1f us   p99 %7.1f us\n", name, r.requestsPerSecond, r.p50Micros, r.p99Micros);
}

}

int main(int argc, char** argv) {
    int connections = argc > 1 ? std::atoi(argv[1]) : 64;
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    std::printf("%d connections, %.1f s each, %u hardware threads\n", connections, seconds, std::thread::hardware_concurrency());
    // One after the other, so the two servers don't compete for the processor.
    LoadResult bare = measureBare(connections, seconds);
    LoadResult handOff = measureHandOff(connections, seconds);
    print("bare", bare);
    print("hand-off", handOff);
    // 60000 against 100000 requests a second prints 0.60. The test avoids a division by zero when
    // the bare server gave no answers.
    std::printf("hand-off / bare throughput: %.2f\n", bare.requestsPerSecond > 0 ? handOff.requestsPerSecond / bare.requestsPerSecond : 0.0);
    return 0;
}
