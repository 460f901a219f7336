// Latency of a normal client's GET / (a new connection each time) through the
// whole hand-off, beside the same while a crowd of connections is held open:
// first idle keep-alive connections (each answered once) and connections that
// send their request head one byte a second; then connections that send a
// request body one byte a second and connections that send thousands of
// pipelined requests for a large answer and never read. Connections that the
// server closes are opened again (the non-reading ones every 10 s), so the
// crowd stays whole while the client measures.
//
// Usage: http_crowd_bench [idle=300] [slow=200] [seconds=20] [slowBodies=100] [nonReading=100]

#include "test_support.hpp"
#include "support/http_connection.hpp"
#include "support/load_average.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const SlowHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
const char* const SlowBodyHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\na=";
const char* const BigRequest = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const int PipelinedRequests = 2000;
const std::chrono::seconds NonReadingLife(10);

struct CrowdSize {
    int idle = 0;
    int slowHeads = 0;
    int slowBodies = 0;
    int nonReading = 0;
};

struct Latencies {
    std::vector<double> millis;
    int failures = 0;
};

// Open connections that keep the server busy without a request ready.
class Crowd {
public:
    Crowd(uint16_t port, CrowdSize size)
        : port_(port)
    {
        for(int i = 0; i < size.idle; ++i) {
            idle_.push_back(openIdle());
        }
        for(int i = 0; i < size.slowHeads; ++i) {
            slow_.push_back(openSlow(SlowHead));
        }
        for(int i = 0; i < size.slowBodies; ++i) {
            slowBodies_.push_back(openSlow(SlowBodyHead));
        }
        for(int i = 0; i < size.nonReading; ++i) {
            nonReading_.push_back(openNonReading());
        }
        nonReadingSince_ = Clock::now();
        feeder_ = std::thread([this]() { feed(); });
    }

    ~Crowd() {
        stop_ = true;
        feeder_.join();
    }

