// Drives the framing parser of one source the way the read path does: bytes
// arrive at the end of the parse buffer, and the parser is asked for packets
// until it has nothing more to give. Checks the parse buffer's invariants
// after every call and records packets, messages and results.
#ifndef QW_TEST_PARSER_HARNESS_H
#define QW_TEST_PARSER_HARNESS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frames.h"
#include "log_capture.h"
#include "source_test_peer.h"

namespace qwtest {

constexpr uint32_t kBufSize = CTcpNetSource::kParserBufSize;
constexpr uint32_t kPortId = 7;
constexpr size_t kGuardLen = 64;
constexpr uint8_t kGuardByte = 0xA5;

// One log record as a test expects it.
struct Msg {
    int level;
    unsigned long code;
    std::string text;
    bool operator==(const Msg& o) const {
        return level == o.level && code == o.code && text == o.text;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Msg& m) {
    return os << "{" << m.level << ", " << m.code << ", \"" << m.text << "\"}";
}

inline std::string portPrefix() { return "[PortID: " + std::to_string(kPortId) + "]"; }

inline std::string parserHead() { return "[CTcpNetSource::parserStreamData] " + portPrefix(); }

inline std::string parserHeadBracketed() {
    return "[CTcpNetSource::parserStreamData] [" + portPrefix() + "]";
}

inline Msg errorStream() { return {3, 1, parserHead() + " receive error stream packet.[$ + 0]"}; }

inline Msg preRecognize(uint32_t ulOld, uint32_t ulNow) {
    return {4, 1,
            parserHeadBracketed() + " Stream may have sth wrong with it, pre-recognize as [" +
                std::to_string(ulOld) + "], and now is " + std::to_string(ulNow)};
}

inline Msg badLength(uint32_t ulLen) {
    return {3, 1,
            parserHeadBracketed() + " The length of media stream packet is error [" +
                std::to_string(ulLen) + "]"};
}

inline Msg tooSmall(uint32_t ulCapacity, uint32_t ulLen) {
    return {4, 2,
            parserHead() + " the read packet memory too small to save one media packet unit.[" +
                std::to_string(ulCapacity) + " < " + std::to_string(ulLen) + "]"};
}

inline Msg parserBadAddress() {
    return {4, 2,
            parserHead() + " invalid address of m_pcStartAddr m_pcStreamParserBuf or m_pcEndAddr."};
}

inline Msg resyncBadState(const std::string& strMethod) {
    return {4, 2,
            "[CTcpNetSource::" + strMethod + "] " + portPrefix() +
                " invalid address of m_pcStreamParserBuf m_pcEndAddr or length of data."};
}

// The records captured, as Msg, after checking that each carries the
// library's module identifier and log file name.
inline std::vector<Msg> capturedMsgs(const LogCapture& log) {
    std::vector<Msg> vecOut;
    for (const LogEntry& e : log.entries()) {
        EXPECT_EQ(e.module, QW_LOG_MODULE_TCP_SOURCE) << e.text;
        EXPECT_EQ(e.file, "qw_tcp_source") << e.text;
        vecOut.push_back(Msg{e.level, e.code, e.text});
    }
    return vecOut;
}

// Consecutive repeats of one message counted once.
inline std::vector<Msg> collapseRepeats(const std::vector<Msg>& vecIn) {
    std::vector<Msg> vecOut;
    for (const Msg& m : vecIn) {
        if (vecOut.empty() || !(vecOut.back() == m)) vecOut.push_back(m);
    }
    return vecOut;
}

// The recognition state a parser call can change.
struct ParserState {
    uint32_t ulBuffered, ulType, ulPs, ulMode, ulSsrc;
    bool operator==(const ParserState& o) const {
        return ulBuffered == o.ulBuffered && ulType == o.ulType && ulPs == o.ulPs &&
               ulMode == o.ulMode && ulSsrc == o.ulSsrc;
    }
};

class ParserDriver {
public:
    explicit ParserDriver(CTcpNetSource& src, uint32_t ulCapacity = 1500)
        : m_peer(src), m_ulCapacity(ulCapacity), m_vecDst(ulCapacity + kGuardLen, kGuardByte) {}

    CTcpNetSourceTestPeer& peer() { return m_peer; }
    void setCapacity(uint32_t ulCapacity) {
        m_ulCapacity = ulCapacity;
        m_vecDst.assign(ulCapacity + kGuardLen, kGuardByte);
    }

    ParserState state() const {
        return {m_peer.buffered(), m_peer.streamType(), m_peer.psStream(), m_peer.resyncMode(),
                m_peer.lockedSsrc()};
    }

    Bytes bufferedBytes() const { return Bytes(m_peer.bufStart(), m_peer.endAddr()); }

