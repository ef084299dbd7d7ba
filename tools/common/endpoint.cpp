/*
 * Turns command-line text into an IPv4 address with a port, or into a pair of 32-bit numbers. Both
 * parsers split at a colon, run the numeric parts through the same digit check and return a string
 * that is empty on success and otherwise says what is wrong. Outputs are written only after the
 * last check, so a failed call leaves them unchanged.
 */
#include "endpoint.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cerrno>
#include <cstdlib>

namespace qwtools {

namespace {

// A whole decimal number no larger than ulMax; false for anything else.
bool parseUnsigned(const std::string& strText, unsigned long ulMax, unsigned long& ulOut) {
    if (strText.empty() || strText.size() > 10) return false;
    // strtoul would also take leading blanks and a sign, turning "-1" into a huge value, so only
    // digits may reach it.
    for (char c : strText) {
        if (c < '0' || c > '9') return false;
    }
    // Ten digits can overflow a 32-bit unsigned long, as 9999999999 does; strtoul tells of that
    // only through errno, so it is cleared first.
    errno = 0;
    unsigned long ulValue = std::strtoul(strText.c_str(), nullptr, 10);
    if (errno != 0 || ulValue > ulMax) return false;
    ulOut = ulValue;
    return true;
}

}  // namespace

std::string parseEndpoint(const std::string& strText, bool bOptionalIp, uint16_t usMinPort,
                          const std::string& strDefaultIp, Endpoint& stOut) {
    std::string strIp;
    std::string strPort;
    std::string::size_type pos = strText.rfind(':');
    if (pos == std::string::npos) {
        if (!bOptionalIp) return "expected IP:PORT, got '" + strText + "'";
        strIp = strDefaultIp;
        strPort = strText;
    } else {
        strIp = strText.substr(0, pos);
        strPort = strText.substr(pos + 1);
    }
    in_addr stAddr;
    if (inet_pton(AF_INET, strIp.c_str(), &stAddr) != 1) {
        return "'" + strIp + "' is not a dotted IPv4 address";
    }
    unsigned long ulPort = 0;
    if (!parseUnsigned(strPort, 65535, ulPort) || ulPort < usMinPort) {
        return "'" + strPort + "' is not a port number from " + std::to_string(usMinPort) +
               " to 65535";
    }
    stOut.strIp = strIp;
    stOut.usPort = (uint16_t)ulPort;
    return std::string();
}

std::string parseNumberPair(const std::string& strText, uint32_t& ulFirst, uint32_t& ulSecond) {
    std::string::size_type pos = strText.find(':');
    unsigned long ulA = 0;
    unsigned long ulB = 0;
    // "7:9" gives 7 and 9; "1:2:3" fails because its second part, "2:3", is not all digits.
    if (pos == std::string::npos || !parseUnsigned(strText.substr(0, pos), 0xFFFFFFFFUL, ulA) ||
        !parseUnsigned(strText.substr(pos + 1), 0xFFFFFFFFUL, ulB)) {
        return "expected two unsigned numbers as A:B, got '" + strText + "'";
    }
    ulFirst = (uint32_t)ulA;
    ulSecond = (uint32_t)ulB;
    return std::string();
}

}  // namespace qwtools
