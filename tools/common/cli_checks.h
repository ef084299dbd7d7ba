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

// A number of seconds from 0 up, fractions allowed; 0 means "for ever"
// where the option says so ("--connect-timeout 0").
inline CLI::Validator secondsOrZero() {
    return CLI::Validator(
        [](std::string& strValue) -> std::string {
            char* pszEnd = nullptr;
            double dValue = std::strtod(strValue.c_str(), &pszEnd);
            if (strValue.empty() || *pszEnd != '\0' || !(dValue >= 0) || dValue > 1e9) {
                return "'" + strValue + "' is not a number of seconds from 0 up";
            }
            return std::string();
        },
        "");
}

// A whole number from ulLow to ulHigh.
inline CLI::Validator wholeFromTo(unsigned long ulLow, unsigned long ulHigh) {
    return CLI::Validator(
        [ulLow, ulHigh](std::string& strValue) -> std::string {
            bool bDigits = !strValue.empty() && strValue.size() <= 10 &&
                           strValue.find_first_not_of("0123456789") == std::string::npos;
            unsigned long long ullValue = bDigits ? std::strtoull(strValue.c_str(), nullptr, 10) : 0;
            if (!bDigits || ullValue < ulLow || ullValue > ulHigh) {
                return "'" + strValue + "' is not a whole number from " + std::to_string(ulLow) + " to " +
                       std::to_string(ulHigh);
            }
            return std::string();
        },
        "");
}

}  // namespace qwtools

#endif
