// The resynchroniser's routines (stream_resync.h has the modes, the state
// diagram and what each reset clears). Candidates are searched from offset 1
// on: offset 0 holds the frame start that the parser has just rejected, so a
// scan that keeps anything drops at least that byte, and a frame behind a
// single stray byte is not lost.
//
// An RTP candidate at offset i (behind its 2-byte length):
//
//   i     i+2                                 i+10            i+14
//   +-----+-----+-----+-----------+-----------+---------------+
//   | len | 0x80| PT  | sequence  | timestamp |     SSRC      |
//   +-----+-----+-----+-----------+-----------+---------------+
#include "stream_resync.h"

#include <algorithm>
#include <cstring>

namespace {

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

    uint32_t end() const { return m_ulEnd; }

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


using framestarts::Verdict;

// The order of the pending candidates' heaps: the one whose deciding bytes
// arrive first, then the one met first.
bool CStreamResync::laterDecided(const PendingCandidate& a, const PendingCandidate& b) {
    return a.ulNeed != b.ulNeed ? a.ulNeed > b.ulNeed : a.ulEntry > b.ulEntry;
}

void CStreamResync::Redetection::reset() {
    ulFrom = kFirstCandidate;
    ulScanNeed = 0;
    ulPackWaitFor = 0;
    ulVotedTo = 0;
    mapVotes.clear();
    vecPending.clear();
    ulPackClaimAt = 0;
    vecPackClaims.clear();
}

void CStreamResync::newStart() {
    m_stHeld.reset();
    m_stRedetect.reset();
}

void CStreamResync::newConnection() {
    m_eLastFraming = Framing::None;
    restartRecovery();
    m_stHeld.reset();
}

// Re-detection takes the next framing error, with nothing locked.
void CStreamResync::restartRecovery() {
    m_eMode = Mode::Redetect;
    m_ulLockedSsrc = 0;
    m_stRedetect.reset();
}

bool CStreamResync::heldAsItWas(uint32_t ulBuffered) {
    if (ulBuffered < m_stHeld.ulHeldLen) {
        m_stHeld.ulHeldLen = 0;  // the buffer was renewed behind the scan
    }
    return m_stHeld.ulHeldLen != 0 && ulBuffered == m_stHeld.ulHeldLen;
}

// The framing that reads a start both could read ('$' + even channel, 0x80
// at byte 2): the one recognised on this connection, else the one the
// recovery in force looks for, else the one recognised last on it; 0 before
// anything was recognised on this connection (the start behind then
// decides). A type left from an earlier connection does not decide.
uint32_t CStreamResync::preferredFraming(uint32_t ulStreamType) const {
    uint32_t ulLast = (uint32_t)m_eLastFraming;
    if ((ulStreamType == 1 || ulStreamType == 2) && ulStreamType == ulLast) {
        return ulStreamType;
    }
    if (m_eMode == Mode::ScanSsrc) {
        return 2;
    }
    if (m_eMode == Mode::ScanDollar) {
        return 1;
    }
    return ulLast;
}

// Where a scan of the held start begins: at 0 when the start continues what
// a scan discarded or is a cut candidate kept for it, else behind the start.
uint32_t CStreamResync::scanFrom() const {
    return m_stHeld.bScanContinues  ? 0
           : m_stHeld.ulHeldLen != 0 ? m_stHeld.ulScanFrom
                                      : kFirstCandidate;
}

// The outcomes, each with the state it leaves.
ResyncOutcome CStreamResync::dropTo(uint32_t ulOffset) {
    newStart();  // the candidate moves to the buffer start
    return ResyncOutcome::drop(ulOffset);
}

// Keeps the bytes from ulOffset on at the buffer start, held for the next
// scan, which examines them in full before the parser reads a frame there.
ResyncOutcome CStreamResync::keepTail(uint32_t ulOffset, uint32_t ulBuffered) {
    newStart();
    m_stHeld.ulHeldLen = ulBuffered - ulOffset;
    m_stHeld.ulScanFrom = 0;
    return ResyncOutcome::drop(ulOffset);
}

// A scan of mode 1 or 3 found nothing to keep: the bytes that arrive next
// continue the ones it discarded (the rest of a frame it passed over, say)
// and are examined by the same scan before anything reads a frame there.
ResyncOutcome CStreamResync::dropAllScanContinues(uint32_t ulBuffered) {
    newStart();
    m_stHeld.bScanContinues = true;
    return ResyncOutcome::drop(ulBuffered);
}

// The buffer start stays as it is until bytes arrive behind it.
ResyncOutcome CStreamResync::holdStart(uint32_t ulBuffered, uint32_t ulScanFrom) {
    m_stHeld.ulHeldLen = ulBuffered;
    m_stHeld.ulScanFrom = ulScanFrom;
    return ResyncOutcome::hold();
}

ResyncOutcome CStreamResync::onFramingError(ByteView v) {
    switch (m_eMode) {
        case Mode::ScanDollar: return scanDollar(v);
        case Mode::ScanSsrc: return scanSsrc(v);
        case Mode::Redetect: break;
    }
    // A choice made on the bytes buffered is acted on at once: the frames it
    // was made on are already here.
    ResyncOutcome o = redetect(v);
    if (m_eMode == Mode::ScanDollar) {
        // The confirmed candidate that chose the mode is the frame start: a
        // '$' 00 before it is one its confirmation did not hold.
        return dropTo(m_ulChosenAt);
    }
    if (m_eMode == Mode::ScanSsrc) {
        return scanSsrc(v);
    }
    return o;
}

// Mode 1: drop the bytes before the next '$' on channel 0.
ResyncOutcome CStreamResync::scanDollar(ByteView v) {
    const uint8_t* pcBuf = v.pcBuf;
    uint32_t ulBuffered = v.ulLen;
    if (ulBuffered <= 1) {
        return ResyncOutcome::hold();
    }
    uint32_t ulFrom = scanFrom();
    for (uint32_t i = findByte(pcBuf, ulFrom, ulBuffered - 1, kDollar); i + 1 < ulBuffered;
         i = findByte(pcBuf, i + 1, ulBuffered - 1, kDollar)) {
        if (isDollarCandidate(pcBuf, i)) {
            return dropTo(i);
        }
    }
    // A '$' as the last byte may start a frame whose channel byte has not
    // arrived yet: keep it rather than lose an intact frame to where a
    // receive happened to end.
    if (ulBuffered - 1 >= ulFrom && pcBuf[ulBuffered - 1] == kDollar) {
        return keepTail(ulBuffered - 1, ulBuffered);
    }
    return dropAllScanContinues(ulBuffered);
}

// Mode 3: drop the bytes before the next length-prefixed RTP packet of the
// locked SSRC.
ResyncOutcome CStreamResync::scanSsrc(ByteView v) {
    const uint8_t* pcBuf = v.pcBuf;
    uint32_t ulBuffered = v.ulLen;
    uint32_t i = scanFrom();
    // Offsets up to ulBuffered - 14 can be examined in full; only those with
    // 0x80 two bytes in are.
    for (; i + 14 <= ulBuffered; ++i) {
        uint32_t ulV2 = findByte(pcBuf, i + 2, ulBuffered - 11, kRtpV2Plain);
        if (ulV2 == ulBuffered - 11) {
            i = ulBuffered - 13;
            break;
        }
        i = ulV2 - 2;
        if (framestarts::be16(pcBuf + i) >= framestarts::kMinRtpLen &&
            candidateSsrc(pcBuf, i) == m_ulLockedSsrc) {
            return dropTo(i);
        }
    }
    // The last offsets could not be examined: their SSRC has not arrived in
    // full. Keep the first that may still be a packet of the locked SSRC,
    // rather than lose an intact packet to where a receive happened to end.
    for (; i < ulBuffered; ++i) {
        if (mayBeLockedCandidate(pcBuf, ulBuffered, i, m_ulLockedSsrc)) {
            return keepTail(i, ulBuffered);
        }
    }
    return dropAllScanContinues(ulBuffered);
}

// Mode 2: drop nothing, choose mode 1 or 3 from the bytes, or find a program
// stream start.
ResyncOutcome CStreamResync::redetect(ByteView v) {
    const uint8_t* pcBuf = v.pcBuf;
    uint32_t ulBuffered = v.ulLen;
    if (ulBuffered <= 1) {
        return ResyncOutcome::hold();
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
    CandidateFinder objFinder(pcBuf, ulScanEnd, true, m_eLastFraming == Framing::None);
    Redetection& r = m_stRedetect;
    try {
        while (m_eMode == Mode::Redetect && ulPackAt == 0) {
            uint32_t ulAt = r.ulScanNeed;
            if (!r.vecPending.empty() && r.vecPending.front().ulNeed < ulAt) {
                ulAt = r.vecPending.front().ulNeed;
            }
            if (ulAt > ulBuffered) {
                break;
            }
            decidePending(pcBuf, ulAt);
            if (m_eMode == Mode::Redetect && r.ulScanNeed <= ulAt) {
                ulPackAt = scanCandidates(pcBuf, ulAt, objFinder);
            }
        }
    } catch (...) {
        r.reset();
    }
    if (m_eMode != Mode::Redetect) {
        r.reset();
    }
    if (ulPackAt != 0) {
        newStart();  // the pack header moves to the buffer start
        return ResyncOutcome{ResyncOutcome::Action::PassFrom, ulPackAt};
    }
    return holdStart(ulBuffered, kFirstCandidate);
}

// Decides the pending candidates whose deciding bytes lie within the first
// ulAt, in the order those bytes arrive (by offset where that is the same).
void CStreamResync::decidePending(const uint8_t* pcBuf, uint32_t ulAt) {
    std::vector<PendingCandidate>& vec = m_stRedetect.vecPending;
    while (!vec.empty() && m_eMode == Mode::Redetect && vec.front().ulNeed <= ulAt) {
        std::pop_heap(vec.begin(), vec.end(), laterDecided);
        uint32_t ulEntry = vec.back().ulEntry;
        vec.pop_back();
        uint32_t ulCand = ulEntry & ~kPendingRtp;
        bool bRtp = (ulEntry & kPendingRtp) != 0;
        uint32_t ulNeed = 0;
        Verdict e = bRtp ? framestarts::prefixedConfirmed(pcBuf, ulAt, m_ulBufSize, ulCand, &ulNeed)
                         : framestarts::dollarConfirmed(pcBuf, ulAt, m_ulBufSize, ulCand, &ulNeed);
        if (e == Verdict::NeedMore) {
            addPending(ulEntry, ulNeed);
        } else if (e == Verdict::Yes) {
            countCandidate(pcBuf, ulCand, bRtp);
        }
    }
}

// The scan of re-detection over the first ulAt bytes (the finder looks for
// candidates up to the end of what is buffered): it goes on from where it
// stopped until a mode is chosen, a program stream start is found (its
// offset is returned), or an offset needs more than ulAt bytes (ulScanNeed
// then says how many).
uint32_t CStreamResync::scanCandidates(const uint8_t* pcBuf, uint32_t ulAt, CandidateFinder& objFinder) {
    Redetection& r = m_stRedetect;
    // '$' 00 votes in every stream. In one read as length-prefixed it is as
    // likely a length of 0x24xx or payload bytes as a '$' frame, so there, as
    // before anything was recognised, it counts once the two '$' starts
    // behind it confirm it.
    bool bDollarConfirmed = m_eLastFraming != Framing::Dollar;
    // Before anything was recognised, a pack header ahead of any decision is
    // a program stream joined mid-pack: it is passed through from there. Its
    // payload may hold '$' 00 or 0x80 anywhere, even repeated, so then only
    // candidates confirmed by the frame start behind them decide, and a pack
    // header inside a frame such a candidate claims is payload.
    bool bPackDecides = m_eLastFraming == Framing::None;
    uint32_t ulScanEnd = objFinder.end();
    uint32_t i = r.ulFrom;
    uint32_t ulNeed = 0;
    for (; m_eMode == Mode::Redetect; ++i) {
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
            if (r.ulPackWaitFor > ulAt) {
                ulNeed = r.ulPackWaitFor;  // a frame that may claim it is still arriving
                break;
            }
            r.ulPackWaitFor = 0;
            Verdict e = framestarts::programStreamStart(pcBuf, ulAt, m_ulBufSize, i);
            if (e == Verdict::NeedMore) {
                ulNeed = ulAt + 1;
                break;
            }
            bool bPending = false;
            if (e == Verdict::Yes && !packClaimed(pcBuf, i, ulAt, &bPending)) {
                if (bPending) {
                    ulNeed = r.ulPackWaitFor;
                    break;
                }
                r.ulFrom = i;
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
            Verdict e = bDollarConfirmed
                            ? framestarts::dollarConfirmed(pcBuf, ulAt, m_ulBufSize, i, &ulWait)
                            : Verdict::Yes;
            if (e == Verdict::Yes && countCandidate(pcBuf, i, false)) {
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
            bool bChained = continuesVotedChain(pcBuf, i);
            uint32_t ulWait = 0;
            Verdict e = !bChained && (bPackDecides || i < r.ulVotedTo)
                            ? framestarts::prefixedConfirmed(pcBuf, ulAt, m_ulBufSize, i, &ulWait)
                            : Verdict::Yes;
            if (e == Verdict::Yes && countCandidate(pcBuf, i, true)) {
                ++i;
                break;
            }
            if (e == Verdict::NeedMore) {
                addPending(i | kPendingRtp, ulWait);
            }
        }
    }
    r.ulFrom = i;
    r.ulScanNeed = ulNeed;
    return 0;
}

// A confirmed candidate: '$' chooses mode 1, an RTP header votes for its
// SSRC and the third vote locks it (mode 3). True when a mode was chosen.
bool CStreamResync::countCandidate(const uint8_t* pcBuf, uint32_t ulOffset, bool bRtp) {
    if (!bRtp) {
        m_eMode = Mode::ScanDollar;
        m_ulChosenAt = ulOffset;
        return true;
    }
    uint32_t ulSsrc = candidateSsrc(pcBuf, ulOffset);
    // Once a framing has been recognised, votes count without confirmation,
    // but payloads hold RTP-like headers (every PES header in MPEG-TS has
    // one): inside a counted packet a vote needs the start behind it, as
    // before recognition, which a header in a payload seldom has.
    uint32_t ulEnd = ulOffset + 2 + framestarts::be16(pcBuf + ulOffset);
    if (m_eLastFraming != Framing::None && ulEnd > m_stRedetect.ulVotedTo) {
        m_stRedetect.ulVotedTo = ulEnd;
    }
    SsrcVotes& stVotes = m_stRedetect.mapVotes[ulSsrc];
    stVotes.ulEnd = ulEnd;
    if (++stVotes.usVotes == kVotesToLock) {
        m_eMode = Mode::ScanSsrc;
        m_ulLockedSsrc = ulSsrc;
        return true;
    }
    return false;
}

// Whether the RTP header at ulOffset begins where the last packet counted of
// its SSRC ends: the next packet of a chain re-detection is following.
bool CStreamResync::continuesVotedChain(const uint8_t* pcBuf, uint32_t ulOffset) const {
    auto it = m_stRedetect.mapVotes.find(candidateSsrc(pcBuf, ulOffset));
    return it != m_stRedetect.mapVotes.end() && it->second.ulEnd == ulOffset;
}

// Remembers a candidate whose confirmation is still to come, to be decided
// once ulNeed bytes are buffered. An allocation failure throws to the caller,
// which abandons the votes.
void CStreamResync::addPending(uint32_t ulEntry, uint32_t ulNeed) {
    std::vector<PendingCandidate>& vec = m_stRedetect.vecPending;
    vec.push_back(PendingCandidate{ulNeed, ulEntry});
    std::push_heap(vec.begin(), vec.end(), laterDecided);
}

// Whether a frame that a candidate before the pack header at ulPackAt
// begins, confirmed by the start behind it in the first ulBuffered bytes,
// holds the pack header. Where such a frame's confirmation has not arrived,
// *pbPending is set and ulPackWaitFor says how many bytes decide the nearest
// of them: any one frame that holds it decides, so the question is asked
// again as each arrives.
bool CStreamResync::packClaimed(const uint8_t* pcBuf, uint32_t ulPackAt, uint32_t ulBuffered,
                                bool* pbPending) {
    Redetection& r = m_stRedetect;
    // The first time, every offset before the pack header is asked; then
    // only the frames still undecided, as their deciding bytes arrive (a
    // frame's answer, once yes or no, stays).
    if (r.ulPackClaimAt != ulPackAt) {
        r.vecPackClaims.clear();
        if (m_pstEnds == nullptr) {
            m_pstEnds.reset(new framestarts::FrameEnds);  // throws to redetect, which abandons the votes
        }
        m_pstEnds->bBuilt = false;
        r.ulPackClaimAt = ulPackAt;
        for (uint32_t k = 0; k < ulPackAt; ++k) {
            uint32_t ulNeed = 0;
            Verdict e = claimVerdict(pcBuf, k, ulPackAt, ulBuffered, &ulNeed);
            if (e == Verdict::Yes) {
                r.ulPackClaimAt = 0;
                return true;
            }
            if (e == Verdict::NeedMore) {
                r.vecPackClaims.push_back(PendingCandidate{ulNeed, k});
            }
        }
        std::make_heap(r.vecPackClaims.begin(), r.vecPackClaims.end(), laterDecided);
    }
    std::vector<PendingCandidate>& vec = r.vecPackClaims;
    while (!vec.empty() && vec.front().ulNeed <= ulBuffered) {
        std::pop_heap(vec.begin(), vec.end(), laterDecided);
        uint32_t k = vec.back().ulEntry;
        vec.pop_back();
        uint32_t ulNeed = 0;
        Verdict e = claimVerdict(pcBuf, k, ulPackAt, ulBuffered, &ulNeed);
        if (e == Verdict::Yes) {
            vec.clear();
            r.ulPackClaimAt = 0;
            return true;
        }
        if (e == Verdict::NeedMore) {
            vec.push_back(PendingCandidate{ulNeed, k});
            std::push_heap(vec.begin(), vec.end(), laterDecided);
        }
    }
    *pbPending = !vec.empty();
    r.ulPackWaitFor = *pbPending ? vec.front().ulNeed : 0;
    if (!*pbPending) {
        r.ulPackClaimAt = 0;
    }
    return false;
}

// Whether the frame a candidate at k begins, read in the first ulBuffered
// bytes, holds the pack header at ulPackAt and is confirmed by the start
// behind it, or cannot be refuted (see reachedByChain).
Verdict CStreamResync::claimVerdict(const uint8_t* pcBuf, uint32_t k, uint32_t ulPackAt,
                                    uint32_t ulBuffered, uint32_t* pulNeed) {
    const uint8_t* pcAt = pcBuf + k;
    Verdict e = Verdict::No;
    if (pcAt[0] == kDollar && (pcAt[1] & 1) == 0 && k + 4 + framestarts::be16(pcAt + 2) > ulPackAt) {
        // A frame that nothing in the buffer can refute claims it too:
        // believing the pack header would pass the frame's payload through.
        e = framestarts::dollarConfirmed(pcBuf, ulBuffered, m_ulBufSize, k, pulNeed,
                                         framestarts::OutOfReach::SecondIsYes);
    }
    if (e == Verdict::No && k + 2 < ulPackAt && pcAt[2] == kRtpV2Plain &&
        k + 2 + framestarts::be16(pcAt) > ulPackAt) {
        e = framestarts::prefixedChained(pcBuf, ulBuffered, m_ulBufSize, k, pulNeed);
    }
    if (e == Verdict::No && reachedByChain(pcBuf, k, ulPackAt)) {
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
bool CStreamResync::reachedByChain(const uint8_t* pcBuf, uint32_t ulAt, uint32_t ulPackAt) {
    const uint8_t* pcAt = pcBuf + ulAt;
    bool bDollar = pcAt[0] == kDollar && pcAt[1] < 0x10 && (pcAt[1] & 1) == 0 &&
                   ulAt + 4 + framestarts::be16(pcAt + 2) > ulPackAt &&
                   beyondBuffer(ulAt + 4 + framestarts::be16(pcAt + 2) + 4);
    bool bRtp = ulAt + 2 < ulPackAt && pcAt[2] == kRtpV2Plain &&
                framestarts::be16(pcAt) >= framestarts::kMinRtpLen &&
                ulAt + 2 + framestarts::be16(pcAt) > ulPackAt &&
                beyondBuffer(ulAt + 2 + framestarts::be16(pcAt) + 14);
    if (!bDollar && !bRtp) {
        return false;
    }
    framestarts::FrameEnds& stEnds = *m_pstEnds;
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
// is kept from farther back than a frame start. What the scan in force
// looked for did not come in a buffer's worth of bytes: re-detection takes
// what is kept, and a frame start there counts once the start behind it
// confirms it.
ResyncOutcome CStreamResync::onFullBuffer(ByteView v) {
    if (m_eMode != Mode::Redetect) {
        restartRecovery();
    }
    const uint8_t* pcBuf = v.pcBuf;
    uint32_t ulBuffered = v.ulLen;
    constexpr uint32_t kLongestCutStart = 13;      // a length-prefixed start short of its SSRC
    constexpr uint32_t kLongestCutPackStart = 24;  // a pack header short of its last byte
    static const uint8_t acStartCode[3] = {0x00, 0x00, 0x01};
    uint32_t ulKeepFrom = ulBuffered;
    for (uint32_t i = ulBuffered - kLongestCutPackStart; i < ulBuffered; ++i) {
        const uint8_t* pcAt = pcBuf + i;
        uint32_t ulAvail = ulBuffered - i;
        bool bFrameWindow = ulAvail <= kLongestCutStart;
        bool bDollar = bFrameWindow && pcAt[0] == kDollar;
        bool bRtp = bFrameWindow && (ulAvail <= 2 || pcAt[2] == kRtpV2Plain);
        // A start code prefix as far as it has arrived, and a header that the
        // bytes behind would decide once moved to the buffer start.
        bool bStartCode = true;
        for (uint32_t k = 0; k < 3 && k < ulAvail; ++k) {
            bStartCode = bStartCode && pcAt[k] == acStartCode[k];
        }
        if (ulAvail > 3) {
            bStartCode = bStartCode &&
                         framestarts::programStreamStart(pcAt, ulAvail, m_ulBufSize, 0) == Verdict::NeedMore;
        }
        if (bDollar || bRtp || bStartCode) {
            ulKeepFrom = i;
            break;
        }
    }
    newStart();
    m_stHeld.bStartUnconfirmed = true;
    return ResyncOutcome::drop(ulKeepFrom);
}
