/*
 * Instantiates the server template for the program's window types and holds its rules for the
 * window limit and navigation buttons.
 */
#include "server.hpp"

template class BasicServer<Window, WindowEventHandler>;

bool windowLimitAllows(size_t count) {
    return (int64_t)count < (int64_t)globals->config->windowLimit;
}

bool showSoftNavigationButtonsFor(std::optional<bool> configured, std::optional<bool> pluginNavigationControlSupport) {
    if(configured) {
        return *configured;
    }
    return !pluginNavigationControlSupport.value_or(false);
}
