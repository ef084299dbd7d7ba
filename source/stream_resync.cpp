// Stream resynchronisation after a framing error. By m_ulResyncMode:
//   1  resetParserStreamBuf: drop the bytes before the next '$' on channel 0;
//   2  resetParserType: drop nothing, choose mode 1 or 3 from the bytes;
//   3  resetParserNo$StreamBuf: drop the bytes before the next
//      length-prefixed RTP packet of the locked SSRC.
// Candidates are searched from offset 1 on: offset 0 holds the frame start
// that the parser has just rejected, so a scan that keeps anything drops at
// least that byte, and a frame behind a single stray byte is not lost.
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
constexpr uint32_t kFirstCandidate = 1;

uint32_t candidateSsrc(const uint8_t* pcBuf, uint32_t ulOffset) {
    const uint8_t* p = pcBuf + ulOffset + 10;
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

bool isDollarCandidate(const uint8_t* pcBuf, uint32_t ulOffset) {
    return pcBuf[ulOffset] == kDollar && pcBuf[ulOffset + 1] == 0x00;
}

// Whether the bytes buffered from ulOffset on still fit an RTP candidate of
// the SSRC: 0x80 two bytes in (it must have arrived) and the SSRC's leading
// bytes, as far as they have arrived.
bool mayBeLockedCandidate(const uint8_t* pcBuf, uint32_t ulBuffered, uint32_t ulOffset,
                          uint32_t ulSsrc) {
    if (ulOffset + 2 >= ulBuffered || pcBuf[ulOffset + 2] != kRtpV2Plain) {
        return false;
    }
    for (uint32_t k = 0; k < 4 && ulOffset + 10 + k < ulBuffered; ++k) {
        if (pcBuf[ulOffset + 10 + k] != (uint8_t)(ulSsrc >> (24 - 8 * k))) {
            return false;
        }
    }
    return true;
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
    for (uint32_t i = kFirstCandidate; i + 1 < ulBuffered; ++i) {
        m_pcStartAddr = m_pcStreamParserBuf + i;
        if (isDollarCandidate(m_pcStreamParserBuf, i)) {
            removeFromStart(i);  // the candidate moves to the buffer start
            return;
        }
    }
    // A '$' as the last byte may start a frame whose channel byte has not
    // arrived yet: keep it for the next scan rather than lose an intact frame
    // to where a receive happened to end.
    if (ulBuffered - 1 > kFirstCandidate && m_pcStreamParserBuf[ulBuffered - 1] == kDollar) {
        keepTailForNextScan(ulBuffered - 1);
        return;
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
    uint32_t i = kFirstCandidate;
    for (; i + 14 <= ulBuffered; ++i) {
        m_pcStartAddr = m_pcStreamParserBuf + i;
        if (m_pcStreamParserBuf[i + 2] == kRtpV2Plain &&
            candidateSsrc(m_pcStreamParserBuf, i) == m_ulLockedSsrc) {
            removeFromStart(i);  // the candidate moves to the buffer start
            return;
        }
    }
    // The last offsets could not be examined: their SSRC has not arrived in
    // full. Keep the first that may still be a packet of the locked SSRC for
    // the next scan, rather than lose an intact packet to where a receive
    // happened to end.
    for (; i < ulBuffered; ++i) {
        if (mayBeLockedCandidate(m_pcStreamParserBuf, ulBuffered, i, m_ulLockedSsrc)) {
            keepTailForNextScan(i);
            return;
        }
    }
    emptyParserBuf();
}

// Keeps the bytes from ulOffset on, one byte behind the buffer start, where
// the next scan examines them in full before the parser reads a frame there.
void CTcpNetSource::keepTailForNextScan(uint32_t ulOffset) {
    removeFromStart(ulOffset - kFirstCandidate);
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
        for (uint32_t i = kFirstCandidate; i + 11 < ulBuffered; ++i) {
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
