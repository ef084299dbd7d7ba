// A stream as a peer sends it, in one of the three framings: intact frames
// carrying real media payloads (media_payloads.h), bursts of garbage, and
// what a host must get from it. Used by the resynchronisation properties of
// the parser and of the whole read path, and by the fuzz targets as their
// oracle.
//
// What the host must get:
// - '$' frames (channel 0) and RFC 4571 packets (one SSRC): every frame
//   sent, in order, each intact, and nothing else. After a burst the
//   recovery in force looks for exactly these frames. RTCP on odd channels
//   is skipped, never delivered.
// - A program stream: every byte from its first pack (or stream header) on,
//   in order.
//
// How a stream may begin (ModelStart): with a frame; with stray bytes of any
// value (up to kFirstBurstMax); inside a frame (its first bytes missed; a
// program stream joined inside its PES packets, however far from a pack);
// or with bytes no framing can place that fill the parse buffer (at most
// kFirstBurstMax more than it holds).
//
// What the oracle excuses, and only this (ModelExcused counts it):
// - Stray bytes of any value, and the rest of a frame a stream was joined
//   inside, can hold a frame header that announces a frame, as a real one
//   would. A packet that is exactly what such a header announces ('$' with
//   an even channel, or a 16-bit length with 80 behind it), read from a
//   header beginning in those leading bytes, is excused; so are the sent
//   frames whose bytes it swallowed, and a program stream's pass-through
//   may then begin at the first pack behind it. Where such a packet ends
//   inside a sent frame, the rest of that frame counts as leading bytes.
//   Where such a header announces a frame that ends beyond the stream, the
//   source waits for it: the frames from the header on are excused.
// - A parse buffer filled before anything was recognised is given up: the
//   sent frames that began inside the full buffer are excused as lost, and
//   the rest of the frame it cut counts as leading bytes from the first byte
//   behind the full buffer on; in the last 13 bytes of the full buffer,
//   which the give-up may keep, only a header whose frame is followed by
//   another header of its framing (confirmed) is excused.
// - Sender changes (newSender, tornEnd, ModelSession). A torn packet (its
//   header announces bytes that never come) is lost. On the same
//   connection its header may be read with the new sender's bytes as its
//   rest: one packet exactly that long is excused, and so are the new
//   sender's frames it overlaps. Every other frame of the new sender must
//   be delivered, from its first whole frame on (the first that begins at
//   or behind the end of what the torn header announced), and nothing more
//   made up: no header in the rest of the frame the torn packet ends in is
//   excused. At a reconnect the torn bytes go with the old connection; the
//   next connection may begin inside a frame, whose rest is lost and
//   excuses nothing else (unlike the first connection's leading bytes). A
//   new SSRC, a new sequence and another framing after a reconnect excuse
//   nothing at all.
// Nothing else: a made-up packet anywhere later, a frame lost behind a
// burst, bytes of a program stream lost or changed fail the check.
//
// The builder keeps later garbage inside what resynchronisation can
// recover, and says why at each rule:
// - A burst holds no 0x24, no 0x80 and no 0x00, so no framing, no scan
//   candidate and no program stream start code can be read in it.
// - A length-prefixed burst is at least 3 bytes long (1 or 2 stray bytes in
//   front of a length that holds 0x80 read as a frame start).
// - The first burst or the stray bytes are re-detected (nothing is
//   discarded then), so they are at most kFirstBurstMax bytes, and in a
//   length-prefixed stream the three packets after them, which
//   re-detection counts to lock their SSRC, are at most kVotingPacketMax
//   bytes: all must fit in the parse buffer together. Behind leading bytes
//   the first three '$' frames, whose starts confirm one another, are as
//   short.
// - finish() ends a framed stream with frames enough for any scan to decide.
#ifndef QW_TEST_STREAM_MODEL_H
#define QW_TEST_STREAM_MODEL_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"
#include "media_payloads.h"

namespace qwtest {

enum class ModelFraming { Dollar, Prefixed, Program };

inline const char* modelFramingName(ModelFraming e) {
    return e == ModelFraming::Dollar ? "Dollar" : e == ModelFraming::Prefixed ? "Rfc4571" : "Ps";
}

// How a stream begins (the rules of the model say what each allows).
struct ModelStart {
    enum Kind { Frame, Strays, InsideFrame, FullBuffer };
    Kind eKind = Frame;
    // Strays: stray bytes of any value; InsideFrame: bytes of the first frame
    // missed (a program stream: bytes of PES packets before the first pack);
    // FullBuffer: bytes no framing can place.
    size_t nLen = 0;
};

inline const char* modelStartName(ModelStart::Kind e) {
    return e == ModelStart::Frame        ? "AtFrame"
           : e == ModelStart::Strays     ? "Strays"
           : e == ModelStart::InsideFrame ? "InsideFrame"
                                         : "FullBuffer";
}

// What a check excused (the rules at the top of this file).
struct ModelExcused {
    size_t nPackets = 0;  // packets read from a header in the leading bytes
    size_t nLost = 0;     // frames (program stream: packs) those or a full buffer swallowed
    ModelExcused& operator+=(const ModelExcused& o) {
        nPackets += o.nPackets;
        nLost += o.nLost;
        return *this;
    }
};

class ModelStream {
public:
    static constexpr size_t kMaxDollarPayload = 65523;
    static constexpr size_t kMinPacket = 12;
    static constexpr size_t kMaxPacket = 65525;
    static constexpr size_t kFirstBurstMax = 4000;
    static constexpr size_t kVotingPacketMax = 2000;
    static constexpr size_t kBurstMax = 20000;
    static constexpr size_t kParseBuffer = 65528;
    static constexpr uint32_t kSsrc = 0x5EED1234;

