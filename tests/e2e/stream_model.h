// A stream as a peer sends it, in one of the three framings: intact frames
// and bursts of garbage that no framing can read, and what a host must get
// from it. Used by the resynchronisation properties of the parser and of the
// whole read path, and by the fuzz targets as their oracle.
//
// What the host must get:
// - '$' frames (channel 0) and RFC 4571 packets (one SSRC): every frame
//   sent, in order, each intact, and nothing else. After a burst the
//   recovery in force looks for exactly these frames.
// - A program stream: every byte from its first start code on, in order.
//
// The builder keeps the stream inside what resynchronisation can recover,
// and says why at each rule:
// - The garbage holds no 0x24, no 0x80 and no 0x00, so no framing, no scan
//   candidate and no program stream start code can be read in it.
// - A framed stream begins with a frame (before anything is recognised a
//   burst is no burst: it is the stream's first bytes), and a length-prefixed
//   burst is at least 3 bytes long (1 or 2 stray bytes in front of a length
//   that holds 0x80 read as a frame start).
// - The first burst is re-detected (nothing is discarded then), so it is at
//   most kFirstBurstMax bytes, and in a length-prefixed stream the three
//   packets after it, which re-detection counts to lock their SSRC, are at
//   most kVotingPacketMax bytes: all must fit in the parse buffer together.
// - finish() ends a framed stream with frames enough for any scan to decide.
#ifndef QW_E2E_STREAM_MODEL_H
#define QW_E2E_STREAM_MODEL_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"

namespace qwtest {

enum class ModelFraming { Dollar, Prefixed, Program };

inline const char* modelFramingName(ModelFraming e) {
    return e == ModelFraming::Dollar ? "Dollar" : e == ModelFraming::Prefixed ? "Rfc4571" : "Ps";
}

class ModelStream {
public:
    static constexpr size_t kMaxDollarPayload = 65523;
    static constexpr size_t kMinPacket = 12;
    static constexpr size_t kMaxPacket = 65525;
    static constexpr size_t kFirstBurstMax = 4000;
    static constexpr size_t kVotingPacketMax = 2000;
    static constexpr size_t kBurstMax = 20000;
    static constexpr uint32_t kSsrc = 0x5EED1234;

    ModelStream(ModelFraming e, uint32_t ulSeed) : m_eFraming(e), m_gen(ulSeed) {
        if (e != ModelFraming::Program) frame(40);
    }

    ModelFraming framing() const { return m_eFraming; }

    // One garbage byte from any value: never 0x00, 0x24 or 0x80.
    static uint8_t garbageByte(uint32_t ulValue) {
        uint8_t c = (uint8_t)(1 + ulValue % 253);  // 1..253
        if (c >= 0x24) ++c;
        if (c >= 0x80) ++c;
        return c;  // 1..255 without 0x24 and 0x80
    }

    // '$': payload length (0-65523); RFC 4571: packet length (12-65525);
    // program stream: bytes of stream data, the first call's beginning with
    // a start code. Lengths out of range are brought into it.
    void frame(size_t nLen) {
        if (m_eFraming == ModelFraming::Program) {
            programData(nLen);
            return;
        }
        if (m_eFraming == ModelFraming::Dollar) {
            nLen = std::min(nLen, kMaxDollarPayload);
            Bytes payload(nLen);
            fillRandom(payload.data(), payload.size());
            add(dollarFrame(payload, 0), payload);
            return;
        }
        nLen = std::max(kMinPacket, std::min(nLen, kMaxPacket));
        if (m_iVotingLeft > 0) {
            nLen = std::min(nLen, kVotingPacketMax);
            --m_iVotingLeft;
        }
        Bytes packet = rtpPacket(m_usSeq, m_ulTs, kSsrc, nLen);
        fillRandom(packet.data() + 12, packet.size() - 12);
        ++m_usSeq;
        m_ulTs += 3000;
        add(prefixedFrame(packet), packet);
    }

    // A burst of garbage of (about) nLen bytes, kept within the rules above.
    void burst(size_t nLen) {
        bool bFirst = m_vecBursts.empty();
        if (m_eFraming == ModelFraming::Program) {
            if (m_bProgramStarted) return;  // inside a program stream every byte is data
        } else if (bFirst) {
            nLen = std::min(nLen, kFirstBurstMax);
            if (m_eFraming == ModelFraming::Prefixed) m_iVotingLeft = 3;
        }
        nLen = std::min(std::max(nLen, m_eFraming == ModelFraming::Prefixed ? (size_t)3 : (size_t)1),
                        bFirst ? kFirstBurstMax : kBurstMax);
        size_t nAt = m_vecWire.size();
        for (size_t i = 0; i < nLen; ++i) m_vecWire.push_back(garbageByte(m_gen()));
        m_vecBursts.emplace_back(nAt, m_vecWire.size());
    }

    // Stray bytes outside the rules above (the caller vouches that they
    // cannot be read as a frame where they stand), counted as a burst.
    void raw(const Bytes& vecBytes) {
        size_t nAt = m_vecWire.size();
        m_vecWire.insert(m_vecWire.end(), vecBytes.begin(), vecBytes.end());
        m_vecBursts.emplace_back(nAt, m_vecWire.size());
    }

    size_t size() const { return m_vecWire.size(); }

    // Frames after the last burst enough for any scan to decide.
    void finish() {
        if (m_eFraming == ModelFraming::Program) {
            if (!m_bProgramStarted) programData(64);
            return;
        }
        for (int i = 0; i < 3; ++i) frame(40);
    }

