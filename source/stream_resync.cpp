// Stream resynchronisation after a framing error. By m_ulResyncMode:
//   1  resetParserStreamBuf: drop the bytes before the next '$' on channel 0;
//   2  resetParserType: drop nothing, choose mode 1 or 3 from the bytes;
//   3  resetParserNo$StreamBuf: drop the bytes before the next
//      length-prefixed RTP packet of the locked SSRC.
// Candidates are searched from offset 2 on, so a scan that keeps anything
// drops at least two bytes.
//
// An RTP candidate at offset i (behind its 2-byte length):
//
//   i     i+2                                 i+10            i+14
//   +-----+-----+-----+-----------+-----------+---------------+
//   | len | 0x80| PT  | sequence  | timestamp |     SSRC      |
//   +-----+-----+-----+-----------+-----------+---------------+
#include "qw_tcp_source.h"

#include <map>

#include "port_id_prefix.h"

namespace {

const char* const kLogFile = "qw_tcp_source";
constexpr uint8_t kDollar = 0x24;
constexpr uint8_t kRtpV2Plain = 0x80;
constexpr uint16_t kVotesToLock = 3;

uint32_t candidateSsrc(const uint8_t* pcBuf, uint32_t ulOffset) {
    const uint8_t* p = pcBuf + ulOffset + 10;
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

bool isDollarCandidate(const uint8_t* pcBuf, uint32_t ulOffset) {
    return pcBuf[ulOffset] == kDollar && pcBuf[ulOffset + 1] == 0x00;
}

}  // namespace

void CTcpNetSource::runResync() {
    switch (m_ulResyncMode) {
        case 1: resetParserStreamBuf(); break;
        case 2: resetParserType(); break;
        case 3: resetParserNo$StreamBuf(); break;
        default: break;
    }
}

bool CTcpNetSource::resyncStateValid(const char* pszMethod) {
    if (m_pcStreamParserBuf == nullptr || m_pcEndAddr == nullptr ||
        m_pcEndAddr < m_pcStreamParserBuf) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, pszMethod,
               "[%s] %s invalid address of m_pcStreamParserBuf m_pcEndAddr or length of data.");
        return false;
    }
    return true;
}

void CTcpNetSource::emptyParserBuf() {
    m_pcStartAddr = m_pcStreamParserBuf;
    m_pcEndAddr = m_pcStreamParserBuf;
    m_ulFreeLen = kParserBufSize;
}

void CTcpNetSource::resetParserStreamBuf() {
    if (!resyncStateValid("CTcpNetSource::resetParserStreamBuf")) {
        return;
    }
    uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    if (ulBuffered <= 1) {
        return;
    }
    for (uint32_t i = 2; i + 1 < ulBuffered; ++i) {
        m_pcStartAddr = m_pcStreamParserBuf + i;
        if (isDollarCandidate(m_pcStreamParserBuf, i)) {
            removeFromStart(i);  // the candidate moves to the buffer start
            return;
        }
    }
    emptyParserBuf();
}

void CTcpNetSource::resetParserNo$StreamBuf() {
    if (!resyncStateValid("CTcpNetSource::resetParserNo$StreamBuf")) {
        return;
    }
    uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    if (ulBuffered <= 11) {
        return;
    }
    for (uint32_t i = 2; i + 14 <= ulBuffered; ++i) {
        m_pcStartAddr = m_pcStreamParserBuf + i;
        if (m_pcStreamParserBuf[i + 2] == kRtpV2Plain &&
            candidateSsrc(m_pcStreamParserBuf, i) == m_ulLockedSsrc) {
            removeFromStart(i);  // the candidate moves to the buffer start
            return;
        }
    }
    emptyParserBuf();
}

void CTcpNetSource::resetParserType() {
    if (!resyncStateValid("CTcpNetSource::resetParserType")) {
        return;
    }
    uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    if (ulBuffered <= 1) {
        return;
    }
    // Votes of one run only; an allocation failure abandons the run (the mode
    // stays 2 and the next framing error tries again).
    try {
        std::map<uint32_t, uint16_t> mapVotes;
        for (uint32_t i = 2; i + 11 < ulBuffered; ++i) {
            m_pcStartAddr = m_pcStreamParserBuf + i;
            if (isDollarCandidate(m_pcStreamParserBuf, i)) {
                m_ulResyncMode = 1;
                break;
            }
            if (m_pcStreamParserBuf[i + 2] == kRtpV2Plain && i + 14 <= ulBuffered) {
                uint32_t ulSsrc = candidateSsrc(m_pcStreamParserBuf, i);
                if (++mapVotes[ulSsrc] == kVotesToLock) {
                    m_ulResyncMode = 3;
                    m_ulLockedSsrc = ulSsrc;
                    break;
                }
            }
        }
    } catch (...) {
    }
    m_pcStartAddr = m_pcStreamParserBuf;
}
