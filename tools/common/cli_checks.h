// Command-line checks shared by the tools, with messages a user can act on.
#ifndef QW_TOOLS_CLI_CHECKS_H
#define QW_TOOLS_CLI_CHECKS_H

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <string>

namespace qwtools {

// A whole number of at least 1 ("--count 0" and "--count -3" are refused).
inline CLI::Validator positiveWhole() {
    return CLI::Validator(
        [](std::string& strValue) -> std::string {
            bool bDigits = !strValue.empty() && strValue.find_first_not_of("0123456789") == std::string::npos;
            if (!bDigits || strValue.find_first_not_of('0') == std::string::npos) {
                return "'" + strValue + "' is not a whole number of at least 1";
            }
            return std::string();
        },
        "");
}

// A number of seconds above 0, fractions allowed ("--duration 0.5").
inline CLI::Validator positiveSeconds() {
    return CLI::Validator(
        [](std::string& strValue) -> std::string {
            char* pszEnd = nullptr;
            double dValue = std::strtod(strValue.c_str(), &pszEnd);
            if (strValue.empty() || *pszEnd != '\0' || !(dValue > 0) || dValue > 1e9) {
                return "'" + strValue + "' is not a number of seconds above 0";
            }
            return std::string();
        },
        "");
}

}  // namespace qwtools

#endif
