// What the receiver checks in the packets it is handed: for an RTP stream,
// packets lost, duplicated and reordered by sequence number, per SSRC; and
// the payload of qw-stream-feeder's synthetic stream, when asked or when the
// stream is recognised as one. The state
// is fixed in size, so that no stream, however hostile, makes it grow, and
// checking a packet allocates nothing.
#ifndef QW_TOOLS_STREAM_CHECK_H
#define QW_TOOLS_STREAM_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qwtools {

// The figures of one SSRC, or of all together.
struct SequenceCounts {
    uint64_t ullPackets = 0;     // RTP packets
    uint64_t ullLost = 0;        // sequence numbers skipped and never filled in
    uint64_t ullDuplicated = 0;  // a sequence number seen again
    uint64_t ullReordered = 0;   // arrived after a later sequence number
    uint64_t ullRestarts = 0;    // jumps too large for loss: a new sequence
};

// The sequence numbers of one SSRC, followed as RFC 3550 appendix A.1 does:
// a jump ahead of fewer than 3000 counts the numbers skipped as lost until
// they arrive late; up to 1000 behind is a late (or duplicate) packet; any
// other jump starts a new sequence (a sender that restarted) once the next
// number confirms it, and is a stray packet when it does not.
class SequenceTracker {
public:
    void add(uint16_t usSeq);
    // The counts so far; ullLost includes the gaps still open.
    SequenceCounts counts() const;

private:
    static constexpr uint32_t kWindow = 4096;  // sequence numbers remembered
    bool seen(uint64_t ullExt) const { return (m_aullSeen[(ullExt % kWindow) / 64] >> (ullExt % 64)) & 1U; }
    void mark(uint64_t ullExt) { m_aullSeen[(ullExt % kWindow) / 64] |= 1ULL << (ullExt % 64); }
    void clear(uint64_t ullExt) { m_aullSeen[(ullExt % kWindow) / 64] &= ~(1ULL << (ullExt % 64)); }
    void start(uint16_t usSeq);
    uint64_t openLoss() const;

    bool m_bStarted = false;
    uint64_t m_ullHighest = 0;  // extended sequence numbers of the current sequence
    uint64_t m_ullLowest = 0;
    uint64_t m_ullUnique = 0;   // distinct numbers received in the current sequence
    bool m_bProbation = false;  // a jump too far came: a restart if the next is m_usConfirm
    uint16_t m_usConfirm = 0;
    SequenceCounts m_stCounts;  // ullLost: of sequences already ended
    uint64_t m_aullSeen[kWindow / 64] = {0};
};

class StreamCheck {
public:
    // With bCheckPayload every packet's payload is checked; without, only
    // when the first packet carries the synthetic payload (the feeder's
    // stream).
    explicit StreamCheck(bool bCheckPayload) : m_bCheckPayload(bCheckPayload) {}

    // One packet handed over by the plug-in.
    void add(const uint8_t* pcData, size_t ulLen);

    SequenceCounts total() const;
    // SSRCs followed; further ones are counted in untrackedPackets().
    size_t ssrcCount() const { return m_ulUsed; }
    uint32_t ssrc(size_t i) const { return m_astSsrcs[i].ulSsrc; }
    SequenceCounts ssrcCounts(size_t i) const { return m_astSsrcs[i].objTracker.counts(); }
    uint64_t untrackedPackets() const { return m_ullUntracked; }
    bool checksPayload() const { return m_bCheckPayload; }
    uint64_t payloadErrors() const { return m_ullPayloadErrors; }
    // What is wrong with the first packet whose payload failed the check.
    const std::string& firstPayloadError() const { return m_strFirstPayloadError; }
    // Whether the stream is a program stream rather than RTP (by its first
    // packet): then no sequence numbers are followed.
    bool programStream() const { return m_bProgramStream; }

    static constexpr size_t kMaxSsrcs = 16;

private:
    struct Ssrc {
        uint32_t ulSsrc = 0;
        SequenceTracker objTracker;
    };

    bool m_bCheckPayload;
    bool m_bFirst = true;
    bool m_bProgramStream = false;
    Ssrc m_astSsrcs[kMaxSsrcs];
    size_t m_ulUsed = 0;
    uint64_t m_ullUntracked = 0;
    uint64_t m_ullPayloadErrors = 0;
    uint64_t m_ullChecked = 0;
    std::string m_strFirstPayloadError;
};

}  // namespace qwtools

#endif