    // ePayload: what the frames carry (media_payloads.h); a program stream
    // is always one. ulSsrc: the RTP packets' SSRC.
    ModelStream(ModelFraming e, uint32_t ulSeed, PayloadKind ePayload = PayloadKind::Mixed,
                ModelStart stStart = ModelStart(), uint32_t ulSsrc = kSsrc, uint16_t usSeq = 1)
        : m_eFraming(e),
          m_gen(ulSeed),
          m_objMedia(ulSeed ^ 0x3C6EF372u),
          m_ePayload(ePayload),
          m_ulSsrc(ulSsrc),
          m_eStart(stStart.eKind),
          m_usSeq(usSeq) {
        begin(stStart);
        if (e != ModelFraming::Program) firstFrame();
    }

    ModelFraming framing() const { return m_eFraming; }
    ModelStart::Kind start() const { return m_eStart; }
    PayloadKind payloads() const { return m_ePayload; }
    // The payloads of the frames added from now on.
    void setPayloads(PayloadKind e) { m_ePayload = e; }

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
            if (m_iVotingLeft > 0) {
                nLen = std::min(nLen, kVotingPacketMax);
                --m_iVotingLeft;
            }
            Bytes payload = m_objMedia.make(m_ePayload, nLen);
            add(dollarFrame(payload, 0), payload);
            return;
        }
        Bytes packet = nextPacket(nLen);
        add(prefixedFrame(packet), packet);
    }

    // A burst of garbage of (about) nLen bytes, kept within the rules above.
    void burst(size_t nLen) {
        cleanFrames();
        bool bFirst = m_vecBursts.empty() && m_nLeadEnd == 0;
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
        m_bAfterBurst = true;
    }

    // '$' streams: an RTCP compound (sender report, receiver report, source
    // description) on an odd channel, which is skipped and never delivered.
    // Other framings: nothing.
    void rtcp() {
        if (m_eFraming != ModelFraming::Dollar) return;
        // Behind a frame: an RTCP frame cut by a receive right behind a burst
        // is read as a frame start (see RtcpCutBehindABurstIsNoFrameStart).
        if (m_bAfterBurst) frame(100);
        Bytes vecRtcp{0x81, 200, 0x00, 0x0C};  // SR with one report block: 13 words
        for (int i = 0; i < 52 - 4; ++i) vecRtcp.push_back((uint8_t)m_gen());
        Bytes vecRr{0x81, 201, 0x00, 0x07};
        for (int i = 0; i < 32 - 4; ++i) vecRr.push_back((uint8_t)m_gen());
        Bytes vecSdes{0x81, 202, 0x00, 0x03, 0x12, 0x34, 0x56, 0x78, 0x01, 0x04, 'c', 'a', 'm', '1', 0x00, 0x00};
        Bytes vecPayload = concat({vecRtcp, vecRr, vecSdes});
        // A '$' 00 pair inside would be a scan candidate behind an earlier burst.
        for (size_t i = 0; i + 1 < vecPayload.size(); ++i) {
            if (vecPayload[i] == 0x24 && vecPayload[i + 1] == 0x00) vecPayload[i] = 0x25;
        }
        Bytes vecFrame = dollarFrame(vecPayload, (uint8_t)(1 + 2 * (m_gen() % 4)));
        m_vecWire.insert(m_vecWire.end(), vecFrame.begin(), vecFrame.end());
    }

    // '$' streams: a frame on an odd channel that is no RTCP (its first byte
    // says version 2, its type is outside 192-223): a framing error, counted
    // as a burst. Other framings: a burst of that length.
    void oddFrame(size_t nLen) {
        if (m_eFraming != ModelFraming::Dollar) {
            burst(nLen);
            return;
        }
        cleanFrames();
        nLen = std::max((size_t)4, std::min(nLen, kBurstMax));
        if ((nLen >> 8) == 0x24) nLen = 0x2301;  // its length read as '$' 00 would be a candidate
        Bytes vecPayload(nLen);
        for (uint8_t& c : vecPayload) c = garbageByte(m_gen());
        vecPayload[0] = (uint8_t)(0x80 | (m_gen() & 0x3F));
        vecPayload[1] = (uint8_t)(m_gen() % 2 == 0 ? 96 + m_gen() % 32 : 224 + m_gen() % 32);
        raw(dollarFrame(vecPayload, (uint8_t)(1 + 2 * (m_gen() % 4))));
    }

    // Stray bytes outside the rules above (the caller vouches that they
    // cannot be read as a frame where they stand), counted as a burst.
    void raw(const Bytes& vecBytes) {
        size_t nAt = m_vecWire.size();
        m_vecWire.insert(m_vecWire.end(), vecBytes.begin(), vecBytes.end());
        m_vecBursts.emplace_back(nAt, m_vecWire.size());
        m_bAfterBurst = true;
    }

    size_t size() const { return m_vecWire.size(); }

    // The sender restarts on this connection (a camera restarting behind a
    // proxy that keeps the connection): closing frames of the old sender,
    // then, with nTorn > 0, its last packet cut after nTorn bytes of its
    // frame, then the new sender's frames with SSRC ulSsrc and sequence
    // numbers from usSeq. A program stream has no sender to change: nothing
    // happens. What the check excuses: see "Sender changes" at the top.
    void newSender(uint32_t ulSsrc, uint16_t usSeq, size_t nTorn = 0) {
        if (m_eFraming == ModelFraming::Program) return;
        closingFrames();
        if (nTorn > 0) tear(nTorn);
        m_ulSsrc = ulSsrc;
        m_usSeq = usSeq;
        m_ulTs = (uint32_t)m_gen();
        if (nTorn > 0) {
            // What follows a torn packet is read as its rest: the new sender
            // is found again as a stream is behind stray bytes.
            m_iVotingLeft = 3;
            m_iCleanLeft = 4;
        }
    }

    // The stream ends in the middle of a packet (the sender died, or the
    // connection is cut): closing frames, then the first nTorn bytes of one
    // more frame (at least one byte, at most all but one). The torn frame is
    // lost; nothing else is excused for it.
    void tornEnd(size_t nTorn) {
        if (m_eFraming == ModelFraming::Program) return;
        finish();
        tear(nTorn);
    }

    // This stream follows a reconnect: the rest of a frame it was joined
    // inside excuses nothing (a stream's first connection: see the rules).
    void followsReconnect() { m_bLaterConnection = true; }

    // Frames after the last burst enough for any scan to decide. Behind
    // leading bytes, the stream goes on for a buffer's length past them: a
    // frame start read in them is confirmed or refuted only by the bytes
    // where its frame would end, as far as 65,527 bytes on.
    void finish() {
        if (m_eFraming == ModelFraming::Program) {
            if (!m_bProgramStarted) programData(64);
            if (lastLeadEnd() != 0 && m_vecWire.size() < lastLeadEnd() + kParseBuffer) {
                programData(lastLeadEnd() + kParseBuffer - m_vecWire.size());
            }
            return;
        }
        closingFrames();
        if (lastLeadEnd() != 0) {
            while (m_vecWire.size() < lastLeadEnd() + kParseBuffer) frame(1400);
            for (int i = 0; i < 8; ++i) frame(1400);  // a scan's decision after a frame read there
        }
    }

    const Bytes& wire() const { return m_vecWire; }
    const std::vector<Bytes>& frames() const { return m_vecFrames; }
    // Wire offset of each frame's header.
    const std::vector<size_t>& frameStarts() const { return m_vecStarts; }
    // Each burst as [begin, end) offsets into wire().
    const std::vector<std::pair<size_t, size_t>>& bursts() const { return m_vecBursts; }
    // End of the leading bytes (stray bytes, the rest of a frame joined
    // inside, or the bytes that fill the buffer): 0 when the stream begins
    // with a frame.
    size_t leadEnd() const { return m_nLeadEnd; }
    // Program stream: the bytes a host must get, from the first start code.
    Bytes passThrough() const {
        return Bytes(m_vecWire.begin() + (long)m_nProgramStart, m_vecWire.end());
    }

    // "" when the packets are what a host must get; otherwise what is wrong.
    // bComplete: the whole stream has been read (a program stream may keep
    // fewer than 5 bytes waiting for more). What was excused is added to
    // *pExcused.
    std::string check(const std::vector<Bytes>& vecGot, bool bComplete,
                      ModelExcused* pExcused = nullptr) const {
        ModelExcused stExcused;
        std::string strWrong = m_eFraming == ModelFraming::Program
                                   ? checkProgram(vecGot, bComplete, &stExcused)
                                   : checkFrames(vecGot, bComplete, &stExcused);
        if (pExcused != nullptr) *pExcused += stExcused;
        return strWrong;
    }

    // Bytes the host must have been given by the end of the stream.
    size_t expectedCount() const {
        return m_eFraming == ModelFraming::Program ? m_vecWire.size() - m_nProgramStart
                                                   : m_vecFrames.size();
    }

