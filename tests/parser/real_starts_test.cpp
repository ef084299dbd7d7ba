// Streams that begin anywhere and carry real-looking payloads (program
// stream packs inside RTP, start codes, 0x80 and '$' bytes in payloads): the
// parser delivers every frame sent and nothing made up, whatever the
// receives' sizes. Each case is fed whole, in pieces of 1, 7 and 1320 bytes,
// and with the bytes cut by the free space of the buffer, as receives are.
#include <gtest/gtest.h>

#include <random>

#include "parser_harness.h"

using namespace qwtest;

namespace {

constexpr uint32_t kSsrc = 0x12345678;
constexpr uint32_t kOtherSsrc = 0x0BADF00D;

const size_t kPieces[] = {0, 1, 7, 1320};

std::string pieceName(size_t n) { return n == 0 ? "whole" : "pieces of " + std::to_string(n); }

// A PES packet start behind a pack header, then payload bytes: what a
// GB28181 camera puts into the RTP payloads, the odd ones beginning a pack.
Bytes psPayload(size_t nLen, bool bPack, uint32_t ulSeed) {
    std::mt19937 gen(ulSeed);
    Bytes b = bPack ? packStart() : Bytes{0x00, 0x00, 0x01, 0xE0};
    while (b.size() < nLen) b.push_back((uint8_t)gen());
    b.resize(nLen);
    return b;
}

// RTP packets carrying a program stream, nPackets of nLen bytes.
std::vector<Bytes> psInRtp(size_t nPackets, size_t nLen) {
    std::vector<Bytes> v;
    for (size_t k = 0; k < nPackets; ++k) {
        Bytes p = rtpPacket((uint16_t)(k + 1), 0x10 + (uint32_t)k * 3600, kSsrc, 12);
        Bytes vecPayload = psPayload(nLen - 12, k % 2 == 0, (uint32_t)k);
        v.push_back(p + vecPayload);
    }
    return v;
}

struct StrayCase {
    const char* pszName;
    Bytes vecStray;
    bool bDollar;
};

// Program stream inside RTP, over RFC 4571 or '$', behind stray bytes with
// start codes among them: recognised as framed, every packet delivered,
// nothing passed through raw.
TEST(RealStarts, ProgramStreamInRtpBehindStrayBytesIsFramed) {
    const StrayCase aCases[] = {
        {"three stray bytes, RFC 4571", {0x41, 0x42, 0x43}, false},
        {"stray pack start code, RFC 4571", {0x41, 0x42, 0x43, 0x00, 0x00, 0x01, 0xBA, 0x44, 0x00}, false},
        {"stray pack start code, '$'", {0x41, 0x42, 0x43, 0x00, 0x00, 0x01, 0xBA, 0x44, 0x00}, true},
    };
    std::vector<Bytes> vecPackets = psInRtp(40, 200);
    for (const StrayCase& c : aCases) {
        Bytes vecWire = c.vecStray;
        for (const Bytes& p : vecPackets) vecWire = vecWire + (c.bDollar ? dollarFrame(p, 0) : prefixedFrame(p));
        for (size_t nPiece : kPieces) {
            SCOPED_TRACE(std::string(c.pszName) + ", " + pieceName(nPiece));
            ParserSource ps;
            ParserDriver drv(ps.src);
            LogCapture log;
            drv.receive(vecWire, {}, nPiece);
            EXPECT_EQ(drv.peer().psStream(), 0u);
            ASSERT_EQ(drv.packets().size(), vecPackets.size());
            for (size_t i = 0; i < vecPackets.size(); ++i) {
                ASSERT_TRUE(drv.packets()[i] == vecPackets[i]) << "packet " << i;
            }
            // The stray bytes are reported once; the stream then resumes in
            // the framing it has.
            EXPECT_EQ(collapseRepeats(capturedMsgs(log)),
                      (std::vector<Msg>{errorStream(), preRecognize(3, c.bDollar ? 1 : 2)}));
        }
    }
}

// A fresh source given an RFC 4571 stream whose packets are 9,216 to 9,470
// bytes (a length of 0x24xx with an even low byte, readable as '$'):
// every packet arrives, none made up.
TEST(RealStarts, FirstPacketReadableAsDollarIsReadAsItsFraming) {
    for (uint32_t ulLen : {9216u, 9366u, 9368u, 9470u}) {
        std::vector<Bytes> vecPackets;
        Bytes vecWire;
        for (uint16_t k = 0; k < 20; ++k) {
            Bytes p = rtpPacket(k, k * 90u, kSsrc, ulLen);
            vecPackets.push_back(p);
            vecWire = vecWire + prefixedFrame(p);
        }
        for (size_t nPiece : kPieces) {
            SCOPED_TRACE(std::to_string(ulLen) + " bytes, " + pieceName(nPiece));
            ParserSource ps;
            ParserDriver drv(ps.src, 65536);
            LogCapture log;
            drv.receive(vecWire, {}, nPiece);
            EXPECT_TRUE(drv.packets() == vecPackets) << drv.packets().size() << " packets";
            EXPECT_TRUE(log.entries().empty());
        }
    }
}

// After a full buffer is given up in re-detection, the bytes it keeps are
// examined like any others: 01 00 in front of 0x80 is no packet unless the
// packet start behind confirms it. The packets wholly behind the give-up
// arrive; nothing is made up.
TEST(RealStarts, BytesKeptByGiveUpNeedTheirConfirmation) {
    const size_t kClean = 64000, kPacketLen = 1100;
    std::vector<Bytes> vecPackets;
    Bytes vecWire = plainBytes(kClean, 3);
    for (uint16_t k = 0; k < 12; ++k) {
        Bytes p = rtpPacket(k, k * 90u, kSsrc, 12) + plainBytes(kPacketLen - 12, (uint8_t)k);
        size_t nAt = vecWire.size() + 2;
        // 01 00 80 at stream offsets 65,526 to 65,528, inside packet 2.
        for (size_t off = 65526; off <= 65528; ++off) {
            if (off >= nAt && off < nAt + p.size()) p[off - nAt] = off == 65526 ? 0x01 : off == 65527 ? 0x00 : 0x80;
        }
        vecPackets.push_back(p);
        vecWire = vecWire + prefixedFrame(p);
    }
    for (size_t nPiece : {size_t(0), size_t(1320), size_t(4096)}) {
        SCOPED_TRACE(pieceName(nPiece));
        ParserSource ps;
        ParserDriver drv(ps.src, 65536);
        LogCapture log;
        drv.receive(vecWire, {}, nPiece);
        // Packets 0 and 1 lay in the bytes given up.
        EXPECT_TRUE(drv.packets() == std::vector<Bytes>(vecPackets.begin() + 2, vecPackets.end()))
            << drv.packets().size() << " packets, the first " << (drv.packets().empty() ? 0 : drv.packets()[0].size())
            << " bytes";
        EXPECT_EQ(capturedMsgs(log),
                  (std::vector<Msg>{errorStream(),
                                    {3, 1, parserHead() + " parse buffer full of bytes no framing can place, "
                                                          "65526 bytes dropped."},
                                    preRecognize(3, 2)}));
    }
}

// In mode 3 a stray run ending 00 00 keeps those two bytes (they could be a
// length); the packet whose length is 0x01BA then arrives behind them. The
// held start is examined by the SSRC scan, not taken for a pack start code.
TEST(RealStarts, HeldZeroZeroBeforeLength01BAIsNoProgramStream) {
    std::vector<Bytes> vecPackets;
    Bytes vecPackets3;
    for (uint16_t k = 0; k < 3; ++k) {
        Bytes p = rtpPacket(k, k * 90u, kSsrc, 0x1BA);
        vecPackets.push_back(p);
        vecPackets3 = vecPackets3 + prefixedFrame(p);
    }
    Bytes vecStray = plainBytes(38, 4) + Bytes{0x00, 0x00};
    for (size_t nPiece : kPieces) {
        SCOPED_TRACE(pieceName(nPiece));
        ParserSource ps;
        ParserDriver drv(ps.src);
        drv.peer().setResyncMode(3);
        drv.peer().setLockedSsrc(kSsrc);
        drv.peer().setStreamType(2);
        LogCapture log;
        drv.receive(vecStray, {}, 0);
        drv.receive(vecPackets3, {}, nPiece);
        EXPECT_EQ(drv.peer().psStream(), 0u);
        EXPECT_TRUE(drv.packets() == vecPackets) << drv.packets().size() << " packets";
        EXPECT_EQ(capturedMsgs(log), (std::vector<Msg>{errorStream(), preRecognize(3, 2)}));
    }
}

// A complete frame refused for the call's capacity is consumed whole, as a
// delivery would consume it, in every mode: its payload, dense in '$' frames
// of RTP packets of the stream's own SSRC (frame starts in both framings,
// and candidates of every scan), gives no packet, the frames around it all
// arrive, and the refusal is recorded once.
TEST(RealStarts, RefusedFrameIsSkippedWhole) {
    constexpr uint32_t kCapacityHere = 1400;
    Bytes vecDense = rtpPacket(4, 0, kSsrc, 12);
    for (uint16_t k = 0; vecDense.size() < 3000; ++k) {
        vecDense = vecDense + dollarFrame(rtpPacket((uint16_t)(100 + k), k, kSsrc, 16), 0);
    }
    for (bool bDollar : {true, false}) {
        auto framed = [&](const Bytes& p) { return bDollar ? dollarFrame(p, 0) : prefixedFrame(p); };
        std::vector<Bytes> vecFitting;
        Bytes vecWire;
        for (uint16_t usSeq = 1; usSeq < 4; ++usSeq) {
            vecFitting.push_back(rtpPacket(usSeq, 0, kSsrc, 200 + usSeq));
            vecWire = vecWire + framed(vecFitting.back());
        }
        vecWire = vecWire + framed(vecDense);
        for (uint16_t usSeq = 5; usSeq < 8; ++usSeq) {
            vecFitting.push_back(rtpPacket(usSeq, 0, kSsrc, kCapacityHere - usSeq));
            vecWire = vecWire + framed(vecFitting.back());
        }
        for (uint32_t ulMode : {2u, 1u, 3u}) {
            for (size_t nPiece : kPieces) {
                SCOPED_TRACE(std::string(bDollar ? "'$'" : "RFC 4571") + ", mode " +
                             std::to_string(ulMode) + ", " + pieceName(nPiece));
                ParserSource ps;
                ParserDriver drv(ps.src, kCapacityHere);
                drv.peer().setResyncMode(ulMode);
                drv.peer().setLockedSsrc(ulMode == 3 ? kSsrc : 0);
                LogCapture log;
                drv.receive(vecWire, {}, nPiece);
                EXPECT_EQ(drv.packets(), vecFitting);
                EXPECT_EQ(drv.peer().buffered(), 0u);
                EXPECT_EQ(capturedMsgs(log),
                          std::vector<Msg>{tooSmall(kCapacityHere, (uint32_t)vecDense.size())});
            }
        }
    }
}

// A program stream joined mid-pack whose packs lie farther apart than the
// buffer (as a muxer writes large video frames): passed through from its
// first pack header, however far; nothing before it handed over. The full
// buffers on the way are given up. The PES payloads hold start codes, '$'
// 00, 0x80 and lengths anywhere.
TEST(RealStarts, ProgramStreamJoinedFarFromItsFirstPack) {
    std::mt19937 gen(2024);
    Bytes vecStream;
    size_t nFirstPack = 0;
    for (int iPack = 0; iPack < 4; ++iPack) {
        if (iPack == 1) nFirstPack = vecStream.size() - 1000;  // in the stream joined at 1,000
        vecStream = vecStream + packStart();
        size_t nPackLen = 120000 + gen() % 90000;
        size_t nEnd = vecStream.size() + nPackLen;
        while (vecStream.size() < nEnd) {
            uint32_t r = gen();
            switch (r % 64) {
                case 0: vecStream = vecStream + Bytes{0x00, 0x00, 0x01, 0xE0, (uint8_t)(r >> 8), (uint8_t)(r >> 16), 0x80, 0x80}; break;
                case 1: vecStream = vecStream + Bytes{0x24, 0x00, (uint8_t)(r >> 8), (uint8_t)(r >> 16)}; break;
                case 2: vecStream = vecStream + Bytes{0x00, 0x00, 0x01, 0x65}; break;
                case 3: vecStream = vecStream + Bytes{(uint8_t)(r >> 8), (uint8_t)(r >> 16), 0x80, 0x60}; break;
                default:
                    for (int k = 0; k < 4; ++k) vecStream.push_back((uint8_t)(r >> (8 * k)));
            }
        }
    }
    // Joined at byte 1,000 of the first pack: the next pack header is more
    // than 100 KB in.
    Bytes vecWire(vecStream.begin() + 1000, vecStream.end());
    size_t nPackInWire = nFirstPack;
    ASSERT_GT(nPackInWire, 100000u);
    ASSERT_TRUE(Bytes(vecWire.begin() + (long)nPackInWire, vecWire.begin() + (long)nPackInWire + 4) ==
                (Bytes{0x00, 0x00, 0x01, 0xBA}));
    for (size_t nPiece : {size_t(0), size_t(1320), size_t(7)}) {
        SCOPED_TRACE(pieceName(nPiece));
        ParserSource ps;
        ParserDriver drv(ps.src, 65536);
        LogCapture log(QW_LOG_WARNING);
        drv.receive(vecWire, {}, nPiece);
        EXPECT_EQ(drv.peer().psStream(), 1u);
        Bytes vecGot = concat(drv.packets()) + drv.bufferedBytes();
        EXPECT_TRUE(vecGot == Bytes(vecWire.begin() + (long)nPackInWire, vecWire.end()))
            << vecGot.size() << " bytes from the first delivered, expected " << vecWire.size() - nPackInWire;
        for (const LogEntry& e : log.entries()) {
            EXPECT_TRUE(e.text == errorStream().text ||
                        e.text.find("parse buffer full of bytes no framing can place") != std::string::npos)
                << e.text;
            EXPECT_EQ(e.level, 3) << e.text;
            EXPECT_EQ(e.code, 1u) << e.text;
        }
        EXPECT_GE(log.count("parse buffer full"), 1u);
    }
}

// Close and open reset what belongs to the connection's bytes: a start held
// by the SSRC scan does not eat the next connection's first packets, of
// another SSRC, which arrive without a record. The mode chosen stays.
class ReopenedParser : public ::testing::Test {
protected:
    CTcpNetSource m_src{kPortId, "parser"};
    CTcpNetSourceTestPeer m_peer{m_src};

