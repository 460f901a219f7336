#pragma once

// A web site for end-to-end tests on 127.0.0.1: fixed pages by path, and a
// record of every request ("GET /path?query").

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class ThreadPool;
}

namespace e2e {

class TestSite {
public:
    TestSite();
    ~TestSite();

    // Serves html at path (text/html); other paths get 404.
    void setPage(const std::string& path, const std::string& html);
    // Requests of path get no answer while the site runs.
    void setUnanswered(const std::string& path);
    std::string url(const std::string& path) const;
    std::vector<std::string> requests() const;
    bool received(const std::string& request) const;

    struct Impl;

private:
    // A thread for every connection: outlives the server and its connections.
    std::unique_ptr<Poco::ThreadPool> threads_;
    std::shared_ptr<Impl> impl_;
};

}
