/*
 * Turns the client's event text into calls on the window's event handler. Text passes from
 * handleEvents_, which cuts it at slashes and drops repeats by index, through parseEvent_, which
 * splits off the arguments, to handleEvent_, which chooses the call by name and argument count.
 * The sets of held buttons and keys let a release through only after its press, and
 * releaseHeldInput_ empties them.
 */
#include "window.hpp"

#include "key.hpp"

#include <algorithm>
#include <cstdint>

namespace ambertallow {

namespace {

constexpr int MaxWheelDelta = 180;

bool isEventSeparator(char c) {
    return c == '_' || c == '/';
}

bool isMouseButton(int button) {
    return button >= 0 && button <= 2;
}

}

void Window::handleEvents_(uint64_t startEventIdx, const std::string& events) {
    REQUIRE_API_THREAD;
    if(closed_) {
        return;
    }
    // The bound keeps the event counters, which grow by one per event, from wrapping around to
    // zero.
    if(startEventIdx >= (uint64_t)1 << 63) {
        WARNING_LOG("Too large event index received from client in window ", handle_, ", ignoring");
        return;
    }
    // Lost events are given up: with 5 expected and 8 received, three are reported as skipped and
    // 8 becomes the next to handle.
    if(startEventIdx > nextEventIdx_) {
        WARNING_LOG(startEventIdx - nextEventIdx_, " events skipped in window ", handle_);
        nextEventIdx_ = startEventIdx;
    }
    uint64_t eventIdx = startEventIdx;
    size_t begin = 0;
    size_t slash;
    while((slash = events.find('/', begin)) != std::string::npos) {
        size_t end = slash + 1;
        // A client may send events again. With 7 expected, a text of three events starting at 5
        // passes over 5 and 6 and handles 7.
        if(eventIdx == nextEventIdx_) {
            if(!parseEvent_(eventIdx, events.data() + begin, events.data() + end)) {
                WARNING_LOG("Could not parse event '", events.substr(begin, end - begin), "' in window ", handle_);
            }
            // Counts an unparsable event too, so that a repeat of it is not tried again.
            ++nextEventIdx_;
        }
        ++eventIdx;
        begin = end;
    }
}

// The closing slash lies inside the range, so each search stops at a separator and *pos can be
// read. "MDN_10_20_0/" gives the name MDN and the arguments 10, 20 and 0.
bool Window::parseEvent_(uint64_t eventIdx, const char* begin, const char* end) {
    REQUIRE(begin < end && *(end - 1) == '/');
    const char* pos = std::find_if(begin, end, isEventSeparator);
    std::string name(begin, pos);
    int args[3] = {0, 0, 0};
    int argCount = 0;
    while(*pos == '_') {
        if(argCount == 3) {
            return false;
        }
        const char* argBegin = pos + 1;
        pos = std::find_if(argBegin, end, isEventSeparator);
        std::optional<int> arg = parseString<int>(std::string(argBegin, pos));
        if(!arg) {
            return false;
        }
        args[argCount++] = *arg;
    }
    return handleEvent_(eventIdx, name, argCount, args);
}

bool Window::handleEvent_(uint64_t eventIdx, const std::string& name, int argCount, const int (&args)[3]) {
    REQUIRE(eventHandler_);
    int x = args[0];
    int y = args[1];
    if((name == "MDN" || name == "MUP") && argCount == 3 && isMouseButton(args[2])) {
        int button = args[2];
        // Comes before the upload mode check, so that a button pressed before that mode began is
        // still released for the program.
        if(name == "MUP" && pressedMouseButtons_.erase(button)) {
            eventHandler_->onWindowMouseUp(handle_, x, y, button);
        }
        if(inFileUploadMode_) {
            return handleUploadModeMouseEvent_(name, x, y, button);
        }
        if(name == "MDN" && pressedMouseButtons_.insert(button).second) {
            eventHandler_->onWindowMouseDown(handle_, x, y, button);
        }
        eventHandler_->onWindowMouseMove(handle_, x, y);
        return true;
    }
    if(name == "MMO" && argCount == 2) {
        if(inFileUploadMode_) {
            return handleUploadModeMouseEvent_(name, x, y, 0);
        }
        eventHandler_->onWindowMouseMove(handle_, x, y);
        return true;
    }
    if(name == "KUP" && argCount == 1) {
        // Widened, so that negating the most negative int cannot overflow.
        int64_t key = -(int64_t)decodeKey_(eventIdx, args[0]);
        // The sign test also protects the cast: the most negative int turns into 2147483648, which
        // fails here before it is narrowed.
        if(key < 0 && isValidKey((int)key)) {
            keyUp_((int)key);
        }
        return true;
    }
    // Upload mode swallows whatever is left, unknown names included, without a parse warning.
    if(inFileUploadMode_) {
        return true;
    }
    if(name == "MDBL" && argCount == 2) {
        eventHandler_->onWindowMouseDoubleClick(handle_, x, y, 0);
        return true;
    }
    if(name == "MWH" && argCount == 3) {
        eventHandler_->onWindowMouseWheel(handle_, x, y, std::clamp(args[2], -MaxWheelDelta, MaxWheelDelta));
        return true;
    }
    if(name == "MOUT" && argCount == 2) {
        eventHandler_->onWindowMouseLeave(handle_, x, y);
        return true;
    }
    if(name == "KDN" && argCount == 1) {
        int64_t key = -(int64_t)decodeKey_(eventIdx, args[0]);
        if(key < 0 && isValidKey((int)key)) {
            keyDown_((int)key);
        }
        return true;
    }
    if(name == "KPR" && argCount == 1) {
        int key = decodeKey_(eventIdx, args[0]);
        if(key > 0 && isValidKey(key)) {
            keyDown_(key);
            keyUp_(key);
        }
        return true;
    }
    if(name == "FOUT" && argCount == 0) {
        eventHandler_->onWindowLoseFocus(handle_);
        return true;
    }
    return false;
}

int Window::decodeKey_(uint64_t eventIdx, int encodedKey) {
    REQUIRE(!snakeOilKeyCipherKey_.empty());
    return decodeKey(encodedKey, eventIdx, snakeOilKeyCipherKey_);
}

// Unlike a repeated mouse press, a repeated key press is passed on; the set still holds the key
// once.
void Window::keyDown_(int key) {
    pressedKeys_.insert(key);
    eventHandler_->onWindowKeyDown(handle_, key);
}

void Window::keyUp_(int key) {
    if(pressedKeys_.erase(key)) {
        eventHandler_->onWindowKeyUp(handle_, key);
    }
}

void Window::releaseHeldInput_() {
    REQUIRE(eventHandler_);
    // Each entry leaves the set before its handler call, and begin() is read afresh, so a handler
    // that changes the set cannot invalidate the loop.
    while(!pressedMouseButtons_.empty()) {
        int button = *pressedMouseButtons_.begin();
        pressedMouseButtons_.erase(pressedMouseButtons_.begin());
        eventHandler_->onWindowMouseUp(handle_, 0, 0, button);
    }
    while(!pressedKeys_.empty()) {
        int key = *pressedKeys_.begin();
        pressedKeys_.erase(pressedKeys_.begin());
        eventHandler_->onWindowKeyUp(handle_, key);
    }
    eventHandler_->onWindowMouseLeave(handle_, 0, 0);
    eventHandler_->onWindowLoseFocus(handle_);
}

}