private:
    // The first frame: short, of any length, or one whose header both
    // framings can read ('$' 00 with 0x80 behind: an RFC 4571 length of
    // 0x24xx, even, or a '$' length of 0x80xx). Such a start is read in the
    // framing whose next frame start confirms it, so a frame comes next, and
    // a '$' frame's payload does not hold the 0x80 that would confirm the
    // RFC 4571 reading (the wire would read both ways).
    void firstFrame() {
        uint32_t ulKind = m_gen() % 3;
        if (ulKind == 0) {
            frame(40);
        } else if (ulKind == 1) {
            frame(12 + m_gen() % 3000);
        } else if (m_eFraming == ModelFraming::Prefixed) {
            frame(0x2400 + 2 * (m_gen() % 128));
            m_iCleanLeft = std::max(m_iCleanLeft, 1);
        } else {
            // Read as RFC 4571 its length is 0x2400, its next start 0x2402
            // bytes on; 0x80 two bytes behind that would confirm it.
            frame(0x8000 + m_gen() % 256);  // shorter behind leading bytes
            if (m_vecFrames.back().size() > 0x2400 && m_vecFrames.back()[0x2400] == 0x80) {
                m_vecFrames.back()[0x2400] = 0x81;
                m_vecWire[m_vecStarts.back() + 4 + 0x2400] = 0x81;
            }
        }
    }

    void begin(const ModelStart& st) {
        switch (st.eKind) {
            case ModelStart::Frame: return;
            case ModelStart::Strays:
                for (size_t i = 0; i < std::min(st.nLen, kFirstBurstMax); ++i) {
                    m_vecWire.push_back((uint8_t)m_gen());
                }
                break;
            case ModelStart::InsideFrame:
                if (m_eFraming == ModelFraming::Program) {
                    // Joined inside a PES packet, packs farther away than the lead.
                    size_t nSkip = m_gen() % 1000;
                    Bytes vecLead(nSkip + st.nLen);
                    m_objMedia.pesStream(vecLead.data(), vecLead.size());
                    m_vecWire.insert(m_vecWire.end(), vecLead.begin() + (long)nSkip, vecLead.end());
                } else {
                    size_t nMissed = std::max((size_t)1, std::min(st.nLen, kFirstBurstMax / 2));
                    size_t nLen = nMissed + 1 + m_gen() % (kFirstBurstMax / 2);
                    Bytes vecFrame;
                    if (m_eFraming == ModelFraming::Dollar) {
                        vecFrame = dollarFrame(m_objMedia.make(m_ePayload, nLen - 4), 0);
                    } else {
                        vecFrame = prefixedFrame(nextPacket(nLen - 2));
                    }
                    nMissed = std::min(nMissed, vecFrame.size() - 1);
                    m_vecWire.insert(m_vecWire.end(), vecFrame.begin() + (long)nMissed, vecFrame.end());
                }
                break;
            case ModelStart::FullBuffer:
                // At most a first burst beyond the buffer: after the give-up
                // the rest is re-detected before the buffer fills again.
                for (size_t i = 0; i < std::min(st.nLen, kParseBuffer + kFirstBurstMax); ++i) m_vecWire.push_back(garbageByte(m_gen()));
                m_bFullBuffer = true;
                break;
        }
        m_nLeadEnd = m_vecWire.size();
        m_iVotingLeft = 3;
        m_iCleanLeft = 4;
    }

    bool isTornStart(size_t h) const {
        for (const auto& t : m_vecTorn) {
            if (t.first == h) return true;
        }
        return false;
    }

    size_t lastLeadEnd() const {
        return m_vecTorn.empty() ? m_nLeadEnd : m_vecTorn.back().second;
    }

    // Frames enough for any scan to decide on what came before.
    void closingFrames() {
        for (int i = 0; i < 3; ++i) frame(40);
    }

    // The last frame's bytes cut after nTorn (its header announces the
    // rest, which never comes): not a frame the host can get.
    void tear(size_t nTorn) {
        frame(40 + m_gen() % 1400);
        size_t nStart = m_vecStarts.back();
        nTorn = std::max((size_t)1, std::min(nTorn, m_vecWire.size() - nStart - 1));
        m_vecWire.resize(nStart + nTorn);
        m_vecStarts.pop_back();
        m_vecFrames.pop_back();
        m_vecTorn.emplace_back(nStart, m_vecWire.size());
    }

    Bytes nextPacket(size_t nLen) {
        nLen = std::max(kMinPacket, std::min(nLen, kMaxPacket));
        if (m_iVotingLeft > 0) {
            nLen = std::min(nLen, kVotingPacketMax);
            --m_iVotingLeft;
        }
        Bytes packet = rtpPacket(m_usSeq, m_ulTs, m_ulSsrc, nLen);
        m_objMedia.fill(m_ePayload, packet.data() + 12, packet.size() - 12);
        ++m_usSeq;
        m_ulTs += 3000;
        return packet;
    }

    // Behind leading bytes nothing is recognised until frame starts confirm
    // one another (each by the next; a '$' start by the two behind it), and
    // re-detection wants three confirmed RTP headers: the first four frames
    // come before any burst.
    void cleanFrames() {
        while (m_eFraming != ModelFraming::Program && m_iCleanLeft > 0) frame(400);
    }

    void add(const Bytes& vecFrame, const Bytes& vecPayload) {
        if (m_iCleanLeft > 0) --m_iCleanLeft;
        m_bAfterBurst = false;
        m_vecStarts.push_back(m_vecWire.size());
        m_vecWire.insert(m_vecWire.end(), vecFrame.begin(), vecFrame.end());
        m_vecFrames.push_back(vecPayload);
    }

    void programData(size_t nLen) {
        if (!m_bProgramStarted) {
            m_bProgramStarted = true;
            m_nProgramStart = m_vecWire.size();
            // A pack, or (as a muxer's stream header does) a system header
            // before it. Joined anywhere else, the first pack.
            if (m_vecWire.empty() && (m_gen() & 1) != 0) {
                static const uint8_t kHeader[] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0x1E, 0xFF,
                                                  0xFE, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8, 0xC0, 0xC0, 0x20};
                m_vecWire.insert(m_vecWire.end(), kHeader, kHeader + sizeof kHeader);
            }
            m_objMedia.startPack();
        }
        size_t nAt = m_vecWire.size();
        m_vecWire.resize(nAt + nLen);
        m_objMedia.programStream(m_vecWire.data() + nAt, nLen);
    }

    // The frame a header at offset h announces, read in either framing:
    // its end on the wire, or 0 when the bytes there are no header or the
    // frame is not the packet.
    size_t fakeFrameEnd(size_t h, const Bytes& vecPacket) const {
        const Bytes& w = m_vecWire;
        if (h + 4 <= w.size() && w[h] == 0x24 && (w[h + 1] & 1) == 0) {
            size_t nLen = (size_t)w[h + 2] << 8 | w[h + 3];
            if (nLen == vecPacket.size() && h + 4 + nLen <= w.size() &&
                std::equal(vecPacket.begin(), vecPacket.end(), w.begin() + (long)h + 4)) {
                return h + 4 + nLen;
            }
        }
        if (h + 3 <= w.size() && w[h + 2] == 0x80) {
            size_t nLen = (size_t)w[h] << 8 | w[h + 1];
            if (nLen == vecPacket.size() && h + 2 + nLen <= w.size() &&
                std::equal(vecPacket.begin(), vecPacket.end(), w.begin() + (long)h + 2)) {
                return h + 2 + nLen;
            }
        }
        return 0;
    }

    // Where a made-up packet's header may begin: the leading bytes, and
    // after a full buffer's give-up the rest of the frame it cut, from the
    // first byte that arrives behind the buffer (the bytes the give-up keeps
    // count as a frame start only once confirmed).
    bool excusableHeader(size_t h, const std::vector<std::pair<size_t, size_t>>& vecTails) const {
        if (h < m_nLeadEnd) return !m_bLaterConnection;
        if (isTornStart(h)) return true;
        for (const auto& t : vecTails) {
            if (h >= t.first && h < t.second) return true;
        }
        if (!m_bFullBuffer || h + 13 < kParseBuffer) return false;
        if (h < kParseBuffer) return confirmedHeader(h);
        auto it = std::upper_bound(m_vecStarts.begin(), m_vecStarts.end(), kParseBuffer - 1);
        if (it == m_vecStarts.begin()) return false;
        size_t k = (size_t)(it - m_vecStarts.begin()) - 1;
        return frameEnd(k) > kParseBuffer && h < frameEnd(k);
    }

    // Where the frame a header at h announces ends (either framing; the
    // farther when both read it), 0 when h holds no header.
    size_t announcedEnd(size_t h) const {
        const Bytes& w = m_vecWire;
        size_t nEnd = 0;
        if (h + 4 <= w.size() && w[h] == 0x24 && (w[h + 1] & 1) == 0) {
            nEnd = h + 4 + ((size_t)w[h + 2] << 8 | w[h + 3]);
        }
        if (h + 3 <= w.size() && w[h + 2] == 0x80) {
            nEnd = std::max(nEnd, h + 2 + ((size_t)w[h] << 8 | w[h + 1]));
        }
        return nEnd;
    }

    // The header at h announces a frame behind which the same framing's
    // header follows.
    bool confirmedHeader(size_t h) const {
        const Bytes& w = m_vecWire;
        if (h + 4 <= w.size() && w[h] == 0x24 && (w[h + 1] & 1) == 0) {
            size_t e = h + 4 + ((size_t)w[h + 2] << 8 | w[h + 3]);
            return e + 2 <= w.size() && w[e] == 0x24 && (w[e + 1] & 1) == 0;
        }
        if (h + 3 <= w.size() && w[h + 2] == 0x80) {
            size_t e = h + 2 + ((size_t)w[h] << 8 | w[h + 1]);
            return e + 3 <= w.size() && w[e + 2] == 0x80;
        }
        return false;
    }

    // An excused made-up packet: read from an excusable header at or after
    // nFrom. Its extent is added to the list.
    // The extent is added to the list, and the rest of the sent frame it
    // ends inside to the tails: those bytes are no frame either.
    bool excusedPacket(const Bytes& vecPacket, size_t nFrom,
                       std::vector<std::pair<size_t, size_t>>* pvecExtents,
                       std::vector<std::pair<size_t, size_t>>* pvecTails) const {
        size_t nTo = std::max(lastLeadEnd(), m_bFullBuffer ? kParseBuffer + kMaxPacket + 2 : 0);
        for (const auto& t : *pvecTails) nTo = std::max(nTo, t.second);
        for (size_t h = nFrom; h < std::min(nTo, m_vecWire.size()); ++h) {
            if (!excusableHeader(h, *pvecTails)) continue;
            size_t nEnd = fakeFrameEnd(h, vecPacket);
            if (nEnd != 0) {
                pvecExtents->emplace_back(h, nEnd);
                auto it = std::upper_bound(m_vecStarts.begin(), m_vecStarts.end(), nEnd);
                if (it != m_vecStarts.begin()) {
                    size_t k = (size_t)(it - m_vecStarts.begin()) - 1;
                    // Behind a torn packet the new sender's frames must be found
                    // again from the first whole one: its rest is no lead.
                    if (m_vecStarts[k] < nEnd && frameEnd(k) > nEnd && !isTornStart(h)) {
                        pvecTails->emplace_back(nEnd, frameEnd(k));
                    }
                }
                return true;
            }
        }
        return false;
    }

    // A sent frame (or pack at nStart) that a full buffer or an excused
    // packet swallowed.
    bool lostExcused(size_t nStart, size_t nEnd,
                     const std::vector<std::pair<size_t, size_t>>& vecExtents) const {
        if (m_bFullBuffer && nStart < kParseBuffer) return true;
        for (const auto& e : vecExtents) {
            if (nStart < e.second && nEnd > e.first) return true;
        }
        return false;
    }

    size_t frameEnd(size_t k) const {
        return m_vecStarts[k] + m_vecFrames[k].size() + (m_eFraming == ModelFraming::Dollar ? 4 : 2);
    }

    std::string frameWhere(size_t i) const {
        return i < m_vecFrames.size() ? std::to_string(m_vecFrames[i].size()) + " bytes at " +
                                            std::to_string(m_vecStarts[i])
                                      : std::string("none");
    }

    std::string checkFrames(const std::vector<Bytes>& vecGot, bool bComplete,
                            ModelExcused* pEx) const {
        std::vector<std::pair<size_t, size_t>> vecExtents, vecTails;
        size_t j = 0, nCursor = 0;
        for (size_t i = 0; i < vecGot.size(); ++i) {
            const Bytes& g = vecGot[i];
            size_t k = j;
            while (k < m_vecFrames.size() && m_vecFrames[k] != g &&
                   lostExcused(m_vecStarts[k], frameEnd(k), vecExtents)) {
                ++k;
            }
            if (k < m_vecFrames.size() && m_vecFrames[k] == g) {
                pEx->nLost += k - j;
                nCursor = frameEnd(k);
                j = k + 1;
                continue;
            }
            if (excusedPacket(g, nCursor, &vecExtents, &vecTails)) {
                ++pEx->nPackets;
                nCursor = vecExtents.back().second;
                continue;
            }
            bool bSent = std::find(m_vecFrames.begin(), m_vecFrames.end(), g) != m_vecFrames.end();
            auto itWire = std::search(m_vecWire.begin(), m_vecWire.end(), g.begin(), g.end());
            std::string strFrom = bSent || g.empty() || itWire == m_vecWire.end()
                                      ? std::string()
                                      : ", its bytes from " + std::to_string(itWire - m_vecWire.begin());
            return std::string(bSent ? "frame lost before" : "made-up packet at") + " delivery " +
                   std::to_string(i) + " (" + std::to_string(g.size()) + " bytes" + strFrom +
                   "; frame " + std::to_string(j) + " of " + std::to_string(m_vecFrames.size()) +
                   " sent " + frameWhere(j) + ")";
        }
        if (bComplete) {
            // A header read where headers are excused may announce a frame
            // that ends beyond the stream: the source waits for it, holding
            // whatever lies behind.
            for (size_t h = nCursor; h < m_vecWire.size(); ++h) {
                if (excusableHeader(h, vecTails) && announcedEnd(h) > m_vecWire.size()) {
                    vecExtents.emplace_back(h, m_vecWire.size());
                    break;
                }
                if (h >= lastLeadEnd() && (vecTails.empty() || h >= vecTails.back().second) &&
                    !(m_bFullBuffer && h < kParseBuffer + kMaxPacket)) {
                    break;
                }
            }
            for (; j < m_vecFrames.size(); ++j) {
                if (!lostExcused(m_vecStarts[j], frameEnd(j), vecExtents)) {
                    return "frame " + std::to_string(j) + " of " + std::to_string(m_vecFrames.size()) +
                           " lost (sent " + frameWhere(j) + ")";
                }
                ++pEx->nLost;
            }
        }
        return "";
    }

    size_t packAtOrAfter(size_t nFrom) const {
        static const uint8_t kPack[4] = {0x00, 0x00, 0x01, 0xBA};
        nFrom = std::max(nFrom, m_nProgramStart);
        auto it = std::search(m_vecWire.begin() + (long)std::min(nFrom, m_vecWire.size()),
                              m_vecWire.end(), kPack, kPack + 4);
        return (size_t)(it - m_vecWire.begin());
    }

    std::string checkProgram(const std::vector<Bytes>& vecGot, bool bComplete,
                             ModelExcused* pEx) const {
        std::vector<std::pair<size_t, size_t>> vecExtents, vecTails;
        size_t i = 0, nCursor = 0;
        // Excused packets first: frames read from headers in the leading bytes.
        for (; i < vecGot.size() && excusedPacket(vecGot[i], nCursor, &vecExtents, &vecTails); ++i) {
            ++pEx->nPackets;
            nCursor = vecExtents.back().second;
        }
        Bytes all;
        for (; i < vecGot.size(); ++i) all.insert(all.end(), vecGot[i].begin(), vecGot[i].end());
        // Where the pass-through may begin: at the program start, or at a
        // later pack while the packs before it are excused as lost.
        std::vector<size_t> vecStarts{m_nProgramStart};
        while (vecStarts.back() < m_vecWire.size() &&
               lostExcused(vecStarts.back(), vecStarts.back() + 4, vecExtents)) {
            vecStarts.push_back(packAtOrAfter(vecStarts.back() + 1));
        }
        size_t nBest = 0, nBestStart = m_nProgramStart;
        for (size_t k = 0; k < vecStarts.size(); ++k) {
            size_t nStart = vecStarts[k];
            size_t nAvail = m_vecWire.size() - std::min(nStart, m_vecWire.size());
            size_t n = 0;
            while (n < all.size() && n < nAvail && all[n] == m_vecWire[nStart + n]) ++n;
            if (n == all.size() && (!bComplete || nAvail - n <= 4)) {
                pEx->nLost += k;
                return "";
            }
            if (k == 0 || n > nBest) {
                nBest = n;
                nBestStart = nStart;
            }
        }
        size_t nExpected = m_vecWire.size() - nBestStart;
        if (nBest < all.size()) {
            return "pass-through differs from the stream at byte " + std::to_string(nBest) + " of " +
                   std::to_string(nExpected) + " (from offset " + std::to_string(nBestStart) + ")";
        }
        return "pass-through short by " + std::to_string(nExpected - all.size()) + " bytes";
    }

    ModelFraming m_eFraming;
    std::mt19937 m_gen;
    MediaBytes m_objMedia;
    PayloadKind m_ePayload;
    uint32_t m_ulSsrc;
    ModelStart::Kind m_eStart;
    Bytes m_vecWire;
    std::vector<Bytes> m_vecFrames;
    std::vector<size_t> m_vecStarts;
    std::vector<std::pair<size_t, size_t>> m_vecBursts;
    uint16_t m_usSeq;
    uint32_t m_ulTs = 90000;
    int m_iVotingLeft = 0;
    int m_iCleanLeft = 0;
    bool m_bAfterBurst = false;
    bool m_bProgramStarted = false;
    size_t m_nProgramStart = 0;
    size_t m_nLeadEnd = 0;
    // Torn packets, [header, end of what arrived).
    std::vector<std::pair<size_t, size_t>> m_vecTorn;
    bool m_bLaterConnection = false;
    bool m_bFullBuffer = false;
};