    const Bytes& wire() const { return m_vecWire; }
    const std::vector<Bytes>& frames() const { return m_vecFrames; }
    // Each burst as [begin, end) offsets into wire().
    const std::vector<std::pair<size_t, size_t>>& bursts() const { return m_vecBursts; }
    // Program stream: the bytes a host must get, from the first start code.
    Bytes passThrough() const {
        return Bytes(m_vecWire.begin() + (long)m_nProgramStart, m_vecWire.end());
    }

    // "" when the packets are what a host must get; otherwise what is wrong.
    // bComplete: the whole stream has been read (a program stream may keep
    // fewer than 5 bytes waiting for more).
    std::string check(const std::vector<Bytes>& vecGot, bool bComplete) const {
        if (m_eFraming == ModelFraming::Program) {
            Bytes all;
            for (const Bytes& b : vecGot) all.insert(all.end(), b.begin(), b.end());
            Bytes expected = passThrough();
            if (all.size() > expected.size() || !std::equal(all.begin(), all.end(), expected.begin())) {
                size_t i = 0;
                while (i < all.size() && i < expected.size() && all[i] == expected[i]) ++i;
                return "pass-through differs from the stream at byte " + std::to_string(i) + " of " +
                       std::to_string(expected.size());
            }
            if (bComplete && expected.size() - all.size() > 4) {
                return "pass-through short by " + std::to_string(expected.size() - all.size()) +
                       " bytes";
            }
            return "";
        }
        for (size_t i = 0; i < vecGot.size(); ++i) {
            if (i >= m_vecFrames.size() || vecGot[i] != m_vecFrames[i]) {
                bool bSent = std::find(m_vecFrames.begin(), m_vecFrames.end(), vecGot[i]) !=
                             m_vecFrames.end();
                return std::string(bSent ? "frame lost before" : "made-up packet at") +
                       " delivery " + std::to_string(i) + " (" + std::to_string(vecGot[i].size()) +
                       " bytes; frame " + std::to_string(i) + " of " +
                       std::to_string(m_vecFrames.size()) + " sent " +
                       (i < m_vecFrames.size() ? std::to_string(m_vecFrames[i].size()) + " bytes at " +
                                                     std::to_string(m_vecStarts[i])
                                               : std::string("none")) +
                       ")";
            }
        }
        if (bComplete && vecGot.size() != m_vecFrames.size()) {
            return "frame " + std::to_string(vecGot.size()) + " of " +
                   std::to_string(m_vecFrames.size()) + " lost (sent at offset " +
                   std::to_string(m_vecStarts[vecGot.size()]) + ")";
        }
        return "";
    }

    // Bytes the host must have been given by the end of the stream.
    size_t expectedCount() const {
        return m_eFraming == ModelFraming::Program ? m_vecWire.size() - m_nProgramStart
                                                   : m_vecFrames.size();
    }

private:
    void add(const Bytes& vecFrame, const Bytes& vecPayload) {
        m_vecStarts.push_back(m_vecWire.size());
        m_vecWire.insert(m_vecWire.end(), vecFrame.begin(), vecFrame.end());
        m_vecFrames.push_back(vecPayload);
    }

    void programData(size_t nLen) {
        if (!m_bProgramStarted) {
            m_bProgramStarted = true;
            m_nProgramStart = m_vecWire.size();
            // A pack header, or (as a muxer's stream header does) a system header.
            // Joined mid-pack (garbage before), the first whole pack.
            Bytes head = m_vecBursts.empty() && (m_gen() & 1) != 0 ? systemHeaderStart() : packStart();
            m_vecWire.insert(m_vecWire.end(), head.begin(), head.end());
        }
        size_t nAt = m_vecWire.size();
        m_vecWire.resize(nAt + nLen);
        fillRandom(m_vecWire.data() + nAt, nLen);
    }

    void fillRandom(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i += 4) {
            uint32_t v = (uint32_t)m_gen();
            for (size_t k = 0; k < 4 && i + k < n; ++k) p[i + k] = (uint8_t)(v >> (8 * k));
        }
    }

    ModelFraming m_eFraming;
    std::mt19937 m_gen;
    Bytes m_vecWire;
    std::vector<Bytes> m_vecFrames;
    std::vector<size_t> m_vecStarts;
    std::vector<std::pair<size_t, size_t>> m_vecBursts;
    uint16_t m_usSeq = 1;
    uint32_t m_ulTs = 90000;
    int m_iVotingLeft = 0;
    bool m_bProgramStarted = false;
    size_t m_nProgramStart = 0;
};

// A random stream of the framing: frames of lengths drawn around the given
// lengths, bursts between them, then finish().
inline ModelStream randomModelStream(ModelFraming e, uint32_t ulSeed, int iItems,
                                     size_t nMaxFrame = 3000, size_t nMaxBurst = 300) {
    ModelStream s(e, ulSeed);
    std::mt19937 gen(ulSeed ^ 0x9E3779B9u);
    if (e == ModelFraming::Program && gen() % 2 == 0) s.burst(1 + gen() % nMaxBurst);  // joined mid-pack
    for (int i = 0; i < iItems; ++i) {
        if (gen() % 4 == 0) {
            s.burst(1 + gen() % nMaxBurst);
        } else {
            s.frame(gen() % (nMaxFrame + 1));
        }
    }
    s.finish();
    return s;
}

}  // namespace qwtest

#endif