    void open() {
        ASSERT_EQ(m_src.initSource(PROTOCOL_TCP_SERVER), (uint32_t)ERR_OK);
        m_src.setLocalAddr("127.0.0.1", 0);
        m_src.setRemoteAddr("", 0);
        ASSERT_EQ(m_src.openDestSource(), (uint32_t)ERR_OK);
    }
};

TEST_F(ReopenedParser, HeldStartDoesNotSurviveCloseAndOpen) {
    struct Case {
        const char* pszName;
        uint32_t ulMode;
        Bytes vecHeld;  // fed before the close: stray bytes ending in a held start
    };
    Bytes vecCut = prefixedFrame(rtpPacket(1, 0, kSsrc, 300));
    const Case aCases[] = {
        {"mode 3, packet of the locked SSRC cut", 3, plainBytes(30, 1) + Bytes(vecCut.begin(), vecCut.begin() + 12)},
        {"mode 3, 00 00 held", 3, plainBytes(30, 2) + Bytes{0x00, 0x00}},
        {"mode 1, '$' held", 1, plainBytes(30, 3) + Bytes{0x24}},
        {"mode 2, stray bytes reported", 2, plainBytes(30, 4)},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_NO_FATAL_FAILURE(open());
        m_peer.setResyncMode(c.ulMode);
        m_peer.setLockedSsrc(kSsrc);
        m_peer.setStreamType(c.ulMode == 1 ? 1 : 2);
        {
            ParserDriver drv(m_src);
            LogCapture log;
            drv.receive(c.vecHeld, {}, 0);
            EXPECT_EQ(drv.packets().size(), 0u);
            EXPECT_NE(drv.peer().buffered(), 0u);
        }
        m_src.closeDestSource();
        ASSERT_NO_FATAL_FAILURE(open());
        ParserDriver drv(m_src);
        LogCapture log;
        std::vector<Bytes> vecPackets;
        Bytes vecWire;
        for (uint16_t k = 0; k < 3; ++k) {
            Bytes p = rtpPacket(k, 0, kOtherSsrc, 300);
            vecPackets.push_back(p);
            vecWire = vecWire + (c.ulMode == 1 ? dollarFrame(p, 0) : prefixedFrame(p));
        }
        drv.receive(vecWire, {}, 0);
        EXPECT_TRUE(drv.packets() == vecPackets) << drv.packets().size() << " packets";
        // The stray bytes left the type unrecognised (3), which carries over;
        // the recovery starts afresh.
        EXPECT_EQ(capturedMsgs(log), std::vector<Msg>{preRecognize(3, c.ulMode == 1 ? 1 : 2)});
        EXPECT_EQ(m_peer.resyncMode(), 2u);
        m_src.closeDestSource();
    }
}

}  // namespace
