// Stream resynchronisation after a framing error. By m_ulResyncMode:
//   1  resetParserStreamBuf: drop the bytes before the next '$' on channel 0;
//   2  resetParserType: drop nothing, choose mode 1 or 3 from the bytes;
//   3  resetParserNo$StreamBuf: drop the bytes before the next
//      length-prefixed RTP packet of the locked SSRC.
// Mode 2 comes back, with no SSRC locked, at each new connection (a
// reconnect, a close) and when a full buffer is given up.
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

#include <algorithm>
#include <cstring>

#include "frame_starts.h"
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

// The first offset in [ulFrom, ulEnd) that holds c, or ulEnd.
uint32_t findByte(const uint8_t* pcBuf, uint32_t ulFrom, uint32_t ulEnd, uint8_t c) {
    if (ulFrom >= ulEnd) {
        return ulEnd;
    }
    const void* p = std::memchr(pcBuf + ulFrom, c, ulEnd - ulFrom);
    return p == nullptr ? ulEnd : (uint32_t)((const uint8_t*)p - pcBuf);
}

// Where the next scan candidate may stand: a candidate offset i has '$' at
// i, or 0x80 (an RTP header behind its length) or 0x01 (the end of a start
// code prefix) at i + 2. Every other offset is passed over by a memchr
// rather than tested byte by byte, which is most of a scan's bytes in a
// burst of garbage. Each byte's next position is remembered until the scan
// passes it, so a buffer costs one search per byte kind and candidate.
}  // namespace

class CandidateFinder {
public:
    CandidateFinder(const uint8_t* pcBuf, uint32_t ulEnd, bool bDollar, bool bStartCode)
        : m_pcBuf(pcBuf), m_ulEnd(ulEnd), m_abUsed{bDollar, true, bStartCode} {}

    // The first offset from ulFrom on, below the end, that may be a
    // candidate, or the end.
    uint32_t next(uint32_t ulFrom) {
        static const uint8_t acByte[3] = {kDollar, kRtpV2Plain, 0x01};
        static const uint32_t aulShift[3] = {0, 2, 2};
        uint32_t ulNext = m_ulEnd;
        for (int k = 0; k < 3; ++k) {
            if (!m_abUsed[k]) {
                continue;
            }
            if (!m_abKnown[k] || m_aulAt[k] < ulFrom) {
                uint32_t ulShift = aulShift[k];
                m_aulAt[k] = findByte(m_pcBuf, ulFrom + ulShift, m_ulEnd + ulShift, acByte[k]) - ulShift;
                m_abKnown[k] = true;
            }
            if (m_aulAt[k] < ulNext) {
                ulNext = m_aulAt[k];
            }
        }
        return ulNext;
    }

private:
    const uint8_t* m_pcBuf;
    uint32_t m_ulEnd;
    bool m_abUsed[3];
    bool m_abKnown[3] = {false, false, false};
    uint32_t m_aulAt[3] = {0, 0, 0};
};