// A peer's connections one after another, as a source that reconnects reads
// them: each carries a stream of its own (another sender, SSRC, sequence,
// framing, start; see "Sender changes" at the top). The source empties its
// buffer at a reconnect, so each connection is checked as a stream on its
// own, in order, the packets split between them where each connection's
// check holds with the most packets. A program stream is passed through for
// the life of the source, so sessions are of '$' and RFC 4571 streams.
class ModelSession {
public:
    explicit ModelSession(ModelStream first) { m_vecConns.push_back(std::move(first)); }

    // The stream so far ends (it should be finished or torn) and the next
    // connection carries stNext.
    void reconnect(ModelStream stNext) {
        stNext.followsReconnect();
        m_vecConns.push_back(std::move(stNext));
    }

    ModelStream& current() { return m_vecConns.back(); }
    size_t connections() const { return m_vecConns.size(); }
    const ModelStream& connection(size_t i) const { return m_vecConns[i]; }
    size_t expectedCount() const {
        size_t n = 0;
        for (const ModelStream& s : m_vecConns) n += s.expectedCount();
        return n;
    }

    // The connections' bytes one after another, and where each begins.
    Bytes wire() const {
        Bytes w;
        for (const ModelStream& s : m_vecConns) w.insert(w.end(), s.wire().begin(), s.wire().end());
        return w;
    }
    std::vector<size_t> connectionStarts() const {
        std::vector<size_t> v;
        size_t n = 0;
        for (const ModelStream& s : m_vecConns) {
            v.push_back(n);
            n += s.size();
        }
        return v;
    }

