// IPv4 endpoints as the tools take them on the command line: "HOST:PORT",
// or "[HOST:]PORT" where the host may be left out. HOST is a dotted IPv4
// address or a name, resolved at once.
#ifndef QW_TOOLS_ENDPOINT_H
#define QW_TOOLS_ENDPOINT_H

#include <cstdint>
#include <string>

namespace qwtools {

struct Endpoint {
    std::string strHost;  // as given: a name or a dotted address
    std::string strIp;    // its dotted IPv4 address
    uint16_t usPort = 0;
};

// Parses "HOST:PORT" (bOptionalIp false) or "[HOST:]PORT" (bOptionalIp
// true; a missing host becomes strDefaultIp). The host is resolved to an
// IPv4 address (resolveIpv4) and the port must be a number from usMinPort to
// 65535. Returns an empty string on success, else what is wrong.
std::string parseEndpoint(const std::string& strText, bool bOptionalIp, uint16_t usMinPort,
                          const std::string& strDefaultIp, Endpoint& stOut);

// "HOST:PORT" in the text as "HOST (IP):PORT" when HOST is a name, else
// "IP:PORT": where a message says the tool connects or listens.
std::string endpointText(const Endpoint& stEndpoint);

// Parses "A:B" into two unsigned 32-bit numbers; an empty string on success.
std::string parseNumberPair(const std::string& strText, uint32_t& ulFirst, uint32_t& ulSecond);

}  // namespace qwtools

#endif