namespace {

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

// The order of the pending candidates' heap: the one whose deciding bytes
// arrive first, then the one met first.
bool CTcpNetSource::laterDecided(const PendingCandidate& a, const PendingCandidate& b) {
    return a.ulNeed != b.ulNeed ? a.ulNeed > b.ulNeed : a.ulEntry > b.ulEntry;
}

// Runs the routine of the mode in force; true when it dropped bytes, so that
// the parser looks at the new buffer start before anything is received.
bool CTcpNetSource::runResync() {
    const uint8_t* pcStartBefore = m_pcStreamParserBuf;
    const uint8_t* pcEndBefore = m_pcEndAddr;
    uint32_t ulModeBefore = m_ulResyncMode;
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
    return m_pcEndAddr - m_pcStreamParserBuf != pcEndBefore - pcStartBefore ||
           (ulModeBefore != 2 && m_ulResyncMode == 2);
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
    m_pcStreamParserBuf = m_pcParserBlock;
    m_pcStartAddr = m_pcStreamParserBuf;
    m_pcEndAddr = m_pcStreamParserBuf;
    m_ulFreeLen = kParserBufSize;
    m_ulResyncHeldLen = 0;
    m_bStartUnconfirmed = 0;
    m_bScanContinues = 0;
    resetRedetection();
}

// A scan of mode 1 or 3 found nothing to keep: the bytes that arrive next
// continue the ones it discarded (the rest of a frame it passed over, say)
// and are examined by the same scan before anything reads a frame there.
void CTcpNetSource::emptyScannedBuf() {
    emptyParserBuf();
    m_bScanContinues = 1;
}

// Re-detection starts afresh: the bytes it had examined are gone or moved.
void CTcpNetSource::resetRedetection() {
    m_ulRedetectFrom = kFirstCandidate;
    m_ulScanNeed = 0;
    m_ulPackWaitFor = 0;
    m_ulPackClaimAt = 0;
    m_vecPackClaims.clear();
    m_ulVotedTo = 0;
    m_mapVotes.clear();
    m_vecPending.clear();
}

// What one connection taught the parser ends with it: a held start, where a
// scan stopped, what was reported, the framing recognised, the recovery
// chosen and the SSRC it locked. The next connection's sender may be another
// camera, or the same one restarted with a new SSRC and another framing.
// What the object keeps is the type last seen and the program-stream
// pass-through.
void CTcpNetSource::resetConnectionParse() {
    m_ulLastFraming = 0;
    restartRecovery();
    m_ulResyncHeldLen = 0;
    m_ulResyncScanFrom = kFirstCandidate;
    m_bStartUnconfirmed = 0;
    m_bScanContinues = 0;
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
    uint32_t ulFrom = m_bScanContinues != 0    ? 0
                      : m_ulResyncHeldLen != 0 ? m_ulResyncScanFrom
                                               : kFirstCandidate;
    for (uint32_t i = findByte(m_pcStreamParserBuf, ulFrom, ulBuffered - 1, kDollar);
         i + 1 < ulBuffered; i = findByte(m_pcStreamParserBuf, i + 1, ulBuffered - 1, kDollar)) {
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
    emptyScannedBuf();
}

void CTcpNetSource::resetParserNo$StreamBuf() {
    if (!resyncStateValid("CTcpNetSource::resetParserNo$StreamBuf")) {
        return;
    }
    uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    uint32_t i = m_bScanContinues != 0    ? 0
                 : m_ulResyncHeldLen != 0 ? m_ulResyncScanFrom
                                          : kFirstCandidate;
    // Offsets up to ulBuffered - 14 can be examined in full; only those with
    // 0x80 two bytes in are.
    for (; i + 14 <= ulBuffered; ++i) {
        uint32_t ulV2 = findByte(m_pcStreamParserBuf, i + 2, ulBuffered - 11, kRtpV2Plain);
        if (ulV2 == ulBuffered - 11) {
            i = ulBuffered - 13;
            break;
        }
        i = ulV2 - 2;
        if (framestarts::be16(m_pcStreamParserBuf + i) >= framestarts::kMinRtpLen &&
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
    emptyScannedBuf();
}

// Re-detection takes the next framing error, with nothing locked.
void CTcpNetSource::restartRecovery() {
    m_ulResyncMode = 2;
    m_ulLockedSsrc = 0;
    resetRedetection();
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
    // The bytes are examined as if they had arrived one at a time: at each
    // count of bytes the candidates whose deciding bytes that count brings
    // are decided first (nearest decision, then offset), then the scan goes
    // on as far as that count lets it. Which candidate decides therefore
    // depends on the bytes alone, not on where receives ended or on when the
    // parser noticed the framing error. An allocation failure abandons the
    // votes (the mode stays 2 and the next framing error starts again).
    uint32_t ulPackAt = 0;
    // From ulScanEnd on an offset waits for more bytes than are buffered
    // (i + 12 > ulBuffered), so the finder need look no farther.
    uint32_t ulScanEnd = ulBuffered >= 12 ? ulBuffered - 11 : 0;
    CandidateFinder objFinder(m_pcStreamParserBuf, ulScanEnd, true, m_ulLastFraming == 0);
    try {
        while (m_ulResyncMode == 2 && ulPackAt == 0) {
            uint32_t ulAt = m_ulScanNeed;
            if (!m_vecPending.empty() && m_vecPending.front().ulNeed < ulAt) {
                ulAt = m_vecPending.front().ulNeed;
            }
            if (ulAt > ulBuffered) {
                break;
            }
            decidePending(ulAt);
            if (m_ulResyncMode == 2 && m_ulScanNeed <= ulAt) {
                ulPackAt = scanCandidates(ulAt, ulScanEnd, objFinder);
            }
        }
    } catch (...) {
        resetRedetection();
    }
    if (m_ulResyncMode != 2) {
        resetRedetection();
    }
    if (ulPackAt != 0) {
        removeFromStart(ulPackAt);  // the pack header moves to the buffer start
        return;
    }
    holdStart(kFirstCandidate);
}

// Decides the pending candidates whose deciding bytes lie within the first
// ulAt, in the order those bytes arrive (by offset where that is the same).
void CTcpNetSource::decidePending(uint32_t ulAt) {
    using framestarts::Verdict;
    const uint8_t* pcBuf = m_pcStreamParserBuf;
    while (!m_vecPending.empty() && m_ulResyncMode == 2 && m_vecPending.front().ulNeed <= ulAt) {
        std::pop_heap(m_vecPending.begin(), m_vecPending.end(), laterDecided);
        uint32_t ulEntry = m_vecPending.back().ulEntry;
        m_vecPending.pop_back();
        uint32_t ulCand = ulEntry & ~kPendingRtp;
        bool bRtp = (ulEntry & kPendingRtp) != 0;
        uint32_t ulNeed = 0;
        Verdict e = bRtp ? framestarts::prefixedConfirmed(pcBuf, ulAt, ulCand, &ulNeed)
                         : framestarts::dollarConfirmed(pcBuf, ulAt, ulCand, &ulNeed);
        if (e == Verdict::NeedMore) {
            addPending(ulEntry, ulNeed);
        } else if (e == Verdict::Yes) {
            countCandidate(ulCand, bRtp);
        }
    }
}

// The scan of re-detection over the first ulAt bytes (the finder looks for
// candidates up to ulScanEnd): it goes on from where it stopped until a mode is chosen, a
// program stream start is found (its offset is returned), or an offset
// needs more than ulAt bytes (m_ulScanNeed then says how many).
uint32_t CTcpNetSource::scanCandidates(uint32_t ulAt, uint32_t ulScanEnd, CandidateFinder& objFinder) {
    using framestarts::Verdict;
    // '$' 00 votes in every stream. In one read as length-prefixed it is as
    // likely a length of 0x24xx or payload bytes as a '$' frame, so there, as
    // before anything was recognised, it counts once the two '$' starts
    // behind it confirm it.
    bool bDollarConfirmed = m_ulLastFraming != 1;
    // Before anything was recognised, a pack header ahead of any decision is
    // a program stream joined mid-pack: it is passed through from there. Its
    // payload may hold '$' 00 or 0x80 anywhere, even repeated, so then only
    // candidates confirmed by the frame start behind them decide, and a pack
    // header inside a frame such a candidate claims is payload.
    bool bPackDecides = m_ulLastFraming == 0;
    const uint8_t* pcBuf = m_pcStreamParserBuf;
    uint32_t i = m_ulRedetectFrom;
    uint32_t ulNeed = 0;
    for (; m_ulResyncMode == 2; ++i) {
        if (i < ulScanEnd) {
            i = objFinder.next(i);
        }
        if (i + 3 >= ulAt) {
            ulNeed = i + 4;
            break;
        }
        const uint8_t* pcCand = pcBuf + i;
        if (bPackDecides && pcCand[0] == 0x00 && pcCand[1] == 0x00 && pcCand[2] == 0x01 &&
            pcCand[3] == 0xBA) {
            if (m_ulPackWaitFor > ulAt) {
                ulNeed = m_ulPackWaitFor;  // a frame that may claim it is still arriving
                break;
            }
            m_ulPackWaitFor = 0;
            Verdict e = framestarts::programStreamStart(pcBuf, ulAt, i);
            if (e == Verdict::NeedMore) {
                ulNeed = ulAt + 1;
                break;
            }
            bool bPending = false;
            if (e == Verdict::Yes && !packClaimed(i, ulAt, &bPending)) {
                if (bPending) {
                    ulNeed = m_ulPackWaitFor;
                    break;
                }
                m_ulRedetectFrom = i;
                return i;
            }
        }
        if (i + 12 > ulAt) {
            ulNeed = i + 12;  // examined once more bytes have arrived
            break;
        }
        // An RTP header with a length that cannot hold one is payload; one
        // inside a packet already counted votes only once the start behind it
        // confirms it, or where the last packet counted of its SSRC ends:
        // such a packet's start is the one it announced.
        bool bRtpAt = pcCand[2] == kRtpV2Plain && framestarts::be16(pcCand) >= framestarts::kMinRtpLen;
        if (bRtpAt && i + 14 > ulAt) {
            ulNeed = i + 14;  // its SSRC is still to come
            break;
        }
        if (isDollarCandidate(pcBuf, i)) {
            uint32_t ulWait = 0;
            Verdict e = bDollarConfirmed ? framestarts::dollarConfirmed(pcBuf, ulAt, i, &ulWait)
                                         : Verdict::Yes;
            if (e == Verdict::Yes && countCandidate(i, false)) {
                ++i;
                break;
            }
            if (e == Verdict::NeedMore) {
                addPending(i, ulWait);
            }
        }
        if (bRtpAt) {
            // A packet that begins where the last counted packet of its SSRC
            // ends is the start that packet announced, confirmed from behind:
            // packets longer than a third of the buffer lock their SSRC so.
            bool bChained = continuesVotedChain(i);
            uint32_t ulWait = 0;
            Verdict e = !bChained && (bPackDecides || i < m_ulVotedTo)
                            ? framestarts::prefixedConfirmed(pcBuf, ulAt, i, &ulWait)
                            : Verdict::Yes;
            if (e == Verdict::Yes && countCandidate(i, true)) {
                ++i;
                break;
            }
            if (e == Verdict::NeedMore) {
                addPending(i | kPendingRtp, ulWait);
            }
        }
    }
    m_ulRedetectFrom = i;
    m_ulScanNeed = ulNeed;
    return 0;
}

// A confirmed candidate: '$' chooses mode 1, an RTP header votes for its
// SSRC and the third vote locks it (mode 3). True when a mode was chosen.
bool CTcpNetSource::countCandidate(uint32_t ulOffset, bool bRtp) {
    if (!bRtp) {
        m_ulResyncMode = 1;
        return true;
    }
    uint32_t ulSsrc = candidateSsrc(m_pcStreamParserBuf, ulOffset);
    // Once a framing has been recognised, votes count without confirmation,
    // but payloads hold RTP-like headers (every PES header in MPEG-TS has
    // one): inside a counted packet a vote needs the start behind it, as
    // before recognition, which a header in a payload seldom has.
    uint32_t ulEnd = ulOffset + 2 + framestarts::be16(m_pcStreamParserBuf + ulOffset);
    if (m_ulLastFraming != 0 && ulEnd > m_ulVotedTo) {
        m_ulVotedTo = ulEnd;
    }
    SsrcVotes& stVotes = m_mapVotes[ulSsrc];
    stVotes.ulEnd = ulEnd;
    if (++stVotes.usVotes == kVotesToLock) {
        m_ulResyncMode = 3;
        m_ulLockedSsrc = ulSsrc;
        return true;
    }
    return false;
}

// Whether the RTP header at ulOffset begins where the last packet counted of
// its SSRC ends: the next packet of a chain re-detection is following.
bool CTcpNetSource::continuesVotedChain(uint32_t ulOffset) const {
    auto it = m_mapVotes.find(candidateSsrc(m_pcStreamParserBuf, ulOffset));
    return it != m_mapVotes.end() && it->second.ulEnd == ulOffset;
}

// Remembers a candidate whose confirmation is still to come, to be decided
// once ulNeed bytes are buffered. An allocation failure throws to the caller,
// which abandons the votes.
void CTcpNetSource::addPending(uint32_t ulEntry, uint32_t ulNeed) {
    m_vecPending.push_back(PendingCandidate{ulNeed, ulEntry});
    std::push_heap(m_vecPending.begin(), m_vecPending.end(), laterDecided);
}

// Whether a frame that a candidate before the pack header at ulPackAt
// begins, confirmed by the start behind it in the first ulBuffered bytes,
// holds the pack header. Where such a frame's confirmation has not arrived,
// *pbPending is set and m_ulPackWaitFor says how many bytes decide the
// nearest of them: any one frame that holds it decides, so the question is
// asked again as each arrives.
bool CTcpNetSource::packClaimed(uint32_t ulPackAt, uint32_t ulBuffered, bool* pbPending) {
    using framestarts::Verdict;
    // The first time, every offset before the pack header is asked; then
    // only the frames still undecided, as their deciding bytes arrive (a
    // frame's answer, once yes or no, stays).
    if (m_ulPackClaimAt != ulPackAt) {
        m_vecPackClaims.clear();
        m_stEnds.bBuilt = false;
        m_ulPackClaimAt = ulPackAt;
        for (uint32_t k = 0; k < ulPackAt; ++k) {
            uint32_t ulNeed = 0;
            Verdict e = claimVerdict(k, ulPackAt, ulBuffered, &ulNeed);
            if (e == Verdict::Yes) {
                m_ulPackClaimAt = 0;
                return true;
            }
            if (e == Verdict::NeedMore) {
                m_vecPackClaims.push_back(PendingCandidate{ulNeed, k});
            }
        }
        std::make_heap(m_vecPackClaims.begin(), m_vecPackClaims.end(), laterDecided);
    }
    while (!m_vecPackClaims.empty() && m_vecPackClaims.front().ulNeed <= ulBuffered) {
        std::pop_heap(m_vecPackClaims.begin(), m_vecPackClaims.end(), laterDecided);
        uint32_t k = m_vecPackClaims.back().ulEntry;
        m_vecPackClaims.pop_back();
        uint32_t ulNeed = 0;
        Verdict e = claimVerdict(k, ulPackAt, ulBuffered, &ulNeed);
        if (e == Verdict::Yes) {
            m_vecPackClaims.clear();
            m_ulPackClaimAt = 0;
            return true;
        }
        if (e == Verdict::NeedMore) {
            m_vecPackClaims.push_back(PendingCandidate{ulNeed, k});
            std::push_heap(m_vecPackClaims.begin(), m_vecPackClaims.end(), laterDecided);
        }
    }
    *pbPending = !m_vecPackClaims.empty();
    m_ulPackWaitFor = *pbPending ? m_vecPackClaims.front().ulNeed : 0;
    if (!*pbPending) {
        m_ulPackClaimAt = 0;
    }
    return false;
}

// Whether the frame a candidate at k begins, read in the first ulBuffered
// bytes, holds the pack header at ulPackAt and is confirmed by the start
// behind it, or cannot be refuted (see reachedByChain).
framestarts::Verdict CTcpNetSource::claimVerdict(uint32_t k, uint32_t ulPackAt, uint32_t ulBuffered,
                                                 uint32_t* pulNeed) {
    using framestarts::Verdict;
    const uint8_t* pcBuf = m_pcStreamParserBuf;
    const uint8_t* pcAt = pcBuf + k;
    Verdict e = Verdict::No;
    if (pcAt[0] == kDollar && (pcAt[1] & 1) == 0 && k + 4 + framestarts::be16(pcAt + 2) > ulPackAt) {
        // A frame that nothing in the buffer can refute claims it too:
        // believing the pack header would pass the frame's payload through.
        e = framestarts::dollarConfirmed(pcBuf, ulBuffered, k, pulNeed, true);
    }
    if (e == Verdict::No && k + 2 < ulPackAt && pcAt[2] == kRtpV2Plain &&
        k + 2 + framestarts::be16(pcAt) > ulPackAt) {
        e = framestarts::prefixedChained(pcBuf, ulBuffered, k, pulNeed);
    }
    if (e == Verdict::No && reachedByChain(k, ulPackAt, m_stEnds)) {
        e = Verdict::Yes;
    }
    return e;
}

// Whether the frame start at ulAt, whose frame holds ulPackAt, is one that
// nothing in the buffer can refute (the start behind it lies beyond the
// buffer) and that a frame of its framing ends at: a '$' frame, or an RTP
// packet of the same SSRC. Such a frame claims the pack header as firmly as
// one the start behind confirms; a program stream carried in RTP packets
// longer than a third of the buffer is read so.
bool CTcpNetSource::reachedByChain(uint32_t ulAt, uint32_t ulPackAt, framestarts::FrameEnds& stEnds) const {
    const uint8_t* pcBuf = m_pcStreamParserBuf;
    const uint8_t* pcAt = pcBuf + ulAt;
    bool bDollar = pcAt[0] == kDollar && pcAt[1] < 0x10 && (pcAt[1] & 1) == 0 &&
                   ulAt + 4 + framestarts::be16(pcAt + 2) > ulPackAt &&
                   framestarts::beyondBuffer(ulAt + 4 + framestarts::be16(pcAt + 2) + 4);
    bool bRtp = ulAt + 2 < ulPackAt && pcAt[2] == kRtpV2Plain &&
                framestarts::be16(pcAt) >= framestarts::kMinRtpLen &&
                ulAt + 2 + framestarts::be16(pcAt) > ulPackAt &&
                framestarts::beyondBuffer(ulAt + 2 + framestarts::be16(pcAt) + 14);
    if (!bDollar && !bRtp) {
        return false;
    }
    if (!stEnds.bBuilt) {
        stEnds.build(pcBuf, ulPackAt);
    }
    if (bDollar && stEnds.bsDollar.test(ulAt)) {
        return true;
    }
    if (!bRtp || !stEnds.bsRtp.test(ulAt)) {
        return false;
    }
    // Some RTP packet ends here: one of the same SSRC?
    for (uint32_t j = 0; j + 14 <= ulAt; ++j) {
        const uint8_t* pcJ = pcBuf + j;
        if (pcJ[2] == kRtpV2Plain && j + 2 + framestarts::be16(pcJ) == ulAt &&
            framestarts::be32(pcJ + 10) == framestarts::be32(pcAt + 10)) {
            return true;
        }
    }
    return false;
}

// A full buffer that no framing could place is given up, but for its last
// bytes when they could begin a frame the next bytes complete. A program
// stream start near the end is decided only by bytes beyond the buffer
// (25 for a pack header with stuffing and the start code behind it), so it
// is kept from farther back than a frame start.
void CTcpNetSource::giveUpFullBuffer() {
    using framestarts::Verdict;
    // What the scan in force looks for did not come in a buffer's worth of
    // bytes: re-detection takes what is kept.
    if (m_ulResyncMode != 2) {
        restartRecovery();
    }
    uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    constexpr uint32_t kLongestCutStart = 13;      // a length-prefixed start short of its SSRC
    constexpr uint32_t kLongestCutPackStart = 24;  // a pack header short of its last byte
    uint32_t ulKeepFrom = ulBuffered;
    uint32_t ulFrom = ulBuffered - (m_ulResyncMode == 2 ? kLongestCutPackStart : kLongestCutStart);
    for (uint32_t i = ulFrom; i < ulBuffered; ++i) {
        const uint8_t* pcAt = m_pcStreamParserBuf + i;
        uint32_t ulAvail = ulBuffered - i;
        bool bFrameWindow = ulAvail <= kLongestCutStart;
        bool bDollar = bFrameWindow && pcAt[0] == kDollar;
        bool bRtp = bFrameWindow && (ulAvail <= 2 || pcAt[2] == kRtpV2Plain);
        // A start code prefix as far as it has arrived, and a header that the
        // bytes behind would decide once moved to the buffer start.
        bool bStartCode = true;
        static const uint8_t acStartCode[3] = {0x00, 0x00, 0x01};
        for (uint32_t k = 0; k < 3 && k < ulAvail; ++k) {
            bStartCode = bStartCode && pcAt[k] == acStartCode[k];
        }
        if (ulAvail > 3) {
            bStartCode = bStartCode && framestarts::programStreamStart(pcAt, ulAvail, 0) == Verdict::NeedMore;
        }
        bool bPossible = m_ulResyncMode == 1   ? bDollar
                         : m_ulResyncMode == 3 ? bFrameWindow &&
                                                     mayBeLockedCandidate(m_pcStreamParserBuf,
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
    // The kept bytes are examined like any others: by the scan in force, or
    // before a mode is chosen, as a frame start only once the start behind
    // it confirms it.
    if (m_ulResyncMode != 2) {
        holdStart(0);
        m_bScanContinues = ulKeepFrom == ulBuffered ? 1 : 0;
    } else {
        m_bStartUnconfirmed = 1;
    }
}