    // As ModelStream::check, over all connections; an earlier connection's
    // stream has been read whole.
    std::string check(const std::vector<Bytes>& vecGot, bool bComplete,
                      ModelExcused* pExcused = nullptr) const {
        size_t a = 0;
        for (size_t i = 0; i + 1 < m_vecConns.size(); ++i) {
            const ModelStream& s = m_vecConns[i];
            // A connection's packets are its frames and a few excused ones.
            size_t b = std::min(vecGot.size(), a + s.frames().size() + kExcusedSlack);
            // Where no split holds, what is wrong with the packets up to the
            // last that is one of this connection's frames.
            size_t nOwn = a;
            for (size_t k = a; k < b; ++k) {
                if (std::find(s.frames().begin(), s.frames().end(), vecGot[k]) != s.frames().end()) nOwn = k + 1;
            }
            std::string strOwn;
            for (;; --b) {
                std::vector<Bytes> vecPart(vecGot.begin() + (long)a, vecGot.begin() + (long)b);
                ModelExcused stEx;
                std::string strWrong = s.check(vecPart, true, &stEx);
                if (strWrong.empty()) {
                    if (pExcused != nullptr) *pExcused += stEx;
                    break;
                }
                if (b == nOwn) strOwn = strWrong;
                if (b == a) return "connection " + std::to_string(i + 1) + ": " + (strOwn.empty() ? strWrong : strOwn);
            }
            a = b;
        }
        std::vector<Bytes> vecRest(vecGot.begin() + (long)a, vecGot.end());
        std::string strWrong = m_vecConns.back().check(vecRest, bComplete, pExcused);
        if (strWrong.empty() || m_vecConns.size() == 1) return strWrong;
        return "connection " + std::to_string(m_vecConns.size()) + ": " + strWrong;
    }

private:
    static constexpr size_t kExcusedSlack = 16;
    std::vector<ModelStream> m_vecConns;
};

