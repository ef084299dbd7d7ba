/*
 * Classifies each packet as it comes in: StreamCheck::add decides from the first packet whether
 * this is a program stream and whether payloads are compared, then hands the sequence number to
 * the tracker of the packet's SSRC. A tracker widens 16-bit numbers to 64 bits and keeps the
 * lowest, the highest and a bitmap of recent ones. Loss is not counted as it happens but derived
 * from range and distinct numbers, so a late packet lowers it again.
 */
#include "stream_check.h"

#include "synthetic_rtp.h"

namespace qwtools {

namespace {

// Distances ahead, modulo 65536, split into 0 (duplicate), 1 to 2999 (forward), 64536 to 65535
// (late by 1000 down to 1) and the rest, which is a jump.
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 1000;

}  // namespace

// Leaves m_stCounts alone, so the totals carry on over a restart; the bitmap must be emptied
// because old numbers share its slots.
void SequenceTracker::start(uint16_t usSeq) {
    m_bStarted = true;
    // Far from 0, so that packets late by up to kMaxMisorder stay above it.
    m_ullHighest = m_ullLowest = (1ULL << 32) + usSeq;
    m_ullUnique = 1;
    m_bProbation = false;
    for (uint64_t& ullWord : m_aullSeen) ullWord = 0;
    mark(m_ullHighest);
}

// After 10 and 13 the range holds 4 numbers and 2 are unique, so 2 are open; a late 11 makes it 1.
uint64_t SequenceTracker::openLoss() const {
    uint64_t ullExpected = m_ullHighest - m_ullLowest + 1;
    return ullExpected > m_ullUnique ? ullExpected - m_ullUnique : 0;
}

void SequenceTracker::add(uint16_t usSeq) {
    ++m_stCounts.ullPackets;
    if (!m_bStarted) {
        start(usSeq);
        return;
    }
    // Tested before the distance, which would class this packet as another jump. With 100 the
    // highest, 40000 starts probation and 40001 confirms it.
    if (m_bProbation && usSeq == m_usConfirm) {
        // Two numbers in a row after the jump: the sender started anew. The
        // stray one before counts in the new sequence.
        m_stCounts.ullLost += openLoss();
        ++m_stCounts.ullRestarts;
        start((uint16_t)(usSeq - 1));
        m_ullHighest += 1;
        mark(m_ullHighest);
        m_ullUnique = 2;
        return;
    }
    // The 16-bit wrap is intended: from 65534 to 1 is 3 ahead, and the extended number moves on by
    // 3.
    uint16_t usAhead = (uint16_t)(usSeq - (uint16_t)m_ullHighest);
    if (usAhead == 0) {
        ++m_stCounts.ullDuplicated;
    } else if (usAhead < kMaxDropout) {
        uint64_t ullNew = m_ullHighest + usAhead;
        uint64_t ullClear = usAhead < kWindow ? usAhead : kWindow;
        // Slots are reused after 4096 numbers. The skipped ones are cleared too, or a late arrival
        // could find an old bit and pass for a duplicate.
        for (uint64_t i = 0; i < ullClear; ++i) clear(ullNew - i);
        mark(ullNew);
        m_ullHighest = ullNew;
        ++m_ullUnique;
    } else if ((uint16_t)(0 - usAhead) <= kMaxMisorder) {
        uint64_t ullLate = m_ullHighest - (uint16_t)(0 - usAhead);
        // Below m_ullLowest nothing has been received yet, so such a packet is late and widens the
        // range downwards.
        if (seen(ullLate) && ullLate >= m_ullLowest) {
            ++m_stCounts.ullDuplicated;
        } else {
            mark(ullLate);
            ++m_ullUnique;
            ++m_stCounts.ullReordered;
            if (ullLate < m_ullLowest) m_ullLowest = ullLate;
        }
    } else {
        // A stray counts in ullPackets alone; the range stays, and another jump replaces
        // m_usConfirm.
        m_bProbation = true;
        m_usConfirm = (uint16_t)(usSeq + 1);
        return;
    }
    m_bProbation = false;
}

// Adds the open gaps to a copy, so repeated calls do not count them twice.
SequenceCounts SequenceTracker::counts() const {
    SequenceCounts stCounts = m_stCounts;
    if (m_bStarted) stCounts.ullLost += openLoss();
    return stCounts;
}

void StreamCheck::add(const uint8_t* pcData, size_t ulLen) {
    if (m_bFirst) {
        m_bFirst = false;
        m_bProgramStream = ulLen >= 3 && pcData[0] == 0 && pcData[1] == 0 && pcData[2] == 1;
        // A first packet that carries the synthetic payload makes it the
        // feeder's stream: every packet is checked from then on.
        if (!m_bCheckPayload && !m_bProgramStream && ulLen > kRtpHeaderLen) {
            m_bCheckPayload = checkSyntheticRtp(pcData, ulLen, nullptr).empty();
        }
    }
    if (m_bCheckPayload) {
        ++m_ullChecked;
        bool bIntact = ulLen >= kRtpHeaderLen && pcData[0] == 0x80;
        if (bIntact) {
            uint32_t ulSsrc = ((uint32_t)pcData[8] << 24) | ((uint32_t)pcData[9] << 16) |
                              ((uint32_t)pcData[10] << 8) | pcData[11];
            uint16_t usSeq = (uint16_t)((pcData[2] << 8) | pcData[3]);
            size_t ulPayload = ulLen - kRtpHeaderLen;
            // Compares without building a text; the description is made for the first bad packet,
            // numbered from 1.
            bIntact = firstPayloadDifference(ulSsrc, usSeq, pcData + kRtpHeaderLen, ulPayload) ==
                      ulPayload;
        }
        if (!bIntact) {
            if (m_ullPayloadErrors == 0) {  // described once
                m_strFirstPayloadError =
                    "packet " + std::to_string(m_ullChecked) + ": " + checkSyntheticRtp(pcData, ulLen, nullptr);
            }
            ++m_ullPayloadErrors;
        }
    }
    // RTP version 2 with a header; RTCP's packet types (200 to 204) are not media.
    if (m_bProgramStream || ulLen < kRtpHeaderLen || (pcData[0] & 0xC0) != 0x80 ||
        (pcData[1] >= 200 && pcData[1] <= 204)) {
        // RTP with the marker bit and payload type 72 to 76 has the same second byte (128 + 72 =
        // 200) and is passed over too.
        return;
    }
    uint32_t ulSsrc = ((uint32_t)pcData[8] << 24) | ((uint32_t)pcData[9] << 16) | ((uint32_t)pcData[10] << 8) |
                      pcData[11];
    uint16_t usSeq = (uint16_t)((pcData[2] << 8) | pcData[3]);
    for (size_t i = 0; i < m_ulUsed; ++i) {
        if (m_astSsrcs[i].ulSsrc == ulSsrc) {
            m_astSsrcs[i].objTracker.add(usSeq);
            return;
        }
    }
    // A full table keeps its 16 entries; packets of further SSRCs are just counted.
    if (m_ulUsed == kMaxSsrcs) {
        ++m_ullUntracked;
        return;
    }
    m_astSsrcs[m_ulUsed].ulSsrc = ulSsrc;
    m_astSsrcs[m_ulUsed].objTracker.add(usSeq);
    ++m_ulUsed;
}

SequenceCounts StreamCheck::total() const {
    SequenceCounts stTotal;
    for (size_t i = 0; i < m_ulUsed; ++i) {
        SequenceCounts st = m_astSsrcs[i].objTracker.counts();
        stTotal.ullPackets += st.ullPackets;
        stTotal.ullLost += st.ullLost;
        stTotal.ullDuplicated += st.ullDuplicated;
        stTotal.ullReordered += st.ullReordered;
        stTotal.ullRestarts += st.ullRestarts;
    }
    return stTotal;
}

}  // namespace qwtools
