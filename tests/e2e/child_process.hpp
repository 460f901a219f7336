#pragma once

// What the tests hand posix_spawn for a child: its environment with some
// variables replaced, and the NULL-terminated pointer arrays.

#include <string>
#include <utility>
#include <vector>

namespace e2e {

// This process's environment with each named variable set to its value.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& replaced);

// Pointers into the strings, followed by NULL; valid while the strings live.
std::vector<char*> pointers(std::vector<std::string>& strings);

}
