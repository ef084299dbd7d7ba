// One receive takes what the socket holds, up to the room in the parse
// buffer, through the loaded plug-in and real sockets on 127.0.0.1: many
// frames of every size arrive in one receive and go out one per call without
// another; a frame cut by the end of a full buffer arrives whole; a frame
// start held by the recovery survives the move of the buffered bytes; a
// switch to pass-through in the middle of a large receive hands over what is
// buffered within the host's capacity; and in pass-through a capacity of the
// largest frame seen + 4 is always enough.
#include <gtest/gtest.h>

#include <random>

#include "e2e_support.h"
#include "log_capture.h"

using namespace qwtest;

namespace {

constexpr uint32_t kParseBuffer = 65528;

uint32_t recvCalls() { return QELM_fault_calls(QELM_FAULT_RECV); }

// Random bytes without 0x24 and 0x80, so that no resynchronisation scan
// sees a candidate in them.
Bytes quietBytes(size_t n, uint32_t ulSeed) {
    std::mt19937 gen(ulSeed);
    Bytes b(n);
    for (uint8_t& c : b) {
        do c = (uint8_t)gen();
        while (c == 0x24 || c == 0x80);
    }
    return b;
}

// The log holds what comes after the warm-up only.
class LargeReceive : public ConnectedPeerTest {
protected:
    void SetUp() override {
        ConnectedPeerTest::SetUp();
        m_objLog.clear();
    }
};

// Frames of every length from the least to 300 bytes, in both framings,
// written at once: one receive takes them all, and every later call
// delivers one without touching the socket.
TEST_P(LargeReceive, ManyFramesOfEverySizeInOneReceive) {
    for (bool bDollar : {true, false}) {
        SCOPED_TRACE(bDollar ? "'$'" : "RFC 4571");
        std::vector<Bytes> vecSent;
        Bytes vecWire;
        for (uint32_t ulLen = bDollar ? 0 : 12; ulLen <= 300; ++ulLen) {
            Bytes p = bDollar ? quietBytes(ulLen, ulLen) : rtpPacket((uint16_t)ulLen, ulLen, 0x5EED0001, ulLen);
            vecSent.push_back(p);
            vecWire = concat({vecWire, bDollar ? dollarFrame(p, (uint8_t)(2 * (ulLen % 4))) : prefixedFrame(p)});
        }
        ASSERT_LT(vecWire.size(), (size_t)kParseBuffer);
        ASSERT_TRUE(sendQueued(vecWire));
        uint32_t ulBefore = recvCalls();
        for (size_t i = 0; i < vecSent.size(); ++i) {
            Bytes got;
            ASSERT_EQ(readOnce(got), ERR_OK) << "frame " << i;
            ASSERT_EQ(got, vecSent[i]) << "frame " << i;
        }
        EXPECT_EQ(recvCalls() - ulBefore, 1u);
        EXPECT_EQ(m_stLink.unread(), 0);
    }
    // The switch of framing is logged; nothing else.
    EXPECT_EQ(m_objLog.count("pre-recognize as [1], and now is 2"), 1u);
    for (const LogEntry& e : m_objLog.entries()) {
        EXPECT_TRUE(e.level == 1 || e.text.find("pre-recognize as [1], and now is 2") != std::string::npos)
            << e.text;
    }
}

// More than the buffer holds, written at once: the first receive fills the
// buffer, cutting a frame at its end; every frame arrives whole.
TEST_P(LargeReceive, FrameCutByTheEndOfAFullBuffer) {
    std::vector<Bytes> vecSent;
    Bytes vecWire;
    for (uint32_t i = 0; i < 100; ++i) {
        vecSent.push_back(quietBytes(1000, 100 + i));
        vecWire = concat({vecWire, dollarFrame(vecSent.back())});
    }
    ASSERT_TRUE(sendQueued(vecWire));
    uint32_t ulBefore = recvCalls();
    Bytes got;
    ASSERT_EQ(readOnce(got), ERR_OK);
    EXPECT_EQ(got, vecSent[0]);
    EXPECT_EQ(m_stLink.unread(), (int)(vecWire.size() - kParseBuffer)) << "the first receive fills the buffer";
    for (size_t i = 1; i < vecSent.size(); ++i) {
        ASSERT_TRUE(waitUntil([&] { return readOnce(got) == ERR_OK; }, std::chrono::milliseconds(10000),
                              std::chrono::milliseconds(0)));
        ASSERT_EQ(got, vecSent[i]) << "frame " << i;
    }
    EXPECT_EQ(recvCalls() - ulBefore, 2u);
    EXPECT_TRUE(m_objLog.texts(2).empty());
}

// Frames, then stray bytes and the first byte of a '$' frame at the end of a
// large receive: the recovery keeps that '$' where it is, behind the frames
// consumed; the next receive moves it to the buffer's start, and the rest of
// the frame completes it.
TEST_P(LargeReceive, HeldFrameStartSurvivesTheMoveOfTheBufferedBytes) {
    // Garbage then '$' frames on channel 0: re-detection chooses the '$' scan.
    Bytes vecFirst = quietBytes(30, 1);
    std::vector<Bytes> vecSent;
    for (uint32_t i = 0; i < 40; ++i) {
        vecSent.push_back(quietBytes(700, 200 + i));
        vecFirst = concat({vecFirst, dollarFrame(vecSent.back())});
    }
    Bytes vecLast = quietBytes(500, 300);
    Bytes vecLastFrame = dollarFrame(vecLast);
    vecFirst = concat({vecFirst, quietBytes(20, 2), Bytes{0x24}});
    ASSERT_TRUE(sendQueued(vecFirst));
    std::vector<Bytes> vecGot;
    m_objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
    ASSERT_TRUE(m_objPump.until([&] { return vecGot.size() == vecSent.size() && m_stLink.unread() == 0; }));
    for (int i = 0; i < 3; ++i) m_objPump.step();  // the stray bytes are scanned, the '$' held
    ASSERT_TRUE(sendQueued(Bytes(vecLastFrame.begin() + 1, vecLastFrame.end())));
    vecSent.push_back(vecLast);
    ASSERT_TRUE(m_objPump.until([&] { return vecGot.size() == vecSent.size(); }));
    EXPECT_EQ(vecGot, vecSent);
    std::vector<LogEntry> vecErrors = m_objLog.matching("receive error stream packet.[$ + 0]");
    ASSERT_EQ(vecErrors.size(), 2u);
    for (const LogEntry& e : vecErrors) {
        EXPECT_EQ(e.level, 3);
        EXPECT_EQ(e.code, 1u);
    }
}

// '$' frames, then a program stream, in one write larger than the buffer:
// the switch to pass-through comes in the middle of a receive, and what is
// buffered behind it goes out in pieces within the host's capacity, in order.
TEST_P(LargeReceive, SwitchToPassThroughInTheMiddleOfALargeReceive) {
    Bytes vecWire;
    for (uint32_t i = 0; i < 20; ++i) vecWire = concat({vecWire, dollarFrame(quietBytes(1400, 400 + i))});
    Bytes vecProgram = concat({packStart(), quietBytes(60000, 5)});
    vecWire = concat({vecWire, vecProgram});
    ASSERT_TRUE(sendQueued(vecWire));
    const uint32_t ulCapacity = 1404 + 4;  // the largest frame seen + 4
    Bytes vecRaw;
    uint32_t ulFrames = 0;
    Bytes got;
    ASSERT_TRUE(waitUntil(
        [&] {
            uint32_t ulResult = readOnce(got, ulCapacity);
            if (ulResult == ERR_OK) {
                EXPECT_LE(got.size(), ulCapacity);
                if (ulFrames < 20) {
                    EXPECT_EQ(got.size(), 1400u);
                    ++ulFrames;
                } else {
                    vecRaw = concat({vecRaw, got});
                }
            }
            return vecRaw.size() + 4 >= vecProgram.size();
        },
        std::chrono::milliseconds(20000), std::chrono::milliseconds(0)));
    EXPECT_TRUE(vecRaw == Bytes(vecProgram.begin(), vecProgram.begin() + (long)vecRaw.size()));
    std::vector<LogEntry> vecErrors = m_objLog.matching("receive error stream packet.[$ + 0]");
    ASSERT_EQ(vecErrors.size(), 1u);
    EXPECT_EQ(vecErrors[0].level, 3);
    EXPECT_EQ(m_objLog.count("too small"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roles, LargeReceive, ::testing::Values(Role::Client, Role::Server), roleParamName);

// In pass-through a capacity of the largest frame seen + 4 (1,320 + 4 with
// no frame delivered) is always enough, whatever the sizes of the sender's
// writes: once the bytes of the receive made before recognition are out,
// every call that delivers has received (nothing is left over for a call
// without one); no piece exceeds the capacity and nothing is refused.
TEST(LargeReceivePassThrough, CapacityOfReadLenPlusFourIsAlwaysEnough) {
    for (Role eRole : {Role::Client, Role::Server}) {
        SCOPED_TRACE(roleName(eRole));
        LogCapture objLog(QW_LOG_WARNING);
        PeerSide objPeer(eRole);
        Source objSource;
        Pump objPump(objSource);
        ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
        Link stLink = objPeer.connect(objPump);
        ASSERT_TRUE(stLink.objPeer.valid());
        std::mt19937 gen(eRole == Role::Client ? 7 : 8);
        Bytes vecProgram = concat({packStart(), quietBytes(400000, 6)});
        const uint32_t ulCapacity = 1320 + 4;
        Bytes vecGot;
        std::vector<uint8_t> vecArea(ulCapacity);
        size_t nSent = 0;
        bool bFailed = false, bSteady = false;
        ASSERT_TRUE(waitUntil(
            [&] {
                if (nSent < vecProgram.size() && stLink.unread() >= 0 && stLink.unread() < 200000) {
                    uint32_t ulKind = gen() % 4;
                    size_t n = ulKind == 0 ? 1 + gen() % 16 : ulKind == 1 ? 1 + gen() % 1400 : 1 + gen() % 65536;
                    n = std::min(n, vecProgram.size() - nSent);
                    EXPECT_TRUE(sendAll(stLink.objPeer.get(), vecProgram.data() + nSent, n));
                    nSent += n;
                }
                uint32_t ulBefore = recvCalls();
                uint32_t ulLen = 0;
                uint32_t ulResult = objSource.read(vecArea.data(), ulCapacity, &ulLen);
                if (ulResult == ERR_OK) {
                    // The receive that brought the pack header was made before
                    // anything was recognised and may leave pieces over; after
                    // that, none.
                    bool bReceived = recvCalls() != ulBefore;
                    if ((bSteady && !bReceived) || ulLen > ulCapacity) {
                        ADD_FAILURE() << "a piece left over at byte " << vecGot.size() << ", " << ulLen << " bytes";
                        bFailed = true;
                    }
                    bSteady = bSteady || (bReceived && !vecGot.empty());
                    vecGot.insert(vecGot.end(), vecArea.begin(), vecArea.begin() + ulLen);
                } else if (ulResult != ERR_TIMEOUT) {
                    ADD_FAILURE() << "read gave " << ulResult;
                    bFailed = true;
                }
                return bFailed || vecGot.size() + 4 >= vecProgram.size();
            },
            std::chrono::milliseconds(60000), std::chrono::milliseconds(0)));
        EXPECT_TRUE(vecGot == Bytes(vecProgram.begin(), vecProgram.begin() + (long)vecGot.size()));
        EXPECT_TRUE(bSteady);
        // Nothing refused, nothing failed: at most the notice of the accept.
        for (const std::string& t : objLog.texts(3)) {
            EXPECT_NE(t.find("Success to establish Tcp connect."), std::string::npos) << t;
        }
    }
}

}  // namespace
