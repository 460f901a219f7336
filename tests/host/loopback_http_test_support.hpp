#pragma once

// A plain HTTP client on loopback, for talking to the plug-in's server.

#include <string>

// A loopback port that nobody listens on right now.
int freeLoopbackPort();

// The whole answer, head and body, to a GET of the path on the loopback port;
// "(no connection)" when nobody listens there.
std::string httpGet(int port, const std::string& path);
