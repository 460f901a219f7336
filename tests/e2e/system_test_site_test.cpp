// The tests' own web site: it answers every connection that a browser keeps
// open. Chromium keeps connections of its own to the site in each of its
// processes, kept alive between requests or opened ahead of one; a site that
// served a fixed number of them at a time left the next page waiting until
// one of them timed out.

#include "test_site.hpp"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <vector>

namespace e2e {
namespace {

// Six connections to a site for each of eight Chromium processes, and more.
constexpr int OpenConnections = 64;

TEST(TestSite, AnswersAPageWhileMoreConnectionsStayOpenThanChromiumKeeps) {
    TestSite site;
    site.setPage("/", "<p>page</p>");
    Poco::URI address(site.url("/"));
    Poco::Net::SocketAddress siteAddress(address.getHost(), address.getPort());

    // Opened ahead of a request that never comes: the site waits for it.
    std::vector<Poco::Net::StreamSocket> open;
    for(int i = 0; i < OpenConnections; ++i) {
        open.emplace_back(siteAddress);
    }

    // Far less than the site waits for a request on an open connection (60 s).
    Poco::Net::HTTPClientSession session(siteAddress);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    EXPECT_TRUE(site.received("GET /"));
}

}
}
