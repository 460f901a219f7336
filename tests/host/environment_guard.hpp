/*
 * The constructor reads the old value before it applies the new one, and the destructor applies
 * the old value through the same helper, so a variable that was unset before is unset again.
 */
#pragma once

#include <optional>
#include <string>

#include "platform.hpp"

// Sets or removes an environment variable for one scope and restores it afterwards.
class EnvironmentGuard {
public:
    EnvironmentGuard(std::string name, std::optional<std::string> value)
        : name_(std::move(name)),
          old_(platform::getEnvironmentVariable(name_))
    {
        apply(value);
    }

    ~EnvironmentGuard() { apply(old_); }

    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if(value) {
            platform::setEnvironmentVariable(name_, *value);
        } else {
            platform::unsetEnvironmentVariable(name_);
        }
    }

    // Declared before old_, because the initializer of old_ looks the variable up by this name.
    std::string name_;
    std::optional<std::string> old_;
};