    int reopened() const { return reopened_; }

private:
    Poco::Net::StreamSocket openIdle() {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port_));
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        socket.sendBytes(request.data(), (int)request.size());
        char buf[4096];
        socket.receiveBytes(buf, sizeof(buf));
        return socket;
    }

    // The start of the request; the rest comes a byte a second.
    Poco::Net::StreamSocket openSlow(const char* request) {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port_));
        socket.sendBytes(request, (int)std::strlen(request));
        return socket;
    }

    // Sends what fits of many requests at once and never reads an answer.
    Poco::Net::StreamSocket openNonReading() {
        static const std::string requests = [] {
            std::string text;
            for(int i = 0; i < PipelinedRequests; ++i) {
                text += BigRequest;
            }
            return text;
        }();
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
        socket.setReceiveBufferSize(1024);
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port_));
        socket.setBlocking(false);
        try {
            socket.sendBytes(requests.data(), (int)requests.size());
        } catch(const Poco::Exception&) {
        }
        return socket;
    }

    static bool closedByServer(Poco::Net::StreamSocket& socket) {
        char buf[4096];
        try {
            return socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ) && socket.receiveBytes(buf, sizeof(buf)) <= 0;
        } catch(const Poco::Exception&) {
            return true;
        }
    }

    // A byte more for each slow head or body, or a new connection for each one closed.
    void feedSlow(std::vector<Poco::Net::StreamSocket>& sockets, const char* request) {
        for(Poco::Net::StreamSocket& socket : sockets) {
            try {
                if(closedByServer(socket)) {
                    socket = openSlow(request);
                    ++reopened_;
                } else {
                    socket.sendBytes("a", 1);
                }
            } catch(const Poco::Exception&) {
            }
        }
    }

    // Once a second: the slow ones fed, the closed ones opened again.
    void feed() {
        while(!stop_) {
            feedSlow(slow_, SlowHead);
            feedSlow(slowBodies_, SlowBodyHead);
            if(!nonReading_.empty() && Clock::now() - nonReadingSince_ >= NonReadingLife) {
                for(Poco::Net::StreamSocket& socket : nonReading_) {
                    socket.close();
                    socket = openNonReading();
                    ++reopened_;
                }
                nonReadingSince_ = Clock::now();
            }
            for(Poco::Net::StreamSocket& socket : idle_) {
                try {
                    if(closedByServer(socket)) {
                        socket = openIdle();
                        ++reopened_;
                    }
                } catch(const Poco::Exception&) {
                }
            }
            for(int i = 0; i < 10 && !stop_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    uint16_t port_;
    std::vector<Poco::Net::StreamSocket> idle_;
    std::vector<Poco::Net::StreamSocket> slow_;
    std::vector<Poco::Net::StreamSocket> slowBodies_;
    std::vector<Poco::Net::StreamSocket> nonReading_;
    Clock::time_point nonReadingSince_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread feeder_;
};

// A GET / on a new connection, answered whole within 30 s.
bool timedGet(uint16_t port, double& millis) {
    Clock::time_point start = Clock::now();
    try {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
        socket.setReceiveTimeout(Poco::Timespan(30, 0));
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        socket.sendBytes(request.data(), (int)request.size());
        std::string response;
        char buf[4096];
        int n;
        while((n = socket.receiveBytes(buf, sizeof(buf))) > 0) {
            response.append(buf, (size_t)n);
        }
        millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return response.starts_with("HTTP/1.1 200 ");
    } catch(const Poco::Exception&) {
        return false;
    }
}

// Requests one after another, ten a second, for the given time.
Latencies measure(uint16_t port, double seconds) {
    Latencies result;
    Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while(Clock::now() < end) {
        Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
        double millis = 0;
        if(timedGet(port, millis)) {
            result.millis.push_back(millis);
        } else {
            ++result.failures;
        }
        std::this_thread::sleep_until(next);
    }
    return result;
}

void print(const char* name, const Latencies& r) {
    if(r.millis.empty()) {
        std::printf("%-28s no answer, %d failed\n", name, r.failures);
        return;
    }
    std::printf("%-28s %4zu answers, %d failed   median %8.2f ms   p90 %8.2f ms   max %8.2f ms\n", name, r.millis.size(), r.failures,
                bench::percentile(r.millis, 0.5), bench::percentile(r.millis, 0.9), bench::percentile(r.millis, 1.0));
}

}

int main(int argc, char** argv) {
    int idle = argc > 1 ? std::atoi(argv[1]) : 300;
    int slow = argc > 2 ? std::atoi(argv[2]) : 200;
    double seconds = argc > 3 ? std::atof(argv[3]) : 20.0;
    int slowBodies = argc > 4 ? std::atoi(argv[4]) : 100;
    int nonReading = argc > 5 ? std::atoi(argv[5]) : 100;
    ambertallow::test::allowOpenFiles(4 * (uint64_t)(idle + slow + slowBodies + nonReading) + 256);
    ambertallow::setLogCallback([](ambertallow::LogLevel, const char*, const char*) {});
    const std::string big(256 * 1024, 'b');
    ambertallow::test::ServerFixture server([&big](std::shared_ptr<ambertallow::HTTPRequest> request) {
        request->sendTextResponse(200, request->path() == "/big" ? big : "ok", false, {});
    });
    std::printf("%d idle, %d slow heads, %d slow bodies, %d non-reading; %.1f s each, load average %s\n", idle, slow, slowBodies,
                nonReading, seconds, bench::loadAverage().c_str());
    Latencies alone = measure(server.port(), seconds);
    Latencies heads;
    Latencies bodies;
    int reopened = 0;
    {
        Crowd crowd(server.port(), CrowdSize{idle, slow, 0, 0});
        heads = measure(server.port(), seconds);
        reopened += crowd.reopened();
    }
    {
        Crowd crowd(server.port(), CrowdSize{0, 0, slowBodies, nonReading});
        bodies = measure(server.port(), seconds);
        reopened += crowd.reopened();
    }
    print("no other connections", alone);
    print("idle and slow heads held", heads);
    print("slow bodies and non-reading", bodies);
    std::printf("crowd connections reopened: %d; load average %s\n", reopened, bench::loadAverage().c_str());
    return 0;
}
