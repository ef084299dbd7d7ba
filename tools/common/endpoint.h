// IPv4 endpoints as the tools take them on the command line: "IP:PORT", or
// "[IP:]PORT" where the address may be left out.
#ifndef QW_TOOLS_ENDPOINT_H
#define QW_TOOLS_ENDPOINT_H

#include <cstdint>
#include <string>

namespace qwtools {

struct Endpoint {
    std::string strIp;
    uint16_t usPort = 0;
};

// Parses "IP:PORT" (bOptionalIp false) or "[IP:]PORT" (bOptionalIp true; a
// missing address becomes strDefaultIp). The address must be dotted IPv4 and
// the port a number from usMinPort to 65535. Returns an empty string on
// success, else what is wrong with the text.
std::string parseEndpoint(const std::string& strText, bool bOptionalIp, uint16_t usMinPort,
                          const std::string& strDefaultIp, Endpoint& stOut);

// Parses "A:B" into two unsigned 32-bit numbers; an empty string on success.
std::string parseNumberPair(const std::string& strText, uint32_t& ulFirst, uint32_t& ulSecond);

}  // namespace qwtools

#endif
