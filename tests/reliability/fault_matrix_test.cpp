// Fault matrix: what the host sees when the peer goes away mid-frame, when
// the server is late or restarts, when peers compete for a server-role
// source, when bytes arrive one at a time or in large bursts, when the stream
// carries garbage, when the peer stops reading, and when the parse buffer
// fills with bytes that nothing can place. Every case checks that each intact
// frame after the fault is delivered intact and in order.
#include <gtest/gtest.h>

#include <thread>

#include "qelm_fault.h"
#include "rel_support.h"
#include "system_errors.h"

using namespace qwrel;

namespace {

::testing::Environment* const g_pTally =
    ::testing::AddGlobalTestEnvironment(new TallyPrinter("fault matrix"));

const uint32_t kSsrc = 0x5A17C0DE;

// ---------------------------------------------------------------------------
// The peer closes (FIN) or resets (SO_LINGER 0) in the middle of a frame.
//
// Without a receive-failure limit the source never reconnects: every later
// read fails its receive, logs it and times out, and the host sees only
// ERR_TIMEOUT. With a limit (2 here) the source connects anew (client role)
// or accepts the next peer (server role) and sends the NAT probe again. The
// cut frame is dropped with the old connection, so a next stream that begins
// with a whole frame resumes at once; one that begins inside a frame (a
// peer that resumes a stream mid-frame) resumes after resynchronisation at
// its first whole frame, found by re-detection: the '$' scan for
// interleaved frames, the SSRC scan for RFC 4571.

struct PeerLossCase {
    const char* pszName;
    Role eRole;
    bool bReset;
    bool bLimit;
    Framing eFraming;
    size_t nFramesBefore;   // whole frames before the cut one
    bool bNextMidFrame;     // the next connection's stream starts inside a frame
};

void PrintTo(const PeerLossCase& c, std::ostream* os) { *os << c.pszName; }

class PeerLoss : public ::testing::TestWithParam<PeerLossCase> {};

TEST_P(PeerLoss, HostSeesTimeoutsOrTheNextConnectionResumes) {
    const PeerLossCase& c = GetParam();
    LogCapture objLog;
    PeerEnd objPeer(c.eRole);
    Source objSource;
    Host objHost(objSource);
    qwhost::SourceSettings stSetup = withNatProbe(objPeer.setup(), std::string("loss-") + c.pszName);
    if (c.bLimit) stSetup = withReconnect(stSetup, 2, 0);
    ASSERT_EQ(objSource.open(stSetup), ERR_OK);
    const Bytes probe = natProbe(stSetup.strNatCode);

    Fd objFirst = objPeer.connect(objHost);
    ASSERT_TRUE(objFirst.valid());
    ASSERT_EQ(readProbe(objHost, objFirst.get()), probe);

    // Whole frames, then the first half of one more; wait until the plug-in
    // holds all of it (the half frame in its parse buffer).
    Stream objA(c.eFraming, kSsrc, 1);
    objA.frames(c.nFramesBefore + 1, 200, 1300);
    const SentFrame& stCut = objA.sent().back();
    ASSERT_TRUE(qwtest::sendAll(objFirst.get(), objA.wire().data(), stCut.nOffset + stCut.nWireLen / 2));
    int iPluginEnd = pluginEndOf(objFirst.get());
    ASSERT_GE(iPluginEnd, 0);
    ASSERT_TRUE(objHost.until([&] {
        return objHost.got().size() == c.nFramesBefore && unreadBytes(iPluginEnd) == 0;
    }));
    objHost.steps(3);
    ASSERT_TRUE(sameSequence(objHost.got(), objA.payloads(0, c.nFramesBefore)));

    objLog.clear();
    objHost.clearResults();
    if (c.bReset) {
        objFirst.resetAbort();
    } else {
        objFirst.reset();
    }

    const std::string strRecvFail =
        connText(objSource, "recvDataPkt", "failed to receive packet.system error is ");
    const std::string strReconnect = connText(objSource, "recvDataPkt", "Begin to reconnect TCP");
    if (!c.bLimit) {
        // A peer waiting at the server-role source's port is never accepted;
        // the client-role source never connects again.
        Fd objWaiting;
        if (c.eRole == Role::Server) {
            objWaiting = qwtest::connectWithin(objPeer.port());
            ASSERT_TRUE(objWaiting.valid());
            Stream objOther(c.eFraming, kSsrc + 1, 2);
            objOther.frames(3, 100, 200);
            ASSERT_TRUE(qwtest::sendAll(objWaiting.get(), objOther.wire()));
        }
        // Once the source has seen the close or the reset, every read fails
        // its receive and times out.
        ASSERT_TRUE(objHost.until([&] { return !startingWith(objLog, strRecvFail).empty(); }));
        if (c.bReset) {
            const std::string strFirst = startingWith(objLog, strRecvFail).front().text;
#if defined(_WIN32)
            // Wine may hand a reset peer's end over as a close (error 0).
            EXPECT_TRUE(strFirst == strRecvFail + qwtest::errText(qwtest::kErrConnReset) ||
                        strFirst == strRecvFail + "0.")
                << strFirst;
#else
            EXPECT_EQ(strFirst, strRecvFail + qwtest::errText(qwtest::kErrConnReset))
                << "the reset is reported first";
#endif
        }
        objLog.clear();
        objHost.clearResults();
        objHost.steps(60);
        EXPECT_EQ(objHost.count(ERR_TIMEOUT), 60u) << "every read times out, nothing else";
        EXPECT_EQ(objHost.got().size(), c.nFramesBefore);
        EXPECT_TRUE(logged(objLog, strRecvFail, 1, ERR_RECV_FAIL, 60));
        EXPECT_TRUE(startingWith(objLog, strReconnect).empty());
        if (c.eRole == Role::Client) {
            EXPECT_FALSE(objPeer.pending()) << "no new connection";
        }
        Tally::get().add(c.nFramesBefore, objHost.got().size(), 0);
        return;
    }

    Fd objSecond = objPeer.connect(objHost);
    ASSERT_TRUE(objSecond.valid());
    EXPECT_EQ(readProbe(objHost, objSecond.get()), probe) << "the probe goes out again";
    EXPECT_TRUE(logged(objLog, strRecvFail, 1, ERR_RECV_FAIL, 2));
    EXPECT_TRUE(logged(objLog, strReconnect, 4, ERR_INVALID_PARAM, 1));
    EXPECT_EQ(objHost.count(ERR_READ_FAIL), 0u);

    Stream objB(c.eFraming, kSsrc, 3);
    if (c.bNextMidFrame) {
        Stream objTail(c.eFraming, kSsrc, 4);
        objTail.frame(900);
        objB.raw(Bytes(objTail.wire().begin() + 500, objTail.wire().end()));
    }
    objB.frames(20, 200, 1300);
    Sender objSend(objSecond.get(), objB.wire(), 1000);
    ASSERT_TRUE(objHost.untilPackets(c.nFramesBefore + 20));
    std::vector<Bytes> vecAfter(objHost.got().begin() + (long)c.nFramesBefore, objHost.got().end());
    EXPECT_TRUE(sameSequence(vecAfter, objB.payloads()));

    std::vector<LogEntry> vecStreamErrors =
        startingWith(objLog, sourceText(objSource, "parserStreamData", "receive error stream packet.[$ + 0]"));
    if (c.bNextMidFrame) {
        EXPECT_TRUE(logged(objLog, sourceText(objSource, "parserStreamData", "receive error stream packet.[$ + 0]"),
                           3, ERR_FAIL, 1));
    } else {
        EXPECT_TRUE(vecStreamErrors.empty()) << "a whole first frame resumes the stream at once";
    }
    Tally::get().add(c.nFramesBefore + 20, objHost.got().size(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerLoss,
    ::testing::Values(
        PeerLossCase{"ClientCloseNoLimit", Role::Client, false, false, Framing::Dollar, 10, false},
        PeerLossCase{"ClientResetNoLimit", Role::Client, true, false, Framing::Rfc4571, 10, false},
        PeerLossCase{"ServerCloseNoLimit", Role::Server, false, false, Framing::Rfc4571, 10, false},
        PeerLossCase{"ServerResetNoLimit", Role::Server, true, false, Framing::Dollar, 10, false},
        PeerLossCase{"ClientCloseLimit", Role::Client, false, true, Framing::Dollar, 10, false},
        PeerLossCase{"ClientResetLimit", Role::Client, true, true, Framing::Rfc4571, 10, false},
        PeerLossCase{"ServerCloseLimit", Role::Server, false, true, Framing::Rfc4571, 10, false},
        PeerLossCase{"ServerResetLimit", Role::Server, true, true, Framing::Dollar, 10, false},
        PeerLossCase{"ClientCloseLimitNextMidFrame", Role::Client, false, true, Framing::Rfc4571, 10, true},
        PeerLossCase{"ServerResetLimitNextMidFrame", Role::Server, true, true, Framing::Dollar, 10, true},
        // Server role: a peer that sends only half a frame and vanishes.
        PeerLossCase{"ServerHalfFrameOnlyThenNextPeer", Role::Server, false, true, Framing::Dollar, 0, false},
        PeerLossCase{"ServerHalfFrameOnlyThenNextPeerMidFrame", Role::Server, true, true, Framing::Rfc4571, 0,
                     true}),
    [](const ::testing::TestParamInfo<PeerLossCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// Client role: the server is late, or restarts during the stream.

// Nobody listens at open; the port listens two seconds later. Each refused
// attempt is a failed attempt (ERR_READ_FAIL to the host, the call after a
// 15 ms pause), and so fewer than 2000 / 15 + 1 attempts fit in the two
// seconds: a budget of 300 is not used up, and the connection is made.
TEST(ClientRole, ServerListeningTwoSecondsAfterOpenIsReachedWithinTheBudget) {
    LogCapture objLog(QW_LOG_DEBUG);
    RefusingPort objPort;
    Source objSource;
    Host objHost(objSource);
    // A receive-failure limit of 0 leaves the limit as it is: none.
    ASSERT_EQ(objSource.open(withReconnect(withNatProbe(loopbackSettings(Role::Client, objPort.port()), "late-server"),
                                           0, 300)),
              ERR_OK);

    uint32_t ulConnects = QELM_fault_calls(QELM_FAULT_CONNECT);
    auto tListen = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < tListen) objHost.step();
    EXPECT_GT(objHost.count(ERR_READ_FAIL), 0u) << "refused attempts fail the read";
    EXPECT_EQ(objHost.countOther({ERR_READ_FAIL, ERR_TIMEOUT}), 0u);
    EXPECT_EQ(objHost.got().size(), 0u);
    objPort.listen();

    Fd objServer;
    ASSERT_TRUE(objHost.until([&] {
        if (!objPort.pending()) return false;
        objServer = objPort.accept();
        return true;
    }));
    ASSERT_EQ(readProbe(objHost, objServer.get()), natProbe("late-server"));
    EXPECT_LE(QELM_fault_calls(QELM_FAULT_CONNECT) - ulConnects, 301u);

    Stream objStream(Framing::Rfc4571, kSsrc, 5);
    objStream.frames(30, 100, 1400);
    Sender objSend(objServer.get(), objStream.wire(), 1400);
    ASSERT_TRUE(objHost.untilPackets(30));
    EXPECT_TRUE(sameSequence(objHost.got(), objStream.payloads()));

    // Each refused attempt: the connect's own message, then the receive's
    // and the read path's; the budget was never used up.
    EXPECT_TRUE(logged(objLog, connText(objSource, "connectServer", "failed to connect tcp server. system error is " + qwtest::errText(qwtest::kErrConnRefused)),
                       1, (uint32_t)qwtest::kErrConnRefused));
    EXPECT_TRUE(logged(objLog, connText(objSource, "recvDataPkt", "failed to create tcp connect."), 4, ERR_FAIL));
    EXPECT_TRUE(logged(objLog, sourceText(objSource, "readDataPacket", "failed to read data packet from tcp socket."),
                       4, ERR_READ_FAIL, objHost.count(ERR_READ_FAIL)));
    EXPECT_TRUE(startingWith(objLog, "[CTcpConnectObj::createTcpConnect]").empty());
    Tally::get().add(30, objHost.got().size(), 0);
}

// The server closes its connection and its listening socket, and comes back
// on the same port: the source's failed receives start a reconnect, its
// attempts are refused while nobody listens, and the attempt after the
// restart reaches the new server, which receives the NAT probe first.
TEST(ClientRole, ServerRestartDuringTheStreamIsReachedAgain) {
    LogCapture objLog(QW_LOG_DEBUG);
    std::unique_ptr<Listener> pServer(new Listener());
    const uint16_t usPort = pServer->port();
    Source objSource;
    Host objHost(objSource);
    ASSERT_EQ(objSource.open(withReconnect(withNatProbe(loopbackSettings(Role::Client, usPort), "restarting-srv"), 3, 0)),
              ERR_OK);
    const Bytes probe = natProbe("restarting-srv");

    auto acceptFrom = [&](Listener& objListener) {
        Fd objPeer;
        objHost.until([&] {
            if (qwtest::pollOne(objListener.fd(), POLLIN, 0) <= 0) return false;
            objPeer = objListener.accept();
            return true;
        });
        return objPeer;
    };

    Fd objFirst = acceptFrom(*pServer);
    ASSERT_TRUE(objFirst.valid());
    ASSERT_EQ(readProbe(objHost, objFirst.get()), probe);
    Stream objA(Framing::Dollar, kSsrc, 6);
    objA.frames(25, 100, 1400);
    {
        Sender objSend(objFirst.get(), objA.wire(), 1404);
        ASSERT_TRUE(objHost.untilPackets(25));
    }
    EXPECT_TRUE(sameSequence(objHost.got(), objA.payloads()));

    // Restart: the connection and the listener go away.
    objLog.clear();
    objFirst.reset();
    pServer.reset();
    ASSERT_TRUE(objHost.until([&] { return objHost.count(ERR_READ_FAIL) >= 3; }))
        << "the reconnect's attempts are refused while the server is down";
    pServer.reset(new Listener(usPort));

    Fd objSecond = acceptFrom(*pServer);
    ASSERT_TRUE(objSecond.valid());
    EXPECT_EQ(readProbe(objHost, objSecond.get()), probe) << "the probe goes out again";
    Stream objB(Framing::Dollar, kSsrc, 7);
    objB.frames(25, 100, 1400);
    Sender objSend(objSecond.get(), objB.wire(), 1404);
    ASSERT_TRUE(objHost.untilPackets(50));
    std::vector<Bytes> vecAfter(objHost.got().begin() + 25, objHost.got().end());
    EXPECT_TRUE(sameSequence(vecAfter, objB.payloads()));
    EXPECT_TRUE(logged(objLog, connText(objSource, "recvDataPkt", "Begin to reconnect TCP"), 4, ERR_INVALID_PARAM, 1));
    EXPECT_TRUE(logged(objLog, connText(objSource, "connectServer", "failed to connect tcp server. system error is " + qwtest::errText(qwtest::kErrConnRefused)),
                       1, (uint32_t)qwtest::kErrConnRefused));
    Tally::get().add(50, objHost.got().size(), 0);
}

// ---------------------------------------------------------------------------
// Server role: a second peer connects while the first is served.

// The second peer's connection completes in the listening socket's backlog
// and its bytes wait there: the first stream is delivered whole with none of
// them mixed in. When the first peer leaves, the reconnect accepts the
// waiting peer, and its stream follows.
TEST(ServerRole, SecondPeerWaitsAndDoesNotDisturbTheFirst) {
    LogCapture objLog(QW_LOG_WARNING);
    PeerEnd objPeer(Role::Server);
    Source objSource;
    Host objHost(objSource);
    ASSERT_EQ(objSource.open(withReconnect(objPeer.setup(), 1, 0)), ERR_OK);

    Fd objFirst = objPeer.connect(objHost);
    ASSERT_TRUE(objFirst.valid());
    Stream objA(Framing::Rfc4571, kSsrc, 8);
    objA.frames(10, 100, 1400);
    ASSERT_TRUE(qwtest::sendAll(objFirst.get(), objA.wire()));
    ASSERT_TRUE(objHost.untilPackets(10));

    Fd objSecond = qwtest::connectWithin(objPeer.port());
    ASSERT_TRUE(objSecond.valid());
    Stream objB(Framing::Rfc4571, kSsrc + 1, 9);
    objB.frames(10, 100, 1400);
    ASSERT_TRUE(qwtest::sendAll(objSecond.get(), objB.wire()));

    Stream objMore(Framing::Rfc4571, kSsrc, 10);
    objMore.frames(40, 100, 1400);
    {
        Sender objSend(objFirst.get(), objMore.wire(), 700, 200);
        ASSERT_TRUE(objHost.untilPackets(50));
    }
    std::vector<Bytes> vecExpected = objA.payloads();
    for (const Bytes& b : objMore.payloads()) vecExpected.push_back(b);
    EXPECT_TRUE(sameSequence(objHost.got(), vecExpected));
    objHost.steps(20);
    EXPECT_EQ(objHost.got().size(), 50u) << "nothing of the waiting peer while the first is served";

    objFirst.reset();
    ASSERT_TRUE(objHost.untilPackets(60));
    std::vector<Bytes> vecSecond(objHost.got().begin() + 50, objHost.got().end());
    EXPECT_TRUE(sameSequence(vecSecond, objB.payloads()));
    EXPECT_TRUE(logged(objLog, connText(objSource, "acceptClient", "Success to establish Tcp connect."), 4, 0, 2));
    Tally::get().add(60, objHost.got().size(), 0);
}

// ---------------------------------------------------------------------------
// Pacing: one byte at a time a millisecond apart, or 64 KiB bursts. The
// packets are those sent, whatever the pieces the receives see.

struct PacingCase {
    const char* pszName;
    Role eRole;
    Framing eFraming;
    size_t nPiece;
    unsigned nGapUs;
    size_t nFrames, nMin, nMax;
    std::vector<size_t> vecLarge;  // frames of these sizes among the others
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.pszName; }

class Pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, SamePacketsDelivered) {
    const PacingCase& c = GetParam();
    LogCapture objLog(QW_LOG_WARNING);
    PeerEnd objPeer(c.eRole);
    Source objSource;
    Host objHost(objSource);
    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
    Fd objConn = objPeer.connect(objHost);
    ASSERT_TRUE(objConn.valid());

    Stream objStream(c.eFraming, kSsrc, 11);
    for (size_t i = 0; i < c.nFrames; ++i) {
        objStream.frame(c.nMin + objStream.gen()() % (c.nMax - c.nMin + 1));
        if (i % 50 == 25 && !c.vecLarge.empty()) objStream.frame(c.vecLarge[(i / 50) % c.vecLarge.size()]);
    }
    Sender objSend(objConn.get(), objStream.wire(), c.nPiece, c.nGapUs);
    ASSERT_TRUE(objHost.untilPackets(objStream.sent().size(), milliseconds(60000)))
        << objHost.got().size() << " of " << objStream.sent().size();
    EXPECT_TRUE(sameSequence(objHost.got(), objStream.payloads()));
    // Nothing logged but the server role's notice of the accepted peer.
    for (const LogEntry& e : objLog.entries()) {
        EXPECT_EQ(e.text, connText(objSource, "acceptClient", "Success to establish Tcp connect."));
    }
    Tally::get().add(objStream.sent().size(), objHost.got().size(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pacing,
    ::testing::Values(
        PacingCase{"ByteAtATimeDollarClient", Role::Client, Framing::Dollar, 1, 1000, 16, 12, 300, {}},
        PacingCase{"ByteAtATimeRfc4571Server", Role::Server, Framing::Rfc4571, 1, 1000, 16, 12, 300, {}},
        PacingCase{"Bursts64KiBDollarServer", Role::Server, Framing::Dollar, 65536, 0, 400, 12, 1400,
                   {8000, 30000, 65519}},
        PacingCase{"Bursts64KiBRfc4571Client", Role::Client, Framing::Rfc4571, 65536, 0, 400, 12, 1400,
                   {8000, 30000, 65521}}),
    [](const ::testing::TestParamInfo<PacingCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// Garbage in the stream.
//
// The frames carry RTP packets whose header fields, lengths and payload
// bytes hold neither '$' (0x24) nor 0x80, so the only resynchronisation
// candidates in the real stream are real frame starts. A stream of five whole
// frames recognises the framing first; then comes the injection, then frames
// until well past it.
//
// Two kinds of expectation:
// - exact: the injection cannot swallow a real frame (its fake length is
//   refused, or larger than the host's packet area, which makes the parser
//   drop it once complete), so every frame is delivered;
// - bounded: a fake header inside the garbage may make the parser wait for
//   up to its length and deliver those bytes as one packet (the design's
//   answer to a plausible length), so the frames it covers are lost. Such a
//   packet ends within the packet area's size (at most 65527 bytes) past
//   the garbage; every frame that starts a few bytes beyond that is
//   delivered. The check: the packets that are frames come intact and in
//   order, every frame before the garbage and every frame beyond the bound
//   is delivered, and any other packet is not one that was sent.
//
// RFC 4571 garbage holds no '$' followed by 0: such a pair would choose the
// '$' scan, which by design finds no resynchronisation point in an RFC 4571
// stream; the '$' cases cover random bytes without that restriction.

enum class Expect { Exact, Bounded };

struct GarbageCase {
    const char* pszName;
    Framing eFraming;
    Role eRole;
    uint32_t ulCapacity;
    Expect eExpect;
    std::function<Bytes(std::mt19937&)> fnInjection;
    std::vector<std::string> vecMessages;  // texts (after the method and prefix) that must be logged
    bool bPsCodes = false;                 // pack start codes inside every RTP payload
    // A fake header whose frame the parser waits for and delivers: its
    // header length and payload length (0: none).
    size_t nFakeHead = 0, nFakeLen = 0;
    int iBursts = 1;
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.pszName; }

Bytes randomBytes(std::mt19937& gen, size_t n, bool bNoDollarZero) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = (uint8_t)gen();
        if (bNoDollarZero && i > 0 && b[i - 1] == 0x24 && b[i] == 0x00) b[i] = 0x01;
    }
    return b;
}

Bytes psStartCode() { return qwtest::packStart(); }

// A fake RTP header of another SSRC, clean of 0x24 and 0x80 but its first byte.
Bytes fakeRtpHeader() { return Bytes{0x80, 0x60, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x66, 0x66, 0x66, 0x66}; }

// Every message the parser may write for garbage, with its level and code.
struct KnownMessage {
    std::string strText;
    int iLevel;
    unsigned long ulCode;
};

void expectOnlyFramingMessages(const LogCapture& objLog, const Source& objSource) {
    const KnownMessage aKnown[] = {
        {sourceText(objSource, "parserStreamData", "receive error stream packet.[$ + 0]"), 3, 1},
        {framingText(objSource, "Stream may have sth wrong with it, pre-recognize as ["), 4, 1},
        {framingText(objSource, "The length of media stream packet is error ["), 3, 1},
        {sourceText(objSource, "parserStreamData", "the read packet memory too small to save one media packet unit.["),
         4, 2},
        {connText(objSource, "acceptClient", "Success to establish Tcp connect."), 4, 0},
    };
    for (const LogEntry& e : objLog.entries()) {
        bool bKnown = false;
        for (const KnownMessage& k : aKnown) {
            if (e.text.compare(0, k.strText.size(), k.strText) != 0) continue;
            bKnown = true;
            EXPECT_EQ(e.level, k.iLevel) << e.text;
            EXPECT_EQ(e.code, k.ulCode) << e.text;
            EXPECT_EQ(e.file, e.text.compare(0, 16, "[CTcpConnectObj:") == 0 ? "tcp_connect_obj" : "qw_tcp_source")
                << e.text;
        }
        EXPECT_TRUE(bKnown) << "unexpected record: " << e.text;
    }
}

class Garbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(Garbage, EveryIntactFrameAfterResynchronisationIsDelivered) {
    const GarbageCase& c = GetParam();
    LogCapture objLog(QW_LOG_WARNING);
    PeerEnd objPeer(c.eRole);
    Source objSource;
    Host objHost(objSource, c.ulCapacity);
    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
    Fd objConn = objPeer.connect(objHost);
    ASSERT_TRUE(objConn.valid());

    Stream objStream(c.eFraming, kSsrc, 12);
    auto addFrame = [&] {
        size_t n = 100 + objStream.gen()() % 1201;
        if (c.bPsCodes) {
            // One start code behind the RTP header, one further in.
            objStream.frame(n, qwtest::concat({psStartCode(), Bytes(n / 2, 0x11), psStartCode()}));
        } else {
            objStream.frame(n);
        }
    };
    for (int i = 0; i < 5; ++i) addFrame();
    // Each burst: the injection, then frames past its bound and past the
    // longest frame a fake header can announce (the parser waits for it
    // before it can tell).
    struct Burst {
        size_t nAt, nEnd, nBound;
    };
    std::vector<Burst> vecBursts;
    for (int b = 0; b < c.iBursts; ++b) {
        Burst stBurst;
        stBurst.nAt = objStream.wire().size();
        objStream.raw(c.fnInjection(objStream.gen()));
        stBurst.nEnd = objStream.wire().size();
        // The longest frame a fake header can announce, which is consumed
        // whole whether the area holds it or not, its header, and a frame
        // header that a scan from two bytes on could miss.
        stBurst.nBound = stBurst.nEnd + 65523 + 4 + 8;
        vecBursts.push_back(stBurst);
        while (objStream.wire().size() < std::max(stBurst.nBound, stBurst.nAt + 65527) + 2000) addFrame();
    }
    for (int i = 0; i < 20; ++i) addFrame();
    const size_t nGarbageAt = vecBursts.front().nAt;

    Sender objSend(objConn.get(), objStream.wire(), 4096);
    const size_t nTotal = objStream.sent().size();
    const Bytes& last = objStream.sent().back().payload;
    bool bLast = objHost.until([&] { return !objHost.got().empty() && objHost.got().back() == last; },
                               milliseconds(30000));
    if (std::getenv("QW_REL_DEBUG")) for (auto& t : objLog.texts()) std::printf("%s\n", t.c_str());
    ASSERT_TRUE(bLast) << "the last frame never came: " << objHost.got().size() << " packets";

    // Which sent frame each packet is, if any.
    std::map<Bytes, size_t> mapIndex;
    for (size_t i = 0; i < nTotal; ++i) mapIndex[objStream.sent()[i].payload] = i;
    std::vector<bool> vecDelivered(nTotal, false);
    long lPrev = -1;
    size_t nForeign = 0;
    for (const Bytes& b : objHost.got()) {
        auto it = mapIndex.find(b);
        if (it == mapIndex.end()) {
            ++nForeign;
            continue;
        }
        EXPECT_GT((long)it->second, lPrev) << "frame " << it->second << " out of order or twice";
        lPrev = (long)it->second;
        vecDelivered[it->second] = true;
    }
    size_t nDelivered = (size_t)std::count(vecDelivered.begin(), vecDelivered.end(), true);
    if (c.nFakeLen != 0) {
        // The one packet that is no frame: the bytes behind the fake header.
        Bytes swallowed(objStream.wire().begin() + (long)(nGarbageAt + c.nFakeHead),
                        objStream.wire().begin() + (long)(nGarbageAt + c.nFakeHead + c.nFakeLen));
        EXPECT_EQ(nForeign, 1u);
        EXPECT_EQ(std::count(objHost.got().begin(), objHost.got().end(), swallowed), 1);
    }
    if (c.eExpect == Expect::Exact) {
        EXPECT_EQ(nDelivered, nTotal);
        EXPECT_EQ(nForeign, 0u);
        EXPECT_EQ(objHost.got().size(), nTotal);
    } else {
        // Every frame outside [burst, bound) of each burst.
        for (size_t i = 0; i < nTotal; ++i) {
            size_t nOffset = objStream.sent()[i].nOffset;
            bool bCovered = false;
            for (const Burst& b : vecBursts) bCovered = bCovered || (nOffset >= b.nAt && nOffset < b.nBound);
            if (!bCovered) {
                EXPECT_TRUE(vecDelivered[i]) << "frame " << i << " outside every burst's bound";
            }
        }
    }
    for (const std::string& strText : c.vecMessages) {
        bool bFramed = strText.compare(0, 5, "Strea") == 0 || strText.compare(0, 5, "The l") == 0;
        std::string strFull = bFramed ? framingText(objSource, strText)
                                      : sourceText(objSource, "parserStreamData", strText);
        EXPECT_FALSE(startingWith(objLog, strFull).empty()) << "not logged: " << strFull;
    }
    expectOnlyFramingMessages(objLog, objSource);
    std::printf("[reliability] %s: %zu frames, %zu delivered, %zu lost, %zu other packets\n", c.pszName, nTotal,
                nDelivered, nTotal - nDelivered, nForeign);
    Tally::get().add(nTotal, nDelivered, nTotal - nDelivered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Garbage,
    ::testing::Values(
        GarbageCase{"RandomBytesDollar", Framing::Dollar, Role::Client, 65536, Expect::Bounded,
                    [](std::mt19937& g) { return randomBytes(g, 4096, false); },
                    {}, false, 0, 0, 6},
        GarbageCase{"RandomBytesDollarRtpArea", Framing::Dollar, Role::Server, 1500, Expect::Bounded,
                    [](std::mt19937& g) { return randomBytes(g, 4096, false); },
                    {}, false, 0, 0, 6},
        GarbageCase{"RandomBytesRfc4571", Framing::Rfc4571, Role::Server, 65536, Expect::Bounded,
                    [](std::mt19937& g) { return randomBytes(g, 4096, true); },
                    {}, false, 0, 0, 6},
        GarbageCase{"RandomBytesRfc4571RtpArea", Framing::Rfc4571, Role::Client, 1500, Expect::Bounded,
                    [](std::mt19937& g) { return randomBytes(g, 4096, true); },
                    {}, false, 0, 0, 6},
        // '$' '$' is a frame on channel 36 with length 0x2424 (9252).
        GarbageCase{"RunOfDollars", Framing::Dollar, Role::Client, 65536, Expect::Bounded,
                    [](std::mt19937&) { return Bytes(10000, 0x24); },
                    {}},
        GarbageCase{"RunOfDollarsRtpArea", Framing::Dollar, Role::Server, 1500, Expect::Bounded,
                    [](std::mt19937&) { return Bytes(10000, 0x24); },
                    {"the read packet memory too small to save one media packet unit.[1500 < 9252]"}},
        // The largest lengths accepted: the parser waits for a whole such frame,
        // which an area too small for it refuses and skips whole.
        GarbageCase{"FakeLongestDollarHeader", Framing::Dollar, Role::Client, 65536, Expect::Bounded,
                    [](std::mt19937&) { return Bytes{0x24, 0x00, 0xFF, 0xF3}; },
                    {}, false, 4, 65523},
        GarbageCase{"FakeLongestDollarHeaderRtpArea", Framing::Dollar, Role::Server, 1500, Expect::Bounded,
                    [](std::mt19937&) { return Bytes{0x24, 0x00, 0xFF, 0xF3}; },
                    {"the read packet memory too small to save one media packet unit.[1500 < 65523]"}},
        GarbageCase{"FakeLongestRfc4571HeaderRtpArea", Framing::Rfc4571, Role::Client, 1500, Expect::Bounded,
                    [](std::mt19937&) { return qwtest::concat({Bytes{0xFF, 0xF5}, fakeRtpHeader()}); },
                    {"the read packet memory too small to save one media packet unit.[1500 < 65525]"}},
        GarbageCase{"FakeLongestRfc4571Header", Framing::Rfc4571, Role::Server, 65536, Expect::Bounded,
                    [](std::mt19937&) { return qwtest::concat({Bytes{0xFF, 0xF5}, fakeRtpHeader()}); },
                    {}, false, 2, 65525},
        // One more than the largest: refused at once, nothing swallowed.
        GarbageCase{"FakeDollarLengthOverTheLimit", Framing::Dollar, Role::Server, 65536, Expect::Exact,
                    [](std::mt19937&) { return Bytes{0x24, 0x00, 0xFF, 0xF4}; },
                    {"The length of media stream packet is error [65524]"}},
        GarbageCase{"FakeRfc4571LengthOverTheLimit", Framing::Rfc4571, Role::Client, 65536, Expect::Exact,
                    [](std::mt19937&) { return qwtest::concat({Bytes{0xFF, 0xF6}, fakeRtpHeader()}); },
                    {"The length of media stream packet is error [65526]"}},
        // RTCP sender and receiver reports on odd channels, alone and in runs,
        // are skipped whole without a message.
        GarbageCase{"RtcpOnOddChannels", Framing::Dollar, Role::Client, 1500, Expect::Exact,
                    [](std::mt19937& g) {
                        Bytes sr{0x80, 0xC8, 0x00, 0x06};
                        for (int i = 0; i < 24; ++i) sr.push_back((uint8_t)g());
                        Bytes rr{0x81, 0xC9, 0x00, 0x07};
                        for (int i = 0; i < 28; ++i) rr.push_back((uint8_t)g());
                        return qwtest::concat({qwtest::dollarFrame(sr, 1), qwtest::dollarFrame(rr, 1),
                                               qwtest::dollarFrame(qwtest::concat({sr, rr}), 3),
                                               qwtest::dollarFrame(rr, 255)});
                    },
                    {}},
        // Pack start codes inside RTP payloads, behind a burst of bytes that
        // no framing places: the framing error never lands on them, and the
        // stream never turns into a pass-through.
        GarbageCase{"PsStartCodesInRtpPayloadsDollar", Framing::Dollar, Role::Server, 1500, Expect::Exact,
                    [](std::mt19937&) { return Bytes(300, 0x5A); },
                    {"receive error stream packet.[$ + 0]"}, true},
        GarbageCase{"PsStartCodesInRtpPayloadsRfc4571", Framing::Rfc4571, Role::Client, 1500, Expect::Exact,
                    [](std::mt19937&) { return Bytes(300, 0x5A); },
                    {"receive error stream packet.[$ + 0]"}, true}),
    [](const ::testing::TestParamInfo<GarbageCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// A peer that never reads while the host sends.

// The kernel's buffers fill; then a sendDataPacket makes its send, retries
// the would-block result 20 times a millisecond apart, and fails (the
// kernel may still grow the send buffer now and then, so later sends are
// sometimes taken). Reads go on between the sends: every frame the peer
// sends meanwhile is delivered, and the bytes the peer finally reads begin
// with the accepted sends as whole frames.
TEST(SendPath, PeerThatNeverReadsFailsTheSendWithinItsRetriesAndReadsGoOn) {
    LogCapture objLog(QW_LOG_WARNING);
    PeerEnd objPeer(Role::Server);
    Source objSource;
    Host objHost(objSource, 1500);
    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
    Fd objConn = objPeer.connect(objHost);
    ASSERT_TRUE(objConn.valid());
    Stream objIn(Framing::Dollar, kSsrc, 13);
    objIn.frames(120, 100, 1400);
    const std::vector<SentFrame>& vecIn = objIn.sent();
    auto sendFrame = [&](size_t i) {
        return qwtest::sendAll(objConn.get(), objIn.wire().data() + vecIn[i].nOffset, vecIn[i].nWireLen);
    };
    ASSERT_TRUE(sendFrame(0));
    ASSERT_TRUE(objHost.untilPackets(1));

    Bytes payload(1500);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 7 + 1);
    size_t nSent = 1, nAccepted = 0, nFailed = 0, nBeforeFailure = 0;
    std::vector<uint32_t> vecFailingCalls;
    auto tEnd = std::chrono::steady_clock::now() + scaled(milliseconds(60000));
    while ((nFailed < 5 || nSent < vecIn.size() || objHost.got().size() < vecIn.size()) &&
           std::chrono::steady_clock::now() < tEnd) {
        for (int k = 0; k < 3 && nSent < vecIn.size() && nFailed > 0; ++k) {
            ASSERT_TRUE(sendFrame(nSent++));
        }
        uint32_t ulBefore = QELM_fault_calls(QELM_FAULT_SEND);
        uint32_t ulResult = objSource->sendDataPacket(payload.data(), (uint32_t)payload.size(), 0);
        uint32_t ulCalls = QELM_fault_calls(QELM_FAULT_SEND) - ulBefore;
        if (ulResult == ERR_OK) {
            if (nFailed == 0) ++nBeforeFailure;
            ++nAccepted;
        } else {
            ASSERT_EQ(ulResult, (uint32_t)ERR_SEND_FAIL);
            ++nFailed;
            vecFailingCalls.push_back(ulCalls);
        }
        if (nFailed > 0) {
            ASSERT_TRUE(objHost.untilPackets(nSent)) << "a read was held up by the failing sends";
        }
    }
    ASSERT_GE(nFailed, 5u) << nAccepted << " sends accepted, none failed";
    EXPECT_TRUE(sameSequence(objHost.got(), objIn.payloads())) << "reads went on while the sends failed";
    for (uint32_t ulCalls : vecFailingCalls) {
        // The first send, the 20 retries, and at most a few pieces that the
        // system still took.
        EXPECT_GE(ulCalls, 21u);
        EXPECT_LE(ulCalls, 24u);
    }
    EXPECT_TRUE(logged(objLog, connText(objSource, "sendDataPkt", "failed to sent tcp data packet for " + qwtest::errText(qwtest::kErrWouldBlock)), 4,
                       ERR_FAIL, nFailed));
    EXPECT_TRUE(logged(objLog, sourceText(objSource, "sendDataPacket", "Failed to send data to tcp socket"), 4,
                       ERR_NO_MEMORY, nFailed));
    EXPECT_EQ(startingWith(objLog, sourceText(objSource, "sendDataPacket", "Failed")).size(), nFailed);

    // What the peer reads first: the sends accepted before the first failure,
    // as whole frames (a failed send may leave part of its frame behind them).
    Bytes frame = qwtest::dollarFrame(payload, 0);
    Bytes got = qwtest::recvExact(objConn.get(), nBeforeFailure * frame.size(), milliseconds(30000));
    ASSERT_EQ(got.size(), nBeforeFailure * frame.size());
    for (size_t i = 0; i < nBeforeFailure; ++i) {
        ASSERT_TRUE(std::equal(frame.begin(), frame.end(), got.begin() + (long)(i * frame.size()))) << "frame " << i;
    }
    std::printf("[reliability] never-reading peer: %zu sends taken, %zu failed\n", nAccepted, nFailed);
    Tally::get().add(vecIn.size(), objHost.got().size(), 0);
}

// ---------------------------------------------------------------------------
// A parse buffer filled with bytes that no re-detection can place: no '$'
// (0x24), no 0x80, no zero byte (so no pack start code either). Re-detection
// keeps them until the 65528 bytes are buffered; the full buffer is then
// given up with one record (its last two bytes stay: they could begin a
// length), reads go on, and the frames behind the bytes arrive. Close and
// open give an empty buffer, and the next peer's stream, which begins with
// such bytes too, is delivered after resynchronisation.
TEST(ParseBuffer, FullOfUnplaceableBytesIsGivenUpAndTheFramesBehindArrive) {
    LogCapture objLog(QW_LOG_WARNING);
    PeerEnd objPeer(Role::Server);
    Source objSource;
    Host objHost(objSource);
    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK);
    Fd objFirst = objPeer.connect(objHost);
    ASSERT_TRUE(objFirst.valid());

    Stream objA(Framing::Dollar, kSsrc, 14);
    objA.frames(3, 100, 1000);
    objA.raw(unplaceable(65528 + 1000, 15));
    objA.frames(40, 100, 1000);
    Sender objSend(objFirst.get(), objA.wire());
    ASSERT_TRUE(objHost.untilPackets(3 + 40));
    EXPECT_TRUE(sameSequence(objHost.got(), objA.payloads()));
    EXPECT_EQ(objHost.count(ERR_READ_FAIL), 0u);
    EXPECT_TRUE(logged(objLog,
                       sourceText(objSource, "parserStreamData",
                                  "parse buffer full of bytes no framing can place, 65526 bytes dropped."),
                       3, ERR_FAIL, 1));
    EXPECT_EQ(objLog.count("failed to read data packet"), 0u);
    objSend.join();

    objSource->closeDestSource();
    EXPECT_TRUE(qwtest::waitPeerClosed(objFirst.get()));
    objHost.clearResults();
    ASSERT_EQ(objSource.open(objPeer.setup()), ERR_OK) << "the same port again";
    Fd objSecond = objPeer.connect(objHost);
    ASSERT_TRUE(objSecond.valid());
    Stream objB(Framing::Dollar, kSsrc, 16);
    objB.raw(unplaceable(700, 17));
    objB.frames(40, 100, 1400);
    Sender objSendB(objSecond.get(), objB.wire(), 1400);
    ASSERT_TRUE(objHost.untilPackets(43 + 40));
    std::vector<Bytes> vecAfter(objHost.got().begin() + 43, objHost.got().end());
    EXPECT_TRUE(sameSequence(vecAfter, objB.payloads()));
    EXPECT_EQ(objHost.count(ERR_READ_FAIL), 0u);
    Tally::get().add(83, objHost.got().size(), 0);
}

}  // namespace
