// Stream resynchronisation after a framing error. By m_ulResyncMode:
//   1  resetParserStreamBuf: drop the bytes before the next '$' on channel 0;
//   2  resetParserType: drop nothing, choose mode 1 or 3 from the bytes;
//   3  resetParserNo$StreamBuf: drop the bytes before the next
//      length-prefixed RTP packet of the locked SSRC.
// Candidates are searched from offset 1 on: offset 0 holds the frame start
// that the parser has just rejected, so a scan that keeps anything drops at
// least that byte, and a frame behind a single stray byte is not lost.
//
// A candidate cut by the end of the buffered bytes is kept at the buffer
// start itself, everything before it dropped, and held there: once its bytes
// have arrived the next scan examines it from offset 0, and no frame is cut
// from it before. A start that a scan leaves in place is held as reported, so
// that the same bytes are never reported twice.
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
// the SSRC: 0x80 two bytes in and the SSRC's leading bytes, as far as they
// have arrived.
bool mayBeLockedCandidate(const uint8_t* pcBuf, uint32_t ulBuffered, uint32_t ulOffset,
                          uint32_t ulSsrc) {
    if (ulOffset + 2 >= ulBuffered) {
        return true;  // its 0x80 is still to come
    }
    if (pcBuf[ulOffset + 2] != kRtpV2Plain) {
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
        case 2:
            // A choice made on the bytes buffered is acted on at once: the
            // frames it was made on are already here.
            resetParserType();
            if (m_ulResyncMode == 1) {
                resetParserStreamBuf();
            } else if (m_ulResyncMode == 3) {
                resetParserNo$StreamBuf();
            }
            break;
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
    m_ulResyncHeldLen = 0;
}

// The buffer start stays as it is until bytes arrive behind it.
void CTcpNetSource::holdStart(uint32_t ulScanFrom) {
    m_pcStartAddr = m_pcStreamParserBuf;
    m_ulResyncHeldLen = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    m_ulResyncScanFrom = ulScanFrom;
}

void CTcpNetSource::resetParserStreamBuf() {
    if (!resyncStateValid("CTcpNetSource::resetParserStreamBuf")) {
        return;
    }
    uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    if (ulBuffered <= 1) {
        return;
    }
    uint32_t ulFrom = m_ulResyncHeldLen != 0 ? m_ulResyncScanFrom : kFirstCandidate;
    for (uint32_t i = ulFrom; i + 1 < ulBuffered; ++i) {
        m_pcStartAddr = m_pcStreamParserBuf + i;
        if (isDollarCandidate(m_pcStreamParserBuf, i)) {
            removeFromStart(i);  // the candidate moves to the buffer start
            return;
        }
    }
    // A '$' as the last byte may start a frame whose channel byte has not
    // arrived yet: keep it rather than lose an intact frame to where a
    // receive happened to end.
    if (ulBuffered - 1 >= ulFrom && m_pcStreamParserBuf[ulBuffered - 1] == kDollar) {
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
    uint32_t i = m_ulResyncHeldLen != 0 ? m_ulResyncScanFrom : kFirstCandidate;
    for (; i + 14 <= ulBuffered; ++i) {
        m_pcStartAddr = m_pcStreamParserBuf + i;
        if (m_pcStreamParserBuf[i + 2] == kRtpV2Plain &&
            candidateSsrc(m_pcStreamParserBuf, i) == m_ulLockedSsrc) {
            removeFromStart(i);  // the candidate moves to the buffer start
            return;
        }
    }
    // The last offsets could not be examined: their SSRC has not arrived in
    // full. Keep the first that may still be a packet of the locked SSRC,
    // rather than lose an intact packet to where a receive happened to end.
    for (; i < ulBuffered; ++i) {
        if (mayBeLockedCandidate(m_pcStreamParserBuf, ulBuffered, i, m_ulLockedSsrc)) {
            keepTailForNextScan(i);
            return;
        }
    }
    emptyParserBuf();
}

// Keeps the bytes from ulOffset on at the buffer start, held for the next
// scan, which examines them in full before the parser reads a frame there.
void CTcpNetSource::keepTailForNextScan(uint32_t ulOffset) {
    removeFromStart(ulOffset);
    holdStart(0);
}

void CTcpNetSource::resetParserType() {
    if (!resyncStateValid("CTcpNetSource::resetParserType")) {
        return;
    }
    uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    if (ulBuffered <= 1) {
        return;
    }
    // In a stream read as length-prefixed, '$' 00 is a length of 0x24xx or
    // payload bytes, no '$' frame: only votes decide.
    bool bDollarVotes = m_ulLastFraming != 2;
    // Before anything was recognised, a pack header ahead of any decision is
    // a program stream joined mid-pack: it is passed through from there. Its
    // payload may hold '$' 00 or 0x80 anywhere, even repeated, so then only
    // candidates confirmed by the frame start behind them decide.
    bool bPackDecides = m_ulLastFraming == 0;
    uint32_t ulPackAt = 0;
    // Votes of one run only; an allocation failure abandons the run (the mode
    // stays 2 and the next framing error tries again).
    try {
        std::map<uint32_t, uint16_t> mapVotes;
        for (uint32_t i = kFirstCandidate; i + 3 < ulBuffered; ++i) {
            m_pcStartAddr = m_pcStreamParserBuf + i;
            const uint8_t* pcAt = m_pcStreamParserBuf + i;
            if (bPackDecides && pcAt[0] == 0x00 && pcAt[1] == 0x00 && pcAt[2] == 0x01 &&
                pcAt[3] == 0xBA) {
                ulPackAt = i;
                break;
            }
            if (i + 11 >= ulBuffered) {
                continue;
            }
            if (bDollarVotes && isDollarCandidate(m_pcStreamParserBuf, i)) {
                // Before anything was recognised, '$' 00 may be payload bytes
                // of a program stream: it counts once the frame start behind
                // its frame confirms it, and waits while that has not arrived.
                uint32_t ulNext = i + 4 + ((uint32_t)pcAt[2] << 8 | pcAt[3]);
                if (!bPackDecides || (ulNext + 1 < ulBuffered && m_pcStreamParserBuf[ulNext] == kDollar)) {
                    m_ulResyncMode = 1;
                    break;
                }
                continue;
            }
            if (pcAt[2] == kRtpV2Plain && i + 14 <= ulBuffered) {
                // Before anything was recognised, likewise a vote counts once
                // the packet start behind its packet confirms it.
                uint32_t ulNext = i + 2 + ((uint32_t)pcAt[0] << 8 | pcAt[1]);
                if (bPackDecides &&
                    !(ulNext + 2 < ulBuffered && m_pcStreamParserBuf[ulNext + 2] == kRtpV2Plain)) {
                    continue;
                }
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
    if (ulPackAt != 0) {
        removeFromStart(ulPackAt);  // the pack header moves to the buffer start
        return;
    }
    holdStart(kFirstCandidate);
}

// A full buffer that no framing could place is given up, but for its last
// bytes when they could begin a frame the next bytes complete.
void CTcpNetSource::giveUpFullBuffer() {
    uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    constexpr uint32_t kLongestCutStart = 13;  // a length-prefixed start short of its SSRC
    uint32_t ulKeepFrom = ulBuffered;
    for (uint32_t i = ulBuffered - kLongestCutStart; i < ulBuffered; ++i) {
        const uint8_t* pcAt = m_pcStreamParserBuf + i;
        uint32_t ulAvail = ulBuffered - i;
        bool bDollar = pcAt[0] == kDollar;
        bool bRtp = ulAvail <= 2 || pcAt[2] == kRtpV2Plain;
        bool bStartCode = true;
        static const uint8_t acStartCode[3] = {0x00, 0x00, 0x01};
        for (uint32_t k = 0; k < 3 && k < ulAvail; ++k) {
            bStartCode = bStartCode && pcAt[k] == acStartCode[k];
        }
        if (ulAvail > 3) {
            bStartCode = bStartCode && pcAt[3] >= 0xBA && pcAt[3] <= 0xBC;
        }
        bool bPossible = m_ulResyncMode == 1   ? bDollar
                         : m_ulResyncMode == 3 ? mayBeLockedCandidate(m_pcStreamParserBuf,
                                                                      ulBuffered, i, m_ulLockedSsrc)
                                               : bDollar || bRtp || bStartCode;
        if (bPossible) {
            ulKeepFrom = i;
            break;
        }
    }
    QW_LOG(QW_LOG_WARNING, ERR_FAIL, "CTcpNetSource::parserStreamData",
           "[%s] %s parse buffer full of bytes no framing can place, %u bytes dropped.",
           ulKeepFrom);
    removeFromStart(ulKeepFrom);
    if (m_ulResyncMode != 2) {
        holdStart(0);
    }
}
