/*
 * Opens TCP sockets on the loopback address, either to learn a free port or to send one request
 * and read its answer.
 */
#include "loopback_http_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

sockaddr_in loopbackAddress(int port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    return addr;
}

}

int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port, which getsockname() reads back. Closing the
    // socket frees the port again, so it is not reserved for the caller.
    sockaddr_in addr = loopbackAddress(0);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd, (sockaddr*)&addr, sizeof(addr)), 0);
    EXPECT_EQ(getsockname(fd, (sockaddr*)&addr, &len), 0);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string httpGet(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopbackAddress(port);
    if(connect(fd, (sockaddr*)&addr, sizeof(addr)) != 0) {
        close(fd);
        return "(no connection)";
    }
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(send(fd, request.data(), request.size(), 0), (ssize_t)request.size());
    std::string answer;
    char buffer[4096];
    ssize_t count;
    // An HTTP/1.0 server closes the connection after its answer, and recv() then returns 0. An
    // error gives -1 and ends the loop too.
    while((count = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        answer.append(buffer, (size_t)count);
    }
    close(fd);
    return answer;
}
