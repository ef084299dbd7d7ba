#include "endpoint.h"

#include "net_util.h"

#include <cerrno>
#include <cstdlib>

namespace qwtools {

namespace {

// A whole decimal number no larger than ulMax; false for anything else.
bool parseUnsigned(const std::string& strText, unsigned long ulMax, unsigned long& ulOut) {
    if (strText.empty() || strText.size() > 10) return false;
    for (char c : strText) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    unsigned long ulValue = std::strtoul(strText.c_str(), nullptr, 10);
    if (errno != 0 || ulValue > ulMax) return false;
    ulOut = ulValue;
    return true;
}

}  // namespace

std::string parseEndpoint(const std::string& strText, bool bOptionalIp, uint16_t usMinPort,
                          const std::string& strDefaultIp, Endpoint& stOut) {
    std::string strHost;
    std::string strPort;
    std::string::size_type pos = strText.rfind(':');
    if (pos == std::string::npos) {
        if (!bOptionalIp) return "expected HOST:PORT, got '" + strText + "'";
        strHost = strDefaultIp;
        strPort = strText;
    } else {
        strHost = strText.substr(0, pos);
        strPort = strText.substr(pos + 1);
    }
    unsigned long ulPort = 0;
    if (!parseUnsigned(strPort, 65535, ulPort) || ulPort < usMinPort) {
        return "'" + strPort + "' is not a port number from " + std::to_string(usMinPort) +
               " to 65535";
    }
    if (strHost.find(':') != std::string::npos) return "'" + strHost + "' is not an IPv4 host";
    std::string strIp;
    std::string strWhy = resolveIpv4(strHost, strIp);
    if (!strWhy.empty()) return strWhy;
    stOut.strHost = strHost;
    stOut.strIp = strIp;
    stOut.usPort = (uint16_t)ulPort;
    return std::string();
}

std::string endpointText(const Endpoint& stEndpoint) {
    std::string strPort = ":" + std::to_string(stEndpoint.usPort);
    if (stEndpoint.strHost.empty() || stEndpoint.strHost == stEndpoint.strIp) return stEndpoint.strIp + strPort;
    return stEndpoint.strHost + " (" + stEndpoint.strIp + ")" + strPort;
}

std::string parseNumberPair(const std::string& strText, uint32_t& ulFirst, uint32_t& ulSecond) {
    std::string::size_type pos = strText.find(':');
    unsigned long ulA = 0;
    unsigned long ulB = 0;
    if (pos == std::string::npos || !parseUnsigned(strText.substr(0, pos), 0xFFFFFFFFUL, ulA) ||
        !parseUnsigned(strText.substr(pos + 1), 0xFFFFFFFFUL, ulB)) {
        return "expected two unsigned numbers as A:B, got '" + strText + "'";
    }
    ulFirst = (uint32_t)ulA;
    ulSecond = (uint32_t)ulB;
    return std::string();
}

}  // namespace qwtools