    // One parser call with the driver's capacity; a delivered packet is
    // appended to packets(). Checks the invariants around the call.
    uint32_t parseOnce() {
        std::fill(m_vecDst.begin(), m_vecDst.end(), kGuardByte);
        uint32_t ulLen = m_ulCapacity;
        uint32_t ulResult = m_peer.parse(m_vecDst.data(), &ulLen);
        checkInvariants();
        for (size_t i = m_ulCapacity; i < m_vecDst.size(); ++i) {
            if (m_vecDst[i] != kGuardByte) {
                ADD_FAILURE() << "parser wrote past the capacity " << m_ulCapacity << " at " << i;
                break;
            }
        }
        if (ulResult == ERR_OK) {
            EXPECT_LE(ulLen, m_ulCapacity);
            EXPECT_EQ(m_peer.startAddr(), m_peer.bufStart());
            if (ulLen > m_ulCapacity) ulLen = m_ulCapacity;
            m_vecPackets.emplace_back(m_vecDst.begin(), m_vecDst.begin() + ulLen);
        } else {
            EXPECT_EQ(ulResult, (uint32_t)ERR_FAIL);
            EXPECT_EQ(ulLen, m_ulCapacity) << "the length value changed on a failed call";
        }
        return ulResult;
    }

    // Asks for packets until a call fails without changing anything that
    // the next call would look at.
    void drain() {
        for (int i = 0; i < 1000000; ++i) {
            ParserState stBefore = state();
            if (parseOnce() != ERR_OK && state() == stBefore) return;
        }
        ADD_FAILURE() << "the parser kept changing state without end";
    }

    // Feeds the bytes in pieces of ulPiece bytes (0: at once), draining
    // after each piece.
    void arrive(const Bytes& bytes, size_t ulPiece) {
        size_t ulStep = ulPiece == 0 ? bytes.size() : ulPiece;
        for (size_t ulAt = 0; ulAt < bytes.size(); ulAt += ulStep) {
            size_t n = std::min(ulStep, bytes.size() - ulAt);
            ASSERT_EQ(m_peer.feed(bytes.data() + ulAt, (uint32_t)n), n) << "parse buffer full";
            drain();
        }
    }

    // Feeds the bytes as receives bring them: pieces that end at the cuts
    // (ascending offsets), at most nPiece bytes each (0: no limit), never
    // more than the buffer has room for, draining after each piece. The one
    // way the parser suites feed a stream in pieces.
    void receive(const Bytes& wire, const std::vector<size_t>& vecCuts = {}, size_t nPiece = 0) {
        size_t nAt = 0, k = 0;
        while (nAt < wire.size()) {
            while (k < vecCuts.size() && vecCuts[k] <= nAt) ++k;
            size_t n = (k < vecCuts.size() ? std::min(vecCuts[k], wire.size()) : wire.size()) - nAt;
            if (nPiece != 0) n = std::min(n, nPiece);
            n = std::min(n, (size_t)m_peer.freeLen());
            if (n == 0) {
                ADD_FAILURE() << "parse buffer full after a parse: no receive could add a byte";
                return;
            }
            m_peer.feed(wire.data() + nAt, (uint32_t)n);
            nAt += n;
            drain();
        }
    }

    const std::vector<Bytes>& packets() const { return m_vecPackets; }
    void clearPackets() { m_vecPackets.clear(); }

    void checkInvariants() const {
        ASSERT_NE(m_peer.bufStart(), nullptr);
        EXPECT_LE(m_peer.bufStart(), m_peer.startAddr());
        EXPECT_LE(m_peer.startAddr(), m_peer.endAddr());
        EXPECT_LE(m_peer.buffered(), kBufSize);
        EXPECT_EQ(m_peer.freeLen(), kBufSize - m_peer.buffered());
    }

private:
    CTcpNetSourceTestPeer m_peer;
    uint32_t m_ulCapacity;
    Bytes m_vecDst;
    std::vector<Bytes> m_vecPackets;
};

// A source with its parse buffer set up as openDestSource leaves it.
struct ParserSource {
    CTcpNetSource src{kPortId, "parser"};
    ParserSource() {
        CTcpNetSourceTestPeer peer(src);
        if (!peer.allocParserBuf()) throw std::bad_alloc();
    }
};

inline Bytes repeatByte(uint8_t b, size_t n) { return Bytes(n, b); }

// Bytes derived from their offset, with no 0x24 and no 0x80 among them, so
// that no resynchronisation scan sees a candidate inside them.
inline Bytes plainBytes(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t v = (uint8_t)(seed + i * 13u);
        if (v == 0x24 || v == 0x80) v ^= 0x01;
        b[i] = v;
    }
    return b;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace qwtest

#endif
