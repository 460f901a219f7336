#pragma once

// The plug-in's options: their documentation, their parsing into a context,
// and the texts they carry. Called from the API functions, on the caller's
// thread.

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ambertallow {

class Context;

struct OptionDoc {
    std::string name;
    std::string valSpec;
    std::string desc;
    std::string defaultValStr;
};

// The documentation of every option, in the order the plug-in reports them.
std::vector<OptionDoc> buildOptionDocs();

// Checks and parses the options (name, value) in order and creates the
// context; the first bad option gives its error text instead.
std::variant<std::shared_ptr<Context>, std::string> createContext(
    const std::vector<std::pair<std::string, std::string>>& options,
    const std::string& programName
);

// The credentials text of the http-auth value: (true, credentials) with empty
// credentials for no authentication, or (false, error text). The value "env"
// reads HTTP_AUTH_CREDENTIALS once and removes it from the environment,
// overwriting its text there.
std::pair<bool, std::string> parseHTTPAuthOption(const std::string& value);

// The program name as the pages show it: ASCII letters, digits and spaces,
// at most 60 of them followed by "...", or "ambertallow" when none remain.
std::string sanitizeProgramName(const std::string& name);

}
