// Latency of a normal client's GET / (a new connection each time) through the
// whole hand-off, beside the same while a crowd of connections is held open:
// idle keep-alive connections (each answered once) and connections that send
// their request head one byte a second. Connections that the server closes are
// opened again, so the crowd stays whole while the client measures.
//
// Usage: http_crowd_bench [idle=300] [slow=200] [seconds=20]

#include "test_support.hpp"
#include "support/http_connection.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const SlowHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

struct Latencies {
    std::vector<double> millis;
    int failures = 0;
};

// Open connections that keep the server busy without a request ready.
class Crowd {
public:
    Crowd(uint16_t port, int idle, int slow)
        : port_(port)
    {
        for(int i = 0; i < idle; ++i) {
            idle_.push_back(openIdle());
        }
        for(int i = 0; i < slow; ++i) {
            slow_.push_back(openSlow());
        }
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

    Poco::Net::StreamSocket openSlow() {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port_));
        socket.sendBytes(SlowHead, 16);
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

    // Once a second: a byte more for each slow head, and a new connection for each one closed.
    void feed() {
        while(!stop_) {
            for(Poco::Net::StreamSocket& socket : slow_) {
                try {
                    if(closedByServer(socket)) {
                        socket = openSlow();
                        ++reopened_;
                    } else {
                        socket.sendBytes("a", 1);
                    }
                } catch(const Poco::Exception&) {
                }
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

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}

int main(int argc, char** argv) {
    int idle = argc > 1 ? std::atoi(argv[1]) : 300;
    int slow = argc > 2 ? std::atoi(argv[2]) : 200;
    double seconds = argc > 3 ? std::atof(argv[3]) : 20.0;
    ambertallow::test::allowOpenFiles(4 * (uint64_t)(idle + slow) + 256);
    ambertallow::setLogCallback([](ambertallow::LogLevel, const char*, const char*) {});
    ambertallow::test::ServerFixture server([](std::shared_ptr<ambertallow::HTTPRequest> request) {
        request->sendTextResponse(200, "ok", false, {});
    });
    std::printf("%d idle and %d slow connections, %.1f s each, load average %s\n", idle, slow, seconds, loadAverage().c_str());
    Latencies alone = measure(server.port(), seconds);
    Latencies crowded;
    int reopened = 0;
    {
        Crowd crowd(server.port(), idle, slow);
        crowded = measure(server.port(), seconds);
        reopened = crowd.reopened();
    }
    print("no other connections", alone);
    print("idle and slow held open", crowded);
    std::printf("crowd connections reopened after the server closed them: %d; load average %s\n", reopened, loadAverage().c_str());
    return 0;
}