// A start of each kind drawn from the seed: a frame; stray bytes of any
// value (up to 4,000, or just a few); inside a frame (a program stream: up to
// 300 KB of PES packets before its first pack).
inline ModelStart randomModelStart(ModelFraming e, uint32_t ulSeed) {
    std::mt19937 gen(ulSeed ^ 0x85EBCA6Bu);
    ModelStart st;
    switch (ulSeed % 4) {
        case 0: break;
        case 1: st = ModelStart{ModelStart::Strays, gen() % (ModelStream::kFirstBurstMax + 1)}; break;
        case 2:
            st = ModelStart{ModelStart::InsideFrame,
                            e == ModelFraming::Program ? (size_t)(gen() % 300000) : 1 + gen() % 2000};
            break;
        default: st = ModelStart{ModelStart::Strays, gen() % 17}; break;
    }
    return st;
}

// Random items of the framing: frames of lengths up to nMaxFrame, bursts up
// to nMaxBurst between them ('$' streams: also RTCP and other frames on odd
// channels).
inline void addRandomItems(ModelStream& s, std::mt19937& gen, int iItems, size_t nMaxFrame,
                           size_t nMaxBurst) {
    ModelFraming e = s.framing();
    for (int i = 0; i < iItems; ++i) {
        uint32_t ulOp = gen() % 16;
        if (ulOp < 3) {
            s.burst(1 + gen() % nMaxBurst);
        } else if (ulOp == 3) {
            s.oddFrame(4 + gen() % nMaxBurst);
        } else if (ulOp == 4 && e == ModelFraming::Dollar) {
            s.rtcp();
        } else {
            s.frame(gen() % (nMaxFrame + 1));
        }
    }
}

// A random stream of the framing: random items (addRandomItems), then
// finish().
inline ModelStream randomModelStream(ModelFraming e, uint32_t ulSeed, int iItems,
                                     size_t nMaxFrame = 3000, size_t nMaxBurst = 300,
                                     PayloadKind ePayload = PayloadKind::Mixed,
                                     ModelStart stStart = ModelStart()) {
    ModelStream s(e, ulSeed, ePayload, stStart);
    std::mt19937 gen(ulSeed ^ 0x9E3779B9u);
    if (e == ModelFraming::Program && stStart.eKind == ModelStart::Frame && gen() % 2 == 0) {
        s.burst(1 + gen() % nMaxBurst);  // joined mid-pack
    }
    addRandomItems(s, gen, iItems, nMaxFrame, nMaxBurst);
    s.finish();
    return s;
}

}  // namespace qwtest

#endif
