// The parser call by call: what one call returns and leaves behind, the
// program-stream pass-through against a small destination, the buffer-state
// errors, and the recognition state that a source keeps across close and
// reopen.
#include <gtest/gtest.h>

#include "parser_harness.h"

using namespace qwtest;

namespace {

constexpr uint32_t kSsrc = 0x12345678;
constexpr uint32_t kOtherSsrc = 0x0BADF00D;

Bytes rtpFrame(uint16_t usSeq, uint32_t ulSsrc, size_t ulLen = 12) {
    return prefixedFrame(rtpPacket(usSeq, 0x10, ulSsrc, ulLen));
}

void feed(ParserDriver& drv, const Bytes& b) {
    ASSERT_EQ(drv.peer().feed(b.data(), (uint32_t)b.size()), b.size());
}

TEST(Parser, InterleavedFramesCallByCall) {
    ParserSource ps;
    ParserDriver drv(ps.src);
    LogCapture log;
    feed(drv, {0x24, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43, 0x24, 0x02, 0x00, 0x01});
    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_TRUE(drv.packets().back() == (Bytes{0x41, 0x42, 0x43}));
    EXPECT_TRUE(drv.bufferedBytes() == (Bytes{0x24, 0x02, 0x00, 0x01}));
    EXPECT_EQ(drv.peer().freeLen(), 65524u);
    EXPECT_EQ(drv.peer().streamType(), 1u);
    EXPECT_EQ(drv.peer().readLen(), 1320u);

    EXPECT_EQ(drv.parseOnce(), (uint32_t)ERR_FAIL);  // 4 bytes are not enough
    feed(drv, {0x58});
    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_TRUE(drv.packets().back() == (Bytes{0x58}));
    EXPECT_EQ(drv.peer().buffered(), 0u);
    EXPECT_EQ(drv.peer().freeLen(), 65528u);
    EXPECT_TRUE(log.entries().empty());
}

// Four bytes are never parsed, whatever they are: not a complete '$' frame
// of length 0, not a pack start code, not junk. The fifth byte decides.
TEST(Parser, NothingParsedBeforeFifthByte) {
    struct Case {
        const char* pszName;
        uint32_t ulPs;
        Bytes vecFour;
        uint8_t ucFifth;
        uint32_t ulResult;
        uint32_t ulPacketLen;
        size_t ulMsgs;
    };
    const Case aCases[] = {
        {"zero-length '$' frame", 0, {0x24, 0x00, 0x00, 0x00}, 0x58, ERR_OK, 0, 0},
        // A pack start code waits for the rest of its header and the start
        // code behind it.
        {"pack start code", 0, {0x00, 0x00, 0x01, 0xBA}, 0x44, ERR_FAIL, 0, 0},
        {"program stream bytes", 1, {0x11, 0x22, 0x33, 0x44}, 0x55, ERR_OK, 5, 0},
        {"junk", 0, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFF, ERR_FAIL, 0, 1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ParserSource ps;
        ParserDriver drv(ps.src);
        if (c.ulPs == 1) {
            drv.arrive(packStart(), 0);
            drv.clearPackets();
        }
        LogCapture log;
        feed(drv, c.vecFour);
        ParserState stBefore = drv.state();
        EXPECT_EQ(drv.parseOnce(), (uint32_t)ERR_FAIL);
        EXPECT_TRUE(drv.state() == stBefore);
        EXPECT_TRUE(log.entries().empty());
        feed(drv, {c.ucFifth});
        EXPECT_EQ(drv.parseOnce(), c.ulResult);
        if (c.ulResult == ERR_OK) {
            ASSERT_EQ(drv.packets().size(), 1u);
            EXPECT_EQ(drv.packets()[0].size(), c.ulPacketLen);
        }
        EXPECT_EQ(log.entries().size(), c.ulMsgs);
    }
}

TEST(Parser, ProgramStreamDeliversWhatIsBufferedPerCall) {
    ParserSource ps;
    ParserDriver drv(ps.src);
    Bytes vecFirst = packStart() + plainBytes(1302, 1);
    feed(drv, vecFirst);
    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_TRUE(drv.packets().back() == vecFirst);
    EXPECT_EQ(drv.peer().psStream(), 1u);
    EXPECT_EQ(drv.peer().streamType(), 3u);

    Bytes vecSecond = Bytes{0x12, 0x34} + plainBytes(698, 2);
    feed(drv, vecSecond);
    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_TRUE(drv.packets().back() == vecSecond);

    feed(drv, {0x24, 0x00, 0x00});
    EXPECT_EQ(drv.parseOnce(), (uint32_t)ERR_FAIL);
    EXPECT_EQ(drv.peer().buffered(), 3u);
    EXPECT_EQ(drv.peer().readLen(), 1320u);
}

// A destination smaller than what is buffered gets exactly its capacity;
// the rest stays at the buffer start, in order, and later bytes queue
// behind it. The driver's guard zone behind the destination shows any
// byte written past the capacity.
TEST(Parser, PassThroughNeverExceedsCapacity) {
    ParserSource ps;
    ParserDriver drv(ps.src, 1000);
    Bytes vecStream = packStart() + plainBytes(2985, 3);  // 3003 bytes
    feed(drv, Bytes(vecStream.begin(), vecStream.begin() + 2500));

    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_EQ(drv.packets().back().size(), 1000u);
    EXPECT_EQ(drv.peer().buffered(), 1500u);
    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_EQ(drv.peer().buffered(), 500u);

    feed(drv, Bytes(vecStream.begin() + 2500, vecStream.end()));
    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_EQ(drv.packets().back().size(), 1000u);
    EXPECT_EQ(drv.peer().buffered(), 3u);
    EXPECT_EQ(drv.parseOnce(), (uint32_t)ERR_FAIL);  // 3 bytes wait for more

    Bytes vecMore = plainBytes(2, 4);
    feed(drv, vecMore);
    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_EQ(drv.packets().back().size(), 5u);
    EXPECT_TRUE(concat(drv.packets()) == vecStream + vecMore);
    EXPECT_EQ(drv.peer().buffered(), 0u);
    EXPECT_EQ(drv.peer().freeLen(), kBufSize);
    EXPECT_EQ(drv.peer().readLen(), 1320u);
}

TEST(Parser, PassThroughOfFullBufferIntoSmallDestination) {
    ParserSource ps;
    ParserDriver drv(ps.src, 1500);
    Bytes vecStream = packStart() + plainBytes(kBufSize - 18, 5);
    feed(drv, vecStream);
    EXPECT_EQ(drv.peer().freeLen(), 0u);
    drv.drain();
    EXPECT_TRUE(concat(drv.packets()) + drv.bufferedBytes() == vecStream);
    EXPECT_LT(drv.peer().buffered(), 5u);
    for (const Bytes& p : drv.packets()) EXPECT_LE(p.size(), 1500u);
}

// Re-detection discards nothing, so bytes it cannot place stay; they are
// reported once: calls that bring no byte, and calls that bring bytes behind
// them, add no record.
TEST(Parser, StuckFrameStartReportedOnce) {
    ParserSource ps;
    ParserDriver drv(ps.src);
    LogCapture log;
    Bytes vecJunk = plainBytes(40, 6);
    feed(drv, vecJunk);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(drv.parseOnce(), (uint32_t)ERR_FAIL);
    Bytes vecMore = plainBytes(30, 7);
    feed(drv, vecMore);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(drv.parseOnce(), (uint32_t)ERR_FAIL);
    EXPECT_EQ(capturedMsgs(log), std::vector<Msg>(1, errorStream()));
    EXPECT_TRUE(drv.bufferedBytes() == vecJunk + vecMore);
    EXPECT_EQ(drv.peer().resyncMode(), 2u);
    EXPECT_EQ(drv.peer().streamType(), 3u);
}

// One call passes over every odd-channel frame buffered and delivers the
// media frame behind them.
TEST(Parser, OneCallSkipsRunOfOddChannelFrames) {
    ParserSource ps;
    ParserDriver drv(ps.src);
    Bytes vecRr{0x81, 0xC9, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07};
    Bytes vecIn;
    for (int i = 0; i < 200; ++i) vecIn = vecIn + dollarFrame(vecRr, (uint8_t)(2 * (i % 4) + 1));
    Bytes vecMedia = rtpPacket(1, 0, kSsrc, 100);
    vecIn = vecIn + dollarFrame(vecMedia, 0) + Bytes{0x24, 0x01, 0x00, 0x08, 0x81};
    feed(drv, vecIn);
    LogCapture log;
    ASSERT_EQ(drv.parseOnce(), (uint32_t)ERR_OK);
    EXPECT_TRUE(drv.packets().back() == vecMedia);
    EXPECT_EQ(drv.peer().buffered(), 5u);  // the next report waits for its rest
    EXPECT_EQ(drv.parseOnce(), (uint32_t)ERR_FAIL);
    EXPECT_EQ(drv.peer().streamType(), 1u);
    EXPECT_TRUE(log.entries().empty());
}

// After a framing error, a frame whose start arrived at the very end of a
// receive (the '$' alone, or an RTP header of the locked SSRC without its
// last SSRC byte) is not lost: the scan keeps it, and the frame is delivered
// once the rest arrives. Where the receive ended does not decide what the
// host gets.
TEST(Parser, FrameStartAtEndOfReceiveSurvivesResync) {
    struct Case {
        const char* pszName;
        uint32_t ulMode;
        Bytes vecFrame;
        size_t ulSplit;  // bytes of the frame in the first receive
    };
    const Bytes vecRtp = rtpPacket(9, 0x10, kSsrc, 40);
    const Case aCases[] = {
        {"mode 1, '$' alone", 1, dollarFrame(Bytes{0x41, 0x42, 0x43}), 1},
        {"mode 3, SSRC cut", 3, prefixedFrame(vecRtp), 2 + 11},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ParserSource ps;
        ParserDriver drv(ps.src);
        drv.peer().setResyncMode(c.ulMode);
        drv.peer().setLockedSsrc(kSsrc);
        drv.peer().setStreamType(c.ulMode == 1 ? 1 : 2);
        LogCapture log;
        Bytes vecFirst = concat({repeatByte(0xEE, 10), Bytes(c.vecFrame.begin(), c.vecFrame.begin() + c.ulSplit)});
        drv.arrive(vecFirst, 0);
        drv.arrive(Bytes(c.vecFrame.begin() + c.ulSplit, c.vecFrame.end()), 0);
        ASSERT_FALSE(drv.packets().empty());
        Bytes vecPayload(c.vecFrame.begin() + (c.ulMode == 1 ? 4 : 2), c.vecFrame.end());
        EXPECT_TRUE(drv.packets().back() == vecPayload);
        EXPECT_EQ(drv.peer().buffered(), 0u);
    }
}

// A receive that begins with the last stray byte of a burst of garbage puts
// the next frame at offset 1: the scan finds it there.
TEST(Parser, FrameBehindOneStrayByteSurvivesResync) {
    for (uint32_t ulMode : {1u, 3u}) {
        SCOPED_TRACE(ulMode);
        ParserSource ps;
        ParserDriver drv(ps.src);
        drv.peer().setResyncMode(ulMode);
        drv.peer().setLockedSsrc(kSsrc);
        drv.peer().setStreamType(ulMode == 1 ? 1 : 2);
        LogCapture log;
        Bytes vecFrame = ulMode == 1 ? dollarFrame(Bytes{0x41, 0x42, 0x43}) : rtpFrame(4, kSsrc, 40);
        drv.arrive(repeatByte(0xEE, 20), 0);
        // Mode 3 keeps the last two bytes, which could begin a length.
        ASSERT_EQ(drv.peer().buffered(), ulMode == 3 ? 2u : 0u);
        drv.arrive(Bytes{0xEE} + vecFrame, 0);
        ASSERT_EQ(drv.packets().size(), 1u);
        EXPECT_TRUE(drv.packets().back() == Bytes(vecFrame.begin() + (ulMode == 1 ? 4 : 2), vecFrame.end()));
    }
}

TEST(Parser, CallWithoutBufferLogsInvalidAddress) {
    CTcpNetSource src(kPortId, "parser");
    CTcpNetSourceTestPeer peer(src);
    LogCapture log;
    uint8_t acDst[16];
    uint32_t ulLen = sizeof acDst;
    EXPECT_EQ(peer.parse(acDst, &ulLen), (uint32_t)ERR_INVALID_PARAM);
    EXPECT_EQ(ulLen, sizeof acDst);
    EXPECT_EQ(capturedMsgs(log), std::vector<Msg>{parserBadAddress()});
    EXPECT_EQ(peer.streamType(), 0u);
    EXPECT_EQ(peer.bufStart(), nullptr);
}

// A source in the server role, opened for real on an ephemeral port.
class ReopenedSource : public ::testing::Test {
protected:
    CTcpNetSource m_src{kPortId, "parser"};
    CTcpNetSourceTestPeer m_peer{m_src};

    void open() {
        ASSERT_EQ(m_src.initSource(PROTOCOL_TCP_SERVER), (uint32_t)ERR_OK);
        m_src.setLocalAddr("127.0.0.1", 0);
        m_src.setRemoteAddr("", 0);
        ASSERT_EQ(m_src.openDestSource(), (uint32_t)ERR_OK);
        ASSERT_NE(m_peer.bufStart(), nullptr);
        EXPECT_EQ(m_peer.buffered(), 0u);
        EXPECT_EQ(m_peer.freeLen(), kBufSize);
    }
    void expectClosed() {
        EXPECT_EQ(m_peer.bufStart(), nullptr);
        EXPECT_EQ(m_peer.readLen(), 1320u);
        LogCapture log;
        uint8_t acDst[16];
        uint32_t ulLen = sizeof acDst;
        EXPECT_EQ(m_peer.parse(acDst, &ulLen), (uint32_t)ERR_INVALID_PARAM);
        EXPECT_EQ(capturedMsgs(log), std::vector<Msg>{parserBadAddress()});
    }
};

// What one connection taught the recovery (the mode it chose, the SSRC it
// locked) ends with the connection; the type seen last stays, so that the
// next sender's framing shows as a switch. A camera restarted with a new SSRC
// and sequence behind junk is recovered on the reopened source.
TEST_F(ReopenedSource, KeepsTypeButNotTheRecovery) {
    ASSERT_NO_FATAL_FAILURE(open());
    {
        ParserDriver drv(m_src);
        LogCapture log;
        drv.arrive(Bytes{0xFF, 0xFF} + rtpFrame(1, kSsrc) + rtpFrame(2, kSsrc) +
                       rtpFrame(3, kSsrc) + rtpFrame(4, kSsrc, 1400),
                   0);
        ASSERT_EQ(drv.packets().size(), 4u);
        // One error chooses the mode, whose scan drops the two FF bytes.
        EXPECT_EQ(capturedMsgs(log), (std::vector<Msg>{errorStream(), preRecognize(3, 2)}));
        EXPECT_EQ(m_peer.resyncMode(), 3u);
        EXPECT_EQ(m_peer.lockedSsrc(), kSsrc);
        EXPECT_EQ(m_peer.readLen(), 1402u);
    }
    m_src.closeDestSource();
    ASSERT_NO_FATAL_FAILURE(expectClosed());
    EXPECT_EQ(m_peer.streamType(), 2u);
    EXPECT_EQ(m_peer.psStream(), 0u);
    EXPECT_EQ(m_peer.resyncMode(), 2u);
    EXPECT_EQ(m_peer.lockedSsrc(), 0u);

    ASSERT_NO_FATAL_FAILURE(open());
    ParserDriver drv(m_src);
    LogCapture log;
    // The carried type 2 makes a '$' frame a switch of framing.
    drv.arrive(dollarFrame({0x41, 0x42}, 0), 0);
    // Then the restarted camera, another SSRC, behind junk: re-detection
    // locks its SSRC and every packet arrives.
    std::vector<Bytes> vecWant{{0x41, 0x42}};
    Bytes vecWire{0xEE, 0xEE};
    for (uint16_t usSeq = 700; usSeq < 705; ++usSeq) {
        vecWant.push_back(rtpPacket(usSeq, 0x10, kOtherSsrc, 20 + usSeq % 7));
        vecWire = vecWire + prefixedFrame(vecWant.back());
    }
    drv.arrive(vecWire, 0);
    EXPECT_EQ(drv.packets(), vecWant);
    EXPECT_EQ(capturedMsgs(log), (std::vector<Msg>{preRecognize(2, 1), errorStream(),
                                                    preRecognize(3, 2)}));
    EXPECT_EQ(m_peer.resyncMode(), 3u);
    EXPECT_EQ(m_peer.lockedSsrc(), kOtherSsrc);
    m_src.closeDestSource();
}

TEST_F(ReopenedSource, KeepsProgramStreamPassThrough) {
    ASSERT_NO_FATAL_FAILURE(open());
    {
        ParserDriver drv(m_src);
        drv.arrive(packStart() + plainBytes(86, 7), 0);
        ASSERT_EQ(drv.packets().size(), 1u);
    }
    m_src.closeDestSource();
    ASSERT_NO_FATAL_FAILURE(expectClosed());
    EXPECT_EQ(m_peer.psStream(), 1u);
    EXPECT_EQ(m_peer.streamType(), 3u);

    ASSERT_NO_FATAL_FAILURE(open());
    ParserDriver drv(m_src);
    LogCapture log;
    Bytes vecFrame = dollarFrame({0x41, 0x42}, 0);
    drv.arrive(vecFrame, 0);
    ASSERT_EQ(drv.packets().size(), 1u);
    EXPECT_TRUE(drv.packets()[0] == vecFrame);  // passed through raw, header and all
    EXPECT_TRUE(log.entries().empty());
    m_src.closeDestSource();
}

}  // namespace
