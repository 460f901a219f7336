#pragma once

// What the benchmarks that talk to the plug-in's server share: one
// keep-alive connection and percentiles.

#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// One keep-alive connection that sends GETs and reads whole answers.
class Connection {
public:
    explicit Connection(uint16_t port) : socket_(Poco::Net::SocketAddress("127.0.0.1", port)) {
        socket_.setNoDelay(true);
    }

    // The status, with the body in body; 0 when the connection ended.
    int get(const std::string& path, std::string& body) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        socket_.sendBytes(request.data(), (int)request.size());
        char chunk[65536];
        while(true) {
            size_t headEnd = buffer_.find("\r\n\r\n");
            if(headEnd != std::string::npos) {
                size_t lengthPos = buffer_.find("Content-Length: ");
                size_t length = lengthPos < headEnd ? std::strtoul(buffer_.c_str() + lengthPos + 16, nullptr, 10) : 0;
                if(buffer_.size() >= headEnd + 4 + length) {
                    int status = std::atoi(buffer_.c_str() + buffer_.find(' ') + 1);
                    body = buffer_.substr(headEnd + 4, length);
                    buffer_.erase(0, headEnd + 4 + length);
                    return status;
                }
            }
            int n = socket_.receiveBytes(chunk, sizeof(chunk));
            if(n <= 0) {
                return 0;
            }
            buffer_.append(chunk, (size_t)n);
        }
    }

private:
    Poco::Net::StreamSocket socket_;
    std::string buffer_;
};

inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t)(p * (double)values.size()))];
}

}
