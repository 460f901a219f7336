#pragma once

// A server of the tests and benchmarks that answers late, on loopback.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A server on 127.0.0.1 that answers every request with the same answer,
// the delay after the request came.
class LateServer {
public:
    LateServer(std::chrono::seconds delay, std::string body, std::string contentType,
               std::vector<std::pair<std::string, std::string>> headers = {});
    ~LateServer();

    std::string url(const std::string& path) const;
    int requests() const;
    int answered() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    struct Server;
    std::unique_ptr<Server> server_;
};

}
