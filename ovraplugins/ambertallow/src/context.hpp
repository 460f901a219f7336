#pragma once

#include "common.hpp"

namespace ambertallow {

// Marks the calling thread as the API thread for the duration of one
// context-bound API call. The only writer of inAPIThread_.
class APILock {
public:
    APILock();
    ~APILock();
    APILock(const APILock&) = delete;
    APILock& operator=(const APILock&) = delete;
};

}
