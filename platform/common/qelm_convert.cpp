// Dotted IPv4 text and byte order, the same on every system: the parser
// takes what inet_pton takes for IPv4 (four decimal parts of 0 to 255, no
// leading zeros, nothing before, between or after them but the three dots),
// so that one text gives one answer on every system.
#include "qelm.h"
#include "qelm_system.h"

#include <cstring>

namespace {

// The value in network byte order: its most significant byte first in memory.
uint16_t toNetwork16(uint16_t usValue) {
    const uint8_t acBytes[2] = {(uint8_t)(usValue >> 8), (uint8_t)usValue};
    uint16_t usOut;
    std::memcpy(&usOut, acBytes, sizeof usOut);
    return usOut;
}

uint32_t toNetwork32(uint32_t ulValue) {
    const uint8_t acBytes[4] = {(uint8_t)(ulValue >> 24), (uint8_t)(ulValue >> 16),
                                (uint8_t)(ulValue >> 8), (uint8_t)ulValue};
    uint32_t ulOut;
    std::memcpy(&ulOut, acBytes, sizeof ulOut);
    return ulOut;
}

// The four parts of a dotted address, most significant first; false when the
// text is anything else.
bool parseDotted(const char* pszText, uint8_t (&acParts)[4]) {
    const char* pc = pszText;
    for (int iPart = 0; iPart < 4; ++iPart) {
        if (iPart > 0 && *pc++ != '.') {
            return false;
        }
        if (*pc < '0' || *pc > '9') {
            return false;
        }
        uint32_t ulValue = 0;
        const char* pcStart = pc;
        while (*pc >= '0' && *pc <= '9') {
            ulValue = ulValue * 10 + (uint32_t)(*pc - '0');
            if (ulValue > 255 || (pc > pcStart && *pcStart == '0')) {
                return false;
            }
            ++pc;
        }
        acParts[iPart] = (uint8_t)ulValue;
    }
    return *pc == '\0';
}

}  // namespace

extern "C" {

uint32_t QELM_inet_addr(const char* pszText) {
    if (!qelm::sys::started()) {
        return QELM_INADDR_NONE;
    }
    uint8_t acParts[4];
    if (pszText == nullptr || !parseDotted(pszText, acParts)) {
        qelm::sys::setLastError(QELM_ERR_INVALID);
        return QELM_INADDR_NONE;
    }
    uint32_t ulAddr;
    std::memcpy(&ulAddr, acParts, sizeof ulAddr);
    return ulAddr;
}

// Network order swaps the bytes on a little-endian system and keeps them on
// a big-endian one; either way the conversion is its own inverse.
uint16_t QELM_htons(uint16_t usValue) { return toNetwork16(usValue); }
uint16_t QELM_ntohs(uint16_t usValue) { return toNetwork16(usValue); }
uint32_t QELM_htonl(uint32_t ulValue) { return toNetwork32(ulValue); }
uint32_t QELM_ntohl(uint32_t ulValue) { return toNetwork32(ulValue); }

}  // extern "C"
