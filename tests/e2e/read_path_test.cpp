// The read path as the host meets it, through the loaded plug-in and real
// sockets on 127.0.0.1: how many receives a call makes and how large, what
// refused and failed calls return and log, the first-data notice, the NAT
// probe as the peer receives it, and delivery after garbage in the stream.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "e2e_support.h"
#include "log_capture.h"

using namespace qwtest;

namespace {

std::string prefixOf(const Source& objSource) {
    return "[PortID: " + std::to_string(objSource.portId()) + "]";
}

std::string readPathText(const Source& objSource, const std::string& strMessage) {
    return "[CTcpNetSource::readDataPacket] " + prefixOf(objSource) + " " + strMessage;
}

// The one record whose text is exactly the given one; fails the test unless
// there is exactly one.
LogEntry onlyRecord(const LogCapture& objLog, const std::string& strText) {
    std::vector<LogEntry> vecFound;
    for (const LogEntry& e : objLog.entries()) {
        if (e.text == strText) vecFound.push_back(e);
    }
    EXPECT_EQ(vecFound.size(), 1u) << strText;
    return vecFound.empty() ? LogEntry{-1, 0, 0, "", ""} : vecFound.front();
}

void expectRecord(const LogEntry& e, int iLevel, unsigned long ulCode, const std::string& strFile) {
    EXPECT_EQ(e.level, iLevel) << e.text;
    EXPECT_EQ(e.code, ulCode) << e.text;
    EXPECT_EQ(e.module, QW_LOG_MODULE_TCP_SOURCE) << e.text;
    EXPECT_EQ(e.file, strFile) << e.text;
}

Bytes patterned(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(seed + i * 13);
    return b;
}

struct Calls {
    uint32_t ulRecv = QELM_fault_calls(QELM_FAULT_RECV);
    uint32_t ulPoll = QELM_fault_calls(QELM_FAULT_POLL);
    uint32_t recvSince() const { return QELM_fault_calls(QELM_FAULT_RECV) - ulRecv; }
    uint32_t pollSince() const { return QELM_fault_calls(QELM_FAULT_POLL) - ulPoll; }
};

class ConnectedSource : public ConnectedPeerTest {};

TEST_P(ConnectedSource, FramesOfOneChunkAreDeliveredWithoutTouchingTheSocket) {
    Bytes p1 = patterned(300, 1), p2 = patterned(1, 2), p3 = patterned(700, 3);
    Bytes chunk = concat({dollarFrame(p1), dollarFrame(p2, 2), dollarFrame(p3, 254)});
    ASSERT_TRUE(sendQueued(chunk));

    Bytes got;
    Calls objFirst;
    ASSERT_EQ(readOnce(got), ERR_OK);
    EXPECT_EQ(got, p1);
    EXPECT_EQ(objFirst.recvSince(), 1u);
    EXPECT_EQ(m_stLink.unread(), 0) << "one receive takes the whole chunk";

    Calls objLater;
    ASSERT_EQ(readOnce(got), ERR_OK);
    EXPECT_EQ(got, p2);
    ASSERT_EQ(readOnce(got), ERR_OK);
    EXPECT_EQ(got, p3);
    EXPECT_EQ(objLater.recvSince(), 0u);
    EXPECT_EQ(objLater.pollSince(), 0u);

    // Nothing buffered now: the next call polls, and nothing arrives.
    Calls objEmpty;
    EXPECT_EQ(readOnce(got), ERR_TIMEOUT);
    EXPECT_EQ(objEmpty.pollSince(), 1u);
    EXPECT_EQ(objEmpty.recvSince(), 0u);
}

TEST_P(ConnectedSource, PartialFrameIsCompletedByTheNextReceive) {
    Bytes payload = patterned(1000, 9);
    Bytes frame = dollarFrame(payload);
    Bytes head(frame.begin(), frame.begin() + 600), tail(frame.begin() + 600, frame.end());

    ASSERT_TRUE(sendQueued(head));
    Bytes got;
    Calls objHead;
    EXPECT_EQ(readOnce(got), ERR_TIMEOUT);
    EXPECT_EQ(objHead.recvSince(), 1u);
    EXPECT_EQ(m_stLink.unread(), 0) << "the head was received and stays buffered";

    ASSERT_TRUE(sendQueued(tail));
    Calls objTail;
    ASSERT_EQ(readOnce(got), ERR_OK);
    EXPECT_EQ(got, payload);
    EXPECT_EQ(objTail.recvSince(), 1u);
}

TEST_P(ConnectedSource, EmptyOrNullPacketAreaIsRefusedBeforeParsingOrReceiving) {
    Bytes p1 = patterned(200, 4), p2 = patterned(900, 5), p3 = patterned(50, 6);
    ASSERT_TRUE(sendAll(m_stLink.objPeer.get(), concat({dollarFrame(p1), dollarFrame(p2)})));
    ASSERT_TRUE(m_stLink.waitUnread((int)(p1.size() + p2.size() + 8)));
    Bytes got;
    ASSERT_EQ(readOnce(got), ERR_OK);  // p2 stays in the parse buffer
    EXPECT_EQ(got, p1);
    ASSERT_TRUE(sendAll(m_stLink.objPeer.get(), dollarFrame(p3)));
    ASSERT_TRUE(m_stLink.waitUnread((int)(p3.size() + 4)));

    struct Case {
        bool bNullBuf;
        uint32_t ulCapacity;
    };
    const Case aCases[] = {{false, 0}, {true, 1500}, {true, 0}};
    uint8_t acArea[1500];
    for (const Case& c : aCases) {
        SCOPED_TRACE(testing::Message() << "null " << c.bNullBuf << ", capacity " << c.ulCapacity);
        m_objLog.clear();
        Calls objCalls;
        CMediaPacket objPacket(c.bNullBuf ? nullptr : acArea, c.ulCapacity);
        EXPECT_EQ(m_objSource->readDataPacket(&objPacket), ERR_INVALID_PARAM);
        EXPECT_EQ(objCalls.recvSince(), 0u);
        EXPECT_EQ(objCalls.pollSince(), 0u);
        // Nothing else was logged: no parser message about the capacity.
        ASSERT_EQ(m_objLog.entries().size(), 1u);
        expectRecord(onlyRecord(m_objLog, readPathText(m_objSource, "invalid input buffer.")), 4, 2,
                     "qw_tcp_source");
    }

    // The buffered frame and the one in the socket are untouched.
    EXPECT_EQ(m_stLink.unread(), (int)(p3.size() + 4));
    ASSERT_EQ(readOnce(got), ERR_OK);
    EXPECT_EQ(got, p2);
    ASSERT_TRUE(waitUntil([&] { return readOnce(got) == ERR_OK; }, std::chrono::milliseconds(10000),
                          std::chrono::milliseconds(0)));
    EXPECT_EQ(got, p3);
}

// A complete frame that a resynchronisation moves to the buffer start goes
// out in the same call, without a receive or a poll; a frame refused for the
// capacity of the call is skipped whole, the frame behind it goes out in that
// call, and the refusal is recorded once.
TEST_P(ConnectedSource, FramesBufferedBehindAnErrorOrARefusalGoOutWithoutAReceive) {
    Bytes got;
    Bytes p1 = patterned(100, 21);
    const std::string strParser = "[CTcpNetSource::parserStreamData] " + prefixOf(m_objSource);
    // Too large for 1,399 bytes, its payload full of '$' frame starts.
    Bytes p3;
    while (p3.size() < 1400) p3 = concat({p3, dollarFrame(patterned(16, (uint8_t)p3.size()))});
    p3.resize(1400);
    Bytes vecBoth = concat({dollarFrame(p3), dollarFrame(p1)});
    ASSERT_TRUE(sendAll(m_stLink.objPeer.get(), vecBoth));
    ASSERT_TRUE(m_stLink.waitUnread((int)vecBoth.size()));
    m_objLog.clear();
    ASSERT_TRUE(waitUntil([&] { return readOnce(got, 1399) == ERR_OK; },
                          std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    EXPECT_EQ(got, p1);
    EXPECT_EQ(readOnce(got, 1400), ERR_TIMEOUT) << "the refused frame is gone";
    expectRecord(onlyRecord(m_objLog, strParser +
                                          " the read packet memory too small to save one media "
                                          "packet unit.[1399 < 1400]"),
                 4, 2, "qw_tcp_source");

    // Then garbage between two frames in one write: the second frame goes
    // out in the call after the first.
    Bytes p2 = patterned(100, 22);
    Bytes vecClean(50, 0x5A);
    Bytes chunk = concat({dollarFrame(p1), vecClean, dollarFrame(p2)});
    ASSERT_TRUE(sendQueued(chunk));
    ASSERT_EQ(readOnce(got), ERR_OK);
    EXPECT_EQ(got, p1);
    m_objLog.clear();
    Calls objCalls;
    ASSERT_EQ(readOnce(got), ERR_OK);
    EXPECT_EQ(got, p2);
    EXPECT_EQ(objCalls.recvSince(), 0u);
    EXPECT_EQ(objCalls.pollSince(), 0u);
    expectRecord(onlyRecord(m_objLog, strParser + " receive error stream packet.[$ + 0]"), 3, 1,
                 "qw_tcp_source");
}

// Frames buffered when the peer closes all go out before the loss shows
// (the receive failure and the reconnect of a limit of 1).
TEST_P(ConnectedSource, FramesBufferedAtThePeersCloseAllGoOutFirst) {
    Source objSource;
    PeerSide objPeer(GetParam());
    ASSERT_EQ(objSource.open(withReconnect(objPeer.setup(), 1, 0)), ERR_OK);
    Pump objPump(objSource);
    Link stLink = objPeer.connect(objPump);
    ASSERT_TRUE(warmUp(stLink, objPump));
    std::vector<Bytes> vecSent, vecGot;
    Bytes vecWire;
    for (int i = 0; i < 60; ++i) {
        vecSent.push_back(patterned(1 + (i * 97) % 1400, (uint8_t)i));
        vecWire = concat({vecWire, dollarFrame(vecSent.back(), (uint8_t)(2 * (i % 3)))});
    }
    size_t nAtLoss = 0;
    bool bLost = false;
    objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
    ASSERT_TRUE(sendAll(stLink.objPeer.get(), vecWire));
    stLink.objPeer.reset();
    ASSERT_TRUE(objPump.until([&] {
        if (!bLost && m_objLog.count("failed to receive packet") != 0) {
            bLost = true;
            nAtLoss = vecGot.size();
        }
        return bLost;
    }));
    EXPECT_EQ(nAtLoss, vecSent.size());
    EXPECT_TRUE(vecGot == vecSent);
}

INSTANTIATE_TEST_SUITE_P(Roles, ConnectedSource, ::testing::Values(Role::Client, Role::Server),
                         roleParamName);

// Re-detection keeps every byte it cannot place, so these pile up until the
// parse buffer is full. The full buffer is given up with one record that
// says how many bytes were dropped (the last two stay: they could begin a
// length); reads go on, the bytes behind it are received, and the frame
// behind them is delivered. No read fails.
TEST(ReadPath, FullBufferOfUnplaceableBytesIsGivenUpAndReadsGoOn) {
    LogCapture objLog(QW_LOG_WARNING);
    PeerSide objPeer(Role::Client);
    Source objSource;
    std::vector<Bytes> vecGot;
    Pump objPump(objSource);
    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
    Link stLink = objPeer.connect(objPump);
    ASSERT_TRUE(warmUp(stLink, objPump));
    objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });

    const uint32_t kParseBuffer = 65528, kSurplus = 1000;
    const Bytes vecFrame = dollarFrame(Bytes(40, 0x61));
    ASSERT_TRUE(sendAll(stLink.objPeer.get(),
                        concat({unplaceable(kParseBuffer + kSurplus, 7), vecFrame, vecFrame})));
    ASSERT_TRUE(objPump.until([&] { return vecGot.size() == 2; }, std::chrono::milliseconds(30000)))
        << "last result " << objPump.lastResult();
    EXPECT_EQ(vecGot[0], Bytes(40, 0x61));
    EXPECT_EQ(vecGot[1], Bytes(40, 0x61));
    EXPECT_EQ(stLink.unread(), 0);
    expectRecord(onlyRecord(objLog, "[CTcpNetSource::parserStreamData] " + prefixOf(objSource) +
                                        " parse buffer full of bytes no framing can place, " +
                                        std::to_string(kParseBuffer - 2) + " bytes dropped."),
                 3, 1, "qw_tcp_source");
    EXPECT_EQ(objLog.count("failed to read"), 0u);
}

TEST(ReadPath, ReadBeforeOpenAndAfterCloseFails) {
    LogCapture objLog;
    Source objSource;
    uint8_t acArea[1500];
    const std::string strParser =
        "[CTcpNetSource::parserStreamData] " + prefixOf(objSource) +
        " invalid address of m_pcStartAddr m_pcStreamParserBuf or m_pcEndAddr.";
    const std::string strConnection = "[CTcpConnectObj::recvDataPkt] " + prefixOf(objSource) +
                                      " invalid input buffer.[ulRecvDataLen: 0]";
    auto expectRefused = [&](const char* pszWhen) {
        SCOPED_TRACE(pszWhen);
        objLog.clear();
        Calls objCalls;
        EXPECT_EQ(objSource.read(acArea, sizeof acArea), ERR_READ_FAIL);
        EXPECT_EQ(objCalls.recvSince(), 0u);
        EXPECT_EQ(objCalls.pollSince(), 0u);
        expectRecord(onlyRecord(objLog, strParser), 4, 2, "qw_tcp_source");
        expectRecord(onlyRecord(objLog, strConnection), 4, 2, "tcp_connect_obj");
        expectRecord(
            onlyRecord(objLog,
                       readPathText(objSource, "failed to read data packet from tcp socket.")),
            4, 2, "qw_tcp_source");
    };

    expectRefused("created");
    ASSERT_EQ(objSource->initSource(PROTOCOL_TCP_SERVER), ERR_OK);
    expectRefused("initialised");
    PeerSide objPeer(Role::Server);
    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
    objSource->closeDestSource();
    expectRefused("closed");
}

TEST(ReadPath, FirstDataNoticeOnceInTheLifeOfTheObject) {
    LogCapture objLog;
    PeerSide objPeer(Role::Client);
    Source objSource;
    Pump objPump(objSource);
    const std::string strNotice = readPathText(objSource, "already receive one packet.");

    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
    Link stLink = objPeer.connect(objPump);
    for (int i = 0; i < 3; ++i) objPump.step();  // the call that connects, then polls
    EXPECT_EQ(objLog.count(strNotice), 0u) << "nothing received yet";

    ASSERT_TRUE(warmUp(stLink, objPump));
    ASSERT_TRUE(warmUp(stLink, objPump));
    expectRecord(onlyRecord(objLog, strNotice), 2, 0, "qw_tcp_source");

    objSource->closeDestSource();
    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
    stLink = objPeer.connect(objPump);
    ASSERT_TRUE(warmUp(stLink, objPump));
    EXPECT_EQ(objLog.count(strNotice), 1u) << "not again after close and reopen";
}

struct NatCase {
    const char* pszName;
    Role eRole;
    bool bSetNat;
    uint32_t ulMode;
    std::string strCode;
    bool bProbe;
};

class NatProbe : public ::testing::TestWithParam<NatCase> {};

// What the peer receives on the first connection, up to the source's close.
TEST_P(NatProbe, PeerReceivesTheProbeOnlyInModeOne) {
    const NatCase& c = GetParam();
    LogCapture objLog(QW_LOG_WARNING);
    PeerSide objPeer(c.eRole);
    Source objSource;
    Pump objPump(objSource);
    qwhost::SourceSettings stSetup = objPeer.setup();
    stSetup.bNat = c.bSetNat;
    stSetup.ulNatMode = c.ulMode;
    stSetup.strNatCode = c.strCode;
    ASSERT_EQ(objSource.open(stSetup), ERR_OK);
    Link stLink = objPeer.connect(objPump);
    ASSERT_TRUE(warmUp(stLink, objPump));
    objSource->closeDestSource();

    Bytes expected = c.bProbe ? natProbe(c.strCode) : Bytes();
    EXPECT_EQ(recvUntilClosed(stLink.objPeer.get()), expected);
    EXPECT_EQ(objLog.count("sendDataPacket"), 0u) << "the probe was sent without failure";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NatProbe,
    ::testing::Values(
        NatCase{"ClientFullCode", Role::Client, true, 1, "ABCDEFGHIJKLMNOP", true},
        NatCase{"ServerShortCode", Role::Server, true, 1, "nat7", true},
        NatCase{"ClientLongCodeCut", Role::Client, true, 1, "0123456789abcdefXYZ", true},
        NatCase{"ServerHighBytes", Role::Server, true, 1, "\x80\xFE\x7F\x01 code", true},
        NatCase{"ClientModeZero", Role::Client, true, 0, "ABCDEFGHIJKLMNOP", false},
        NatCase{"ServerModeTwo", Role::Server, true, 2, "ABCDEFGHIJKLMNOP", false},
        NatCase{"ClientModeTwo", Role::Client, true, 2, "ABCDEFGHIJKLMNOP", false},
        NatCase{"ServerNeverSet", Role::Server, false, 0, "", false}),
    [](const ::testing::TestParamInfo<NatCase>& info) { return std::string(info.param.pszName); });

class NatProbeReconnect : public ::testing::TestWithParam<Role> {};

// With a receive-failure limit of 1, the peer's close makes the source
// connect anew; the new connection gets its own probe first.
TEST_P(NatProbeReconnect, ProbeGoesOutAgainOnTheNewConnection) {
    LogCapture objLog(QW_LOG_WARNING);
    PeerSide objPeer(GetParam());
    Source objSource;
    Pump objPump(objSource);
    const std::string strCode = "reconnect-code-1";
    ASSERT_EQ(objSource.open(withReconnect(withNatProbe(objPeer.setup(), strCode), 1, 0)), ERR_OK);
    const Bytes probe = natProbe(strCode);

    Link stFirst = objPeer.connect(objPump);
    ASSERT_TRUE(warmUp(stFirst, objPump));
    EXPECT_EQ(recvExact(stFirst.objPeer.get(), probe.size()), probe);
    stFirst.objPeer.reset();

    Link stSecond = objPeer.connect(objPump);
    ASSERT_TRUE(stSecond.objPeer.valid());
    ASSERT_TRUE(objPump.until([&] {
        return pollOne(stSecond.objPeer.get(), POLLIN, 0) > 0;
    }));
    EXPECT_EQ(recvExact(stSecond.objPeer.get(), probe.size()), probe);
    ASSERT_TRUE(warmUp(stSecond, objPump));
    EXPECT_EQ(objLog.count("Begin to reconnect TCP"), 1u);

    objSource->closeDestSource();
    EXPECT_EQ(recvUntilClosed(stSecond.objPeer.get()), Bytes()) << "one probe per connection";
}

INSTANTIATE_TEST_SUITE_P(Roles, NatProbeReconnect, ::testing::Values(Role::Client, Role::Server),
                         roleParamName);

// A reconnect to another sender: the first, behind a stray byte (the
// recovery chooses its scan; for RFC 4571 it locks SSRC A), leaves with a
// torn frame; the source connects anew and the next sender, the other
// framing and SSRC B, is joined inside a frame. What the first connection
// taught the parser ends with it: every frame of the next sender behind the
// one it was joined in arrives, and nothing else.
class ReconnectToAnotherSender : public ::testing::TestWithParam<std::tuple<Role, bool>> {};

TEST_P(ReconnectToAnotherSender, EveryFrameOfTheNextSenderArrives) {
    LogCapture objLog(QW_LOG_WARNING);
    const bool bFirstDollar = std::get<1>(GetParam());
    PeerSide objPeer(std::get<0>(GetParam()));
    Source objSource;
    Pump objPump(objSource);
    ASSERT_EQ(objSource.open(withReconnect(objPeer.setup(), 1, 0)), ERR_OK);
    std::vector<Bytes> vecGot;
    auto framed = [](bool bDollar, const Bytes& p) { return bDollar ? dollarFrame(p) : prefixedFrame(p); };
    auto packet = [](uint16_t usSeq, uint32_t ulSsrc, size_t nLen) {
        Bytes p = rtpPacket(usSeq, 3000u * usSeq, ulSsrc, 12);
        return concat({p, patterned(nLen - 12, (uint8_t)usSeq)});
    };

    Link stFirst = objPeer.connect(objPump);
    ASSERT_TRUE(warmUp(stFirst, objPump));
    objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
    std::vector<Bytes> vecFirst;
    Bytes vecWire{0x7E};
    for (uint16_t usSeq = 1; usSeq <= 6; ++usSeq) {
        vecFirst.push_back(packet(usSeq, 0x5EED1234, 300 + usSeq));
        vecWire = concat({vecWire, framed(bFirstDollar, vecFirst.back())});
    }
    Bytes vecTorn = framed(bFirstDollar, packet(7, 0x5EED1234, 3000));
    vecTorn.resize(900);
    ASSERT_TRUE(sendAll(stFirst.objPeer.get(), concat({vecWire, vecTorn})));
    ASSERT_TRUE(objPump.until([&] { return vecGot.size() == vecFirst.size(); }));
    EXPECT_TRUE(vecGot == vecFirst);
    stFirst.objPeer.reset();

    Link stSecond = objPeer.connect(objPump);
    ASSERT_TRUE(stSecond.objPeer.valid());
    vecGot.clear();
    std::vector<Bytes> vecNext;
    Bytes vecNextWire = unplaceable(700, 9);  // the rest of the frame it was joined in
    for (uint16_t usSeq = 40000; usSeq < 40030; ++usSeq) {
        vecNext.push_back(packet(usSeq, 0x7A11C0DE, 9000 - usSeq % 300));
        vecNextWire = concat({vecNextWire, framed(!bFirstDollar, vecNext.back())});
    }
    ASSERT_TRUE(sendAll(stSecond.objPeer.get(), vecNextWire));
    ASSERT_TRUE(objPump.until([&] { return vecGot.size() >= vecNext.size(); }, std::chrono::milliseconds(20000)))
        << vecGot.size() << " of " << vecNext.size() << " packets";
    EXPECT_TRUE(vecGot == vecNext);
    EXPECT_EQ(objLog.count("Begin to reconnect TCP"), 1u);
}

INSTANTIATE_TEST_SUITE_P(RolesAndFramings, ReconnectToAnotherSender,
                         ::testing::Combine(::testing::Values(Role::Client, Role::Server),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Role, bool>>& info) {
                             return std::string(std::get<0>(info.param) == Role::Client ? "Client" : "Server") +
                                    (std::get<1>(info.param) ? "DollarThenRfc4571" : "Rfc4571ThenDollar");
                         });

enum class Framing { Dollar, Prefixed };

class GarbageBetweenFrames : public ::testing::TestWithParam<Framing> {};

// Frames go out in segments, each received whole by one receive (the test
// waits until a segment is in the plug-in's socket before reading); some
// segments begin with garbage of 2 to 120 unplaceable bytes. The first
// framing error runs re-detection, which finds the frame behind the garbage:
// a '$' frame on channel 0 chooses the '$' scan (mode 1); three RTP packets
// of one SSRC choose the SSRC scan (mode 3). That scan then drops exactly
// the garbage of each burst, so every frame arrives, intact and in order.
//
// What makes the mode predictable: behind garbage the '$' stream resumes on
// channel 0 (the only '$' resynchronisation point; other even channels
// appear elsewhere), and the RTP payloads hold no 0x00, 0x24 or 0x80, so
// re-detection meets neither a false '$' candidate nor false SSRC votes.
TEST_P(GarbageBetweenFrames, EveryIntactFrameIsDeliveredAfterResynchronisation) {
    const bool bDollar = GetParam() == Framing::Dollar;
    LogCapture objLog(QW_LOG_WARNING);
    PeerSide objPeer(Role::Client);
    Source objSource;
    std::vector<Bytes> vecGot;
    Pump objPump(objSource);
    objPump.onPacket([&](const Bytes& b) { vecGot.push_back(b); });
    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
    Link stLink = objPeer.connect(objPump);
    ASSERT_TRUE(stLink.objPeer.valid());
    ASSERT_GE(stLink.pluginFd(), 0);

    std::mt19937 gen(GetParam() == Framing::Dollar ? 11 : 12);
    const uint32_t kSsrc = 0x5EED1234;  // distinct bytes: no false RTP candidate
    std::vector<Bytes> vecSent;
    uint16_t usSeq = 1;
    uint32_t ulBursts = 0;
    for (int iSegment = 0; iSegment < 90; ++iSegment) {
        bool bGarbage = iSegment % 3 == 1;
        Bytes segment;
        if (bGarbage) {
            segment = unplaceable(2 + gen() % 119, gen());
            ++ulBursts;
        }
        size_t nFrames = bGarbage ? 3 : 1 + gen() % 3;
        for (size_t k = 0; k < nFrames; ++k) {
            size_t nLen = 16 + gen() % 285;
            Bytes payload;
            if (bDollar) {
                payload.resize(nLen);
                for (uint8_t& c : payload) c = (uint8_t)gen();
                uint8_t ucChannel = k == 0 && bGarbage ? 0 : (uint8_t)(2 * (gen() % 8));
                segment = concat({segment, dollarFrame(payload, ucChannel)});
            } else {
                payload = rtpPacket(usSeq, 0x01000000u + usSeq * 160u, kSsrc, 12);
                while (payload.size() < nLen) {
                    uint8_t c = (uint8_t)gen();
                    if (c != 0x00 && c != 0x24 && c != 0x80) payload.push_back(c);
                }
                segment = concat({segment, prefixedFrame(payload)});
            }
            ++usSeq;
            vecSent.push_back(payload);
        }
        ASSERT_LE(segment.size(), 1320u) << "one receive must take a segment whole";
        ASSERT_TRUE(sendAll(stLink.objPeer.get(), segment));
        ASSERT_TRUE(stLink.waitUnread((int)segment.size()));
        ASSERT_TRUE(objPump.until([&] { return vecGot.size() == vecSent.size(); }))
            << "segment " << iSegment << ": " << vecGot.size() << " of " << vecSent.size();
    }
    ASSERT_EQ(vecGot.size(), vecSent.size());
    for (size_t i = 0; i < vecSent.size(); ++i) ASSERT_EQ(vecGot[i], vecSent[i]) << "frame " << i;

    // Each burst gives one framing error: the first one's re-detection runs
    // the scan it chooses at once.
    std::vector<LogEntry> vecErrors = objLog.matching("receive error stream packet.[$ + 0]");
    EXPECT_EQ(vecErrors.size(), ulBursts);
    for (const LogEntry& e : vecErrors) expectRecord(e, 3, 1, "qw_tcp_source");
    std::vector<LogEntry> vecBack = objLog.matching(bDollar ? "pre-recognize as [3], and now is 1"
                                                            : "pre-recognize as [3], and now is 2");
    EXPECT_EQ(vecBack.size(), ulBursts);
    for (const LogEntry& e : vecBack) expectRecord(e, 4, 1, "qw_tcp_source");
    EXPECT_EQ(objLog.entries().size(), vecErrors.size() + vecBack.size()) << "nothing else logged";
}

INSTANTIATE_TEST_SUITE_P(Framings, GarbageBetweenFrames,
                         ::testing::Values(Framing::Dollar, Framing::Prefixed),
                         [](const ::testing::TestParamInfo<Framing>& info) {
                             return std::string(info.param == Framing::Dollar ? "Dollar"
                                                                              : "Rfc4571");
                         });

}  // namespace
