// Lifecycle of the source object and socket setup of its connection, seen as
// a host sees it: the results, the sockets the process holds, the
// allocations and receives made, the bytes on the wire and the records
// logged in each state; what carries over a close and a reopen, and what a
// failed setup leaves behind.
#include <gtest/gtest.h>

#include <cstring>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "qelm_fault.h"
#include "qw_time.h"
#include "source_test_peer.h"
#include "spine_support.h"
#include "system_errors.h"

using namespace qwtest;

namespace {

// kPrefix spells out the number in kPort, and the expected log texts are built from it, so the two
// constants must change together.
const uint32_t kPort = 42;
const std::string kPrefix = "[PortID: 42] ";

// The clock hook takes a plain function pointer, which can't carry a captured value, so the time
// lives in this global. The fixture does not reset it, so a test that installs fakeClock sets its
// own starting value before it opens the source.
long long g_llNow = 0;
long long fakeClock() { return g_llNow; }

// The records of a read that finds no parse buffer: the parser refuses
// before anything is received.
const char* const kNoParseBuffer = "invalid address of m_pcStartAddr m_pcStreamParserBuf or m_pcEndAddr.";

// What a host can see of an Idle source: it holds no socket (the process
// has the iFds descriptors it had before the source was opened); its rate
// is 0; a read fails before any receive, for want of a parse buffer; a send
// fails for want of a connection, and allocates a send buffer, so none was
// held; an open needs a protocol type again, and allocates a parse buffer,
// so none was held. The probes end with a close, which leaves the source
// Idle; their records are cleared from the log, so a test checks its own
// records before it calls this.
void expectIdle(CTcpNetSource& objSource, LogCapture& log, int iFds) {
    SCOPED_TRACE("idle");
    EXPECT_EQ(countOpenFds(), iFds) << "a socket is still held";
    uint32_t ulRate = 1;
    EXPECT_EQ(objSource.getBitRate(&ulRate), ERR_OK);
    EXPECT_EQ(ulRate, 0u);

    log.clear();
    const uint32_t ulRecv = QELM_fault_calls(QELM_FAULT_RECV), ulPoll = QELM_fault_calls(QELM_FAULT_POLL);
    const uint32_t ulMalloc = QELM_fault_calls(QELM_FAULT_MALLOC);
    const uint32_t ulSocket = QELM_fault_calls(QELM_FAULT_SOCKET);
    uint8_t acBuf[64];
    CMediaPacket objPacket(acBuf, sizeof acBuf);
    EXPECT_EQ(objSource.readDataPacket(&objPacket), ERR_READ_FAIL);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_RECV), ulRecv);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_POLL), ulPoll);
    EXPECT_EQ(log.count(kNoParseBuffer), 1u) << "a parse buffer is still held";

    const uint8_t acData[1] = {0x5A};
    EXPECT_EQ(objSource.sendDataPacket(acData, sizeof acData, 0), ERR_SEND_FAIL);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC) - ulMalloc, 1u) << "a send buffer was still held";
    EXPECT_EQ(objSource.openDestSource(), ERR_INVALID_PROTOCOL) << "the protocol type was kept";
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC) - ulMalloc, 2u) << "a parse buffer was still held";
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), ulSocket);
    objSource.closeDestSource();
    EXPECT_EQ(countOpenFds(), iFds);
    log.clear();
}

// Client role: reads until the source's connection waits at the listener,
// and accepts it (an invalid Fd when none came).
Fd acceptConnectionOf(CTcpNetSource& objSource, Listener& objServer) {
    uint8_t acBuf[64];
    bool bPending = waitUntil(
        [&] {
            CMediaPacket objPacket(acBuf, sizeof acBuf);
            objSource.readDataPacket(&objPacket);
            return pollOne(objServer.fd(), POLLIN, 0) > 0;
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
    return bPending ? objServer.accept() : Fd();
}

// Reads until the peer's frame is delivered; the packet.
Bytes deliver(CTcpNetSource& objSource, int iPeer, const Bytes& payload) {
    if (!sendAll(iPeer, dollarFrame(payload))) return Bytes();
    return readPacket(&objSource);
}

// Fault injections, call counters and the test clock live outside the fixture and outlast a single
// test. They are reset before a test so that its counts start at zero, and again afterwards so
// that nothing leaks into the next one.
class SourceLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        QELM_fault_reset();
        CQWTime::setClockForTest(nullptr);
    }
    // Runs even when a fatal assertion ended the test early, so a fake clock or an injection that
    // was never used up does not reach later tests.
    void TearDown() override {
        QELM_fault_reset();
        CQWTime::setClockForTest(nullptr);
    }
};

}  // namespace

TEST_F(SourceLifecycle, ConstructionDoesNoIoAndAllocatesNothing) {
    LogCapture log;
    int lFds = countOpenFds();
    CTcpNetSource objSource(kPort, "fresh");
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), 0u);
    EXPECT_EQ(countOpenFds(), lFds);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(objSource.getFilterName(), "fresh");
    // The connection's default limits, which no host call reads back: 2400
    // attempts, no receive-failure limit.
    CTcpConnectObjTestPeer objConn(CTcpNetSourceTestPeer(objSource).connection());
    EXPECT_EQ(objConn.maxConnectTimes(), 2400u);
    EXPECT_EQ(objConn.maxRecvFailTimes(), 0u);
    expectIdle(objSource, log, lFds);
}

// Close on a never-opened source frees and closes nothing and logs nothing,
// but clears the type and the addresses; a second close changes nothing;
// destroying such a source logs nothing either.
TEST_F(SourceLifecycle, CloseOfNeverOpenedSourceClearsSettingsOnly) {
    LogCapture log;
    int lFds = countOpenFds();
    {
        CTcpNetSource objSource(kPort, "idle");
        objSource.initSource(PROTOCOL_TCP_SERVER);
        objSource.setLocalAddr("127.0.0.1", 5000);
        objSource.setRemoteAddr("127.0.0.2", 6000);
        objSource.closeDestSource();
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 0u);
        EXPECT_TRUE(log.entries().empty());
        // The addresses, which a host cannot read back, are cleared as well.
        CTcpNetSourceTestPeer objPeer(objSource);
        EXPECT_EQ(objPeer.localIP(), "");
        EXPECT_EQ(objPeer.remoteIP(), "");
        EXPECT_EQ(objPeer.localPort(), 0);
        EXPECT_EQ(objPeer.remotePort(), 0);
        expectIdle(objSource, log, lFds);
        objSource.closeDestSource();
        EXPECT_TRUE(log.entries().empty());
        expectIdle(objSource, log, lFds);
        EXPECT_EQ(objSource.getFilterName(), "idle");
    }
    EXPECT_EQ(countOpenFds(), lFds);
    EXPECT_TRUE(log.entries().empty());
}

// The setters store strings up to their first NUL and take effect at open.
TEST_F(SourceLifecycle, AddressesAreStoredUpToTheFirstNul) {
    CTcpNetSource objSource(kPort, "addr");
    CTcpNetSourceTestPeer objPeer(objSource);
    // The explicit length of 13 covers 8 address characters, the NUL and 4 more characters.
    // Without it the string constructor would itself stop at the NUL, and the setter's cut would
    // not be tested.
    objSource.setLocalAddr(std::string("10.0.0.1\0junk", 13), 1234);
    // Here the NUL is the last of 9 characters. If it were stored, the result would have length 9
    // and differ from the 8-character address expected below. Port 65535 is the largest value the
    // 16-bit field can hold.
    objSource.setRemoteAddr(std::string("10.0.0.2\0", 9), 65535);
    EXPECT_EQ(objPeer.localIP(), "10.0.0.1");
    EXPECT_EQ(objPeer.localPort(), 1234);
    EXPECT_EQ(objPeer.remoteIP(), "10.0.0.2");
    EXPECT_EQ(objPeer.remotePort(), 65535);
}

// Without a type the open fails at level 3 but leaves the parse buffer, which
// the next open reuses; close frees it.
TEST_F(SourceLifecycle, FailedOpenKeepsTheParseBuffer) {
    LogCapture log;
    int lFds = countOpenFds();
    CTcpNetSource objSource(kPort, "noType");
    EXPECT_EQ(objSource.openDestSource(), ERR_INVALID_PROTOCOL);
    expectLogs(log, {{3, 14304, "qw_tcp_source",
                      "[CTcpNetSource::openDestSource] " + kPrefix + "Invalid protocol type 0."}});
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u);

    EXPECT_EQ(objSource.openDestSource(), ERR_INVALID_PROTOCOL);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u) << "the buffer survives a failed open";
    // A read finds the buffer, and no connection behind it.
    log.clear();
    uint8_t acBuf[64];
    CMediaPacket objPacket(acBuf, sizeof acBuf);
    EXPECT_EQ(objSource.readDataPacket(&objPacket), ERR_READ_FAIL);
    EXPECT_EQ(log.count(kNoParseBuffer), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_RECV), 0u);

    objSource.initSource(PROTOCOL_TCP_SERVER);
    objSource.setLocalAddr("0.0.0.0", 0);
    EXPECT_EQ(objSource.openDestSource(), ERR_OK);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u);
    EXPECT_EQ(countOpenFds(), lFds + 1);

    objSource.closeDestSource();
    expectIdle(objSource, log, lFds);
}

TEST_F(SourceLifecycle, FailedAllocationLeavesTheSourceIdle) {
    LogCapture log;
    int lFds = countOpenFds();
    CTcpNetSource objSource(kPort, "noMem");
    objSource.initSource(PROTOCOL_TCP_SERVER);
    objSource.setLocalAddr("0.0.0.0", 0);
    QELM_fault_inject(QELM_FAULT_MALLOC, 12, 1);
    EXPECT_EQ(objSource.openDestSource(), ERR_NO_MEMORY);
    expectLogs(log, {{4, 3, "qw_tcp_source",
                      "[CTcpNetSource::openDestSource] " + kPrefix +
                          "Failed to malloc memory, system error is 12"}});
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), 0u) << "no socket without a buffer";
    EXPECT_EQ(countOpenFds(), lFds);
    log.clear();
    uint8_t acBuf[64];
    CMediaPacket objPacket(acBuf, sizeof acBuf);
    EXPECT_EQ(objSource.readDataPacket(&objPacket), ERR_READ_FAIL);
    EXPECT_EQ(log.count(kNoParseBuffer), 1u) << "no parse buffer";
    EXPECT_EQ(objSource.openDestSource(), ERR_OK);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 2u);
}

// An open sets up one socket and allocates the parse buffer alone; the
// first read connects or accepts; the first send allocates the send buffer;
// the rate interval starts at the open: a frame of 1,004 bytes over the two
// seconds since is (100,400 / 2,000) * 80 = 4,000 bit/s. The close leaves
// the source Idle.
TEST_F(SourceLifecycle, OpenSetsUpTheRoleAndStampsTheRateStart) {
    CQWTime::setClockForTest(&fakeClock);
    for (uint32_t ulType : {PROTOCOL_TCP_CLIENT, PROTOCOL_TCP_SERVER}) {
        SCOPED_TRACE(ulType);
        const bool bClient = ulType == PROTOCOL_TCP_CLIENT;
        QELM_fault_reset();
        g_llNow = 777;
        LogCapture log;
        Listener objServer;  // the client role's peer
        const uint16_t usPort = bClient ? 0 : freePort();
        const int lFds = countOpenFds();
        CTcpNetSource objSource(kPort, "open");
        objSource.initSource(ulType);
        objSource.setLocalAddr("0.0.0.0", usPort);
        objSource.setRemoteAddr("127.0.0.1", bClient ? objServer.port() : 0);
        ASSERT_EQ(objSource.openDestSource(), ERR_OK);
        EXPECT_EQ(countOpenFds(), lFds + 1) << "one socket";
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u) << "the parse buffer alone";
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 0u) << "no connection before the first read";

        Fd objPeer;
        if (bClient) {
            objPeer = acceptConnectionOf(objSource, objServer);
        } else {
            objPeer = connectTo(usPort);
        }
        ASSERT_TRUE(objPeer.valid());
        Bytes payload(1000, 0x61);
        EXPECT_EQ(deliver(objSource, objPeer.get(), payload), payload);
        g_llNow = 777 + 2000;
        uint32_t ulRate = 0;
        EXPECT_EQ(objSource.getBitRate(&ulRate), ERR_OK);
        EXPECT_EQ(ulRate, 4000u);

        const uint8_t acReply[] = {'x'};
        ASSERT_EQ(objSource.sendDataPacket(acReply, 1, 0), ERR_OK);
        ASSERT_EQ(objSource.sendDataPacket(acReply, 1, 0), ERR_OK);
        EXPECT_EQ(recvExact(objPeer.get(), 10), (Bytes{'$', 0, 0, 1, 'x', '$', 0, 0, 1, 'x'}));
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 2u) << "one send buffer, allocated by the first send";

        objSource.closeDestSource();
        EXPECT_TRUE(waitPeerClosed(objPeer.get()));
        objPeer.reset();
        expectIdle(objSource, log, lFds);
    }
}

// A local port of 0 binds to a port that the system chooses, in both roles;
// the server role then accepts a connection there.
TEST_F(SourceLifecycle, LocalPortZeroBindsASystemChosenPort) {
    for (uint32_t ulType : {PROTOCOL_TCP_CLIENT, PROTOCOL_TCP_SERVER}) {
        SCOPED_TRACE(ulType);
        CTcpNetSource objSource(kPort, "port0");
        objSource.initSource(ulType);
        objSource.setLocalAddr("0.0.0.0", 0);
        objSource.setRemoteAddr("127.0.0.1", 9);
        ASSERT_EQ(objSource.openDestSource(), ERR_OK);
        CTcpConnectObjTestPeer objConn(CTcpNetSourceTestPeer(objSource).connection());
        // The port is read from the socket itself, because the connection's stored local address
        // keeps the configured 0 and does not show what the system chose.
        uint16_t usPort = localPort(objConn.socket());
        EXPECT_NE(usPort, 0);
        EXPECT_TRUE(portHeld(usPort));
        if (ulType == PROTOCOL_TCP_SERVER) {
            // No read has happened yet. The listening socket's backlog completes the TCP handshake
            // on its own, so the connect succeeds before the source accepts it.
            EXPECT_TRUE(connectTo(usPort).valid());
        }
        objSource.closeDestSource();
    }
}

// Every way a setup can fail: the messages in order, the connection Closed
// with its settings cleared, the created socket closed, and the source able
// to open again once the cause is gone.
TEST_F(SourceLifecycle, SetupFailuresCloseEverythingAndAllowAnotherOpen) {
    enum Fail { kSocket, kNonBlocking, kBind, kListen };
    struct Case {
        const char* pszName;
        uint32_t ulType;
        Fail eFail;
    } astCases[] = {
        {"client socket", PROTOCOL_TCP_CLIENT, kSocket},
        {"server socket", PROTOCOL_TCP_SERVER, kSocket},
        {"client non-blocking", PROTOCOL_TCP_CLIENT, kNonBlocking},
        {"server non-blocking", PROTOCOL_TCP_SERVER, kNonBlocking},
        {"client bind in use", PROTOCOL_TCP_CLIENT, kBind},
        {"server bind in use", PROTOCOL_TCP_SERVER, kBind},
        {"server listen", PROTOCOL_TCP_SERVER, kListen},
    };
    for (const Case& c : astCases) {
        SCOPED_TRACE(c.pszName);
        QELM_fault_reset();
        LogCapture log;
        bool bClient = c.ulType == PROTOCOL_TCP_CLIENT;
        std::string strSetup =
            bClient ? "[CTcpConnectObj::createClientSocket] " : "[CTcpConnectObj::createServerSocket] ";
        ExpectedLog stOpen{4, 1, "qw_tcp_source",
                           "[CTcpNetSource::openDestSource] " + kPrefix +
                               (bClient ? "failed to create tcp client socket."
                                        : "failed to create tcp server socket.")};

        Listener objHolder(0, "0.0.0.0");  // holds a port for the bind case
        uint16_t usPort = c.eFail == kBind ? objHolder.port() : 0;
        std::vector<ExpectedLog> vecExpected;
        switch (c.eFail) {
            case kSocket:
                QELM_fault_inject(QELM_FAULT_SOCKET, 24, 1);
                vecExpected = {
                    {4, 1, "tcp_connect_obj",
                     "[CTcpConnectObj::createTcpSocket] " + kPrefix +
                         "failed to create a tcp socket! system error is 24."},
                    {4, 1, "tcp_connect_obj", strSetup + kPrefix + "failed to create tcp socket object!"}};
                break;
            case kNonBlocking:
                QELM_fault_inject(QELM_FAULT_IOCTL, 25, 1);
                vecExpected = {
                    {4, kCodeMinusOne, "tcp_connect_obj",
                     "[CTcpConnectObj::setSocketOpt] " + kPrefix +
                         "failed to set non-blocking mode of socket! system error is 25."},
                    {4, 1, "tcp_connect_obj",
                     "[CTcpConnectObj::createTcpSocket] " + kPrefix + "failed to set socket option."},
                    {4, 1, "tcp_connect_obj", strSetup + kPrefix + "failed to create tcp socket object!"}};
                break;
            case kBind:
                vecExpected = {
                    {4, kCodeMinusOne, "tcp_connect_obj",
                     "[CTcpConnectObj::bindLocalAddr] " + kPrefix + "failed to bind the local address [" +
                         std::to_string(usPort) + "]! system error is " + errText(kErrAddrInUse)},
                    {4, 1, "tcp_connect_obj",
                     strSetup + kPrefix + "failed to bind local address to tcp socket object!"}};
                break;
            case kListen:
                QELM_fault_inject(QELM_FAULT_LISTEN, 95, 1);
                vecExpected = {
                    {4, kCodeMinusOne, "tcp_connect_obj",
                     "[CTcpConnectObj::listenClient] " + kPrefix +
                         "failed to open listen server for a remote client request. system error is 95."},
                    {4, 1, "tcp_connect_obj",
                     strSetup + kPrefix + "failed to open listen server for a remote client request."}};
                break;
        }
        vecExpected.push_back(stOpen);

        CTcpNetSource objSource(kPort, "fail");
        objSource.initSource(c.ulType);
        objSource.setLocalAddr("0.0.0.0", usPort);
        objSource.setRemoteAddr("127.0.0.1", 9);
        int lFds = countOpenFds();
        EXPECT_EQ(objSource.openDestSource(), ERR_OPEN_SOURCE_FAIL);
        expectLogs(log, vecExpected);
        EXPECT_EQ(countOpenFds(), lFds) << "the created socket is closed";

        // The source keeps its settings and its parse buffer: the next open
        // needs no setter and allocates nothing.
        objHolder.close();
        lFds = countOpenFds();
        log.clear();
        uint32_t ulMallocs = QELM_fault_calls(QELM_FAULT_MALLOC);
        EXPECT_EQ(objSource.openDestSource(), ERR_OK);
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), ulMallocs);
        EXPECT_EQ(countOpenFds(), lFds + 1);
        expectLogs(log, {});
        if (c.eFail == kBind) {
            EXPECT_EQ(localPort(CTcpConnectObjTestPeer(CTcpNetSourceTestPeer(objSource).connection()).socket()), usPort);
        }
        objSource.closeDestSource();
        EXPECT_EQ(countOpenFds(), lFds);
    }
}

// A receive buffer that cannot be set or read back is one level-3 notice,
// and the setup goes on.
TEST_F(SourceLifecycle, ReceiveBufferRefusalIsOneNotice) {
    struct Case {
        QELM_FaultPoint ePoint;
        int32_t lErrno;
        const char* pszText;
    } astCases[] = {
        {QELM_FAULT_SETSOCKOPT, 105,
         "failed to set databuffer size of socket receive! system error is 105."},
        {QELM_FAULT_GETSOCKOPT, 92,
         "failed to set databuffer size of socket receive!system error is 92."},
    };
    for (const Case& c : astCases) {
        for (uint32_t ulType : {PROTOCOL_TCP_CLIENT, PROTOCOL_TCP_SERVER}) {
            SCOPED_TRACE(std::string(c.pszText) + " type " + std::to_string(ulType));
            QELM_fault_reset();
            LogCapture log;
            CTcpNetSource objSource(kPort, "rcvbuf");
            objSource.initSource(ulType);
            objSource.setLocalAddr("0.0.0.0", 0);
            objSource.setRemoteAddr("127.0.0.1", 9);
            QELM_fault_inject(c.ePoint, c.lErrno, 1);
            EXPECT_EQ(objSource.openDestSource(), ERR_OK);
            std::vector<LogEntry> vec = log.entries();
            ASSERT_EQ(vec.size(), 1u);
            EXPECT_EQ(vec[0].level, 3);
            EXPECT_EQ(vec[0].code, kCodeMinusOne);
            EXPECT_EQ(vec[0].file, "tcp_connect_obj");
            EXPECT_EQ(vec[0].text, "[CTcpConnectObj::setSocketOpt] " + kPrefix + c.pszText);
            objSource.closeDestSource();
        }
    }
}

// On this machine's limits a setup either logs nothing or, where
// net.core.rmem_max caps the buffer, one level-3 notice with code 0.
TEST_F(SourceLifecycle, SuccessfulSetupLogsOnlyACappedBuffer) {
    LogCapture log;
    CTcpNetSource objSource(kPort, "quiet");
    objSource.initSource(PROTOCOL_TCP_SERVER);
    objSource.setLocalAddr("0.0.0.0", 0);
    ASSERT_EQ(objSource.openDestSource(), ERR_OK);
    std::vector<LogEntry> vec = log.entries();
    // The expectation depends on the machine, so the test asks for the limit first instead of
    // failing where the system grants less than was requested.
    if (recvBufCapped()) {
        ASSERT_EQ(vec.size(), 1u);
        EXPECT_EQ(vec[0].level, 3);
        EXPECT_EQ(vec[0].code, 0u);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test. The error number that follows is left unchecked, because in this case no call has
        // failed to set it.
        EXPECT_EQ(vec[0].text.rfind("[CTcpConnectObj::setSocketOpt] " + kPrefix +
                                        "failed to set databuffer size of socket receive!system error is ",
                                    0),
                  0u);
    } else {
        EXPECT_TRUE(vec.empty());
    }
}

// The reconnection limits pass through unchanged and in order: the budget
// always, the limit only when it is not 0.
TEST_F(SourceLifecycle, ReconnectParamsForwardToTheConnection) {
    CTcpNetSource objSource(kPort, "limits");
    CTcpConnectObjTestPeer objConn(CTcpNetSourceTestPeer(objSource).connection());
    struct Step {
        // Each step builds on the one before. In {0, 3} the limit 0 is ignored, so 5 remains from
        // the previous step while the budget becomes 3. In {7, 0} the budget 0 is taken as given.
        // The first step likewise turns the initial budget of 2400 into 0.
        uint32_t ulLimit, ulBudget, ulWantLimit, ulWantBudget;
    } astSteps[] = {{0, 0, 0, 0}, {5, 9, 5, 9}, {0, 3, 5, 3}, {7, 0, 7, 0}};
    for (const Step& s : astSteps) {
        objSource.setReconnectParam(s.ulLimit, s.ulBudget);
        EXPECT_EQ(objConn.maxRecvFailTimes(), s.ulWantLimit);
        EXPECT_EQ(objConn.maxConnectTimes(), s.ulWantBudget);
    }
}

// The NAT code is cut to 16 bytes with no terminator; the mode beside it is
// untouched by the copy. A short code is padded with zeros.
TEST_F(SourceLifecycle, NatCodeIsCutToSixteenBytes) {
    CTcpNetSource objSource(kPort, "nat");
    CTcpNetSourceTestPeer objPeer(objSource);
    // The 20-character code loses its last four characters. The next row stores "abc" over it and
    // expects 13 zeros, so leftovers of the longer code would show. A code of exactly 16 fills the
    // field, one with an inner NUL ends there, and an empty one clears all 16 bytes.
    struct Case {
        uint32_t ulMode;
        std::string strCode;
        std::string strStored;  // 16 bytes
    } astCases[] = {
        {1, "0123456789ABCDEFGHIJ", "0123456789ABCDEF"},
        {2, "abc", std::string("abc") + std::string(13, '\0')},
        {0xFFFFFFFF, "0123456789abcdef", "0123456789abcdef"},
        {1, std::string("ab\0cd", 5), std::string("ab") + std::string(14, '\0')},
        {3, "", std::string(16, '\0')},
    };
    // One source serves all rows on purpose: each code overwrites the previous one, which is what
    // makes the zero padding observable.
    for (const Case& c : astCases) {
        SCOPED_TRACE(c.strCode);
        objSource.setNatInfo(c.ulMode, c.strCode);
        const tagNatInfo& stNat = objPeer.natInfo();
        // The length must be given, because a full 16-byte code has no terminator and reading it
        // as a C string would run on into whatever follows.
        EXPECT_EQ(std::string(stNat.m_szNatCode, 16), c.strStored);
        EXPECT_EQ(stNat.m_ulNatMode, c.ulMode);
    }
}

// One full cycle with a real peer, then the next on the same object: the
// buffers, the rate counters, the attempt count and the read length start
// afresh, while the NAT settings, the limits, the recognised framing, the
// recovery state and the first-packet notice carry over.
TEST_F(SourceLifecycle, CloseAndReopenCarryOverExactlyTheKeptState) {
    CQWTime::setClockForTest(&fakeClock);
    g_llNow = 1000;
    LogCapture log;
    const int lFds = countOpenFds();
    const uint16_t usPort = freePort();
    CTcpNetSource objSource(kPort, "carry");
    objSource.setNatInfo(1, "0123456789ABCDEFGHIJ");
    objSource.setReconnectParam(3, 7);
    auto openServer = [&] {
        objSource.initSource(PROTOCOL_TCP_SERVER);
        objSource.setLocalAddr("127.0.0.1", usPort);
        objSource.setRemoteAddr("", 0);
        return objSource.openDestSource();
    };
    const Bytes probe = natProbe("0123456789ABCDEF");
    const std::string strNotice = "already receive one packet.";
    uint8_t acBuf[4096];
    auto readOnce = [&] {
        CMediaPacket objPacket(acBuf, sizeof acBuf);
        return objSource.readDataPacket(&objPacket);
    };

    // The first cycle recognises the '$' framing and raises the read length
    // to its frame of 3,004 bytes.
    ASSERT_EQ(openServer(), ERR_OK);
    Fd objClient = connectTo(usPort);
    ASSERT_TRUE(objClient.valid());
    Bytes payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 7);
    EXPECT_EQ(deliver(objSource, objClient.get(), payload), payload);
    EXPECT_EQ(recvExact(objClient.get(), probe.size()), probe);
    const uint8_t acReply[] = {'x'};
    ASSERT_EQ(objSource.sendDataPacket(acReply, 1, 0), ERR_OK);
    EXPECT_EQ(recvExact(objClient.get(), 5), (Bytes{'$', 0, 0, 1, 'x'}));
    EXPECT_EQ(log.count(strNotice), 1u);
    objSource.closeDestSource();
    EXPECT_TRUE(waitPeerClosed(objClient.get())) << "the accepted socket is closed";
    objClient.reset();
    expectIdle(objSource, log, lFds);
    EXPECT_EQ(objSource.getFilterName(), "carry");
    // The read length, which a host meets only as the bound of a receive in
    // pass-through, starts afresh.
    CTcpNetSourceTestPeer objPeer(objSource);
    EXPECT_EQ(objPeer.readLen(), 1320u);

    // The budget of 7 carried over and the attempts count from 0: eight
    // accept attempts without a peer, then the reads fail.
    g_llNow = 5000;
    ASSERT_EQ(openServer(), ERR_OK);
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(readOnce(), ERR_TIMEOUT) << "attempt " << i;
    EXPECT_EQ(readOnce(), ERR_READ_FAIL) << "the budget is used up";
    objSource.setReconnectParam(0, 0);  // no budget now; the limit stays 3

    // An RTP packet in RFC 4571 framing: the '$' framing of the first cycle
    // meets it, and re-detection moves on to RFC 4571.
    Fd objSecond = connectTo(usPort);
    ASSERT_TRUE(objSecond.valid());
    const Bytes rtp = rtpPacket(1, 1000, 0x5EED0001, 3000);
    ASSERT_TRUE(sendAll(objSecond.get(), prefixedFrame(rtp)));
    log.clear();
    EXPECT_EQ(readPacket(&objSource), rtp);
    EXPECT_EQ(recvExact(objSecond.get(), probe.size()), probe) << "the NAT settings carried over";
    EXPECT_EQ(log.count("pre-recognize as [1], and now is 2"), 1u) << "the '$' framing carried over";
    EXPECT_EQ(log.count(strNotice), 0u) << "once in the life of the object";
    g_llNow = 5000 + 2000;
    uint32_t ulRate = 0;
    EXPECT_EQ(objSource.getBitRate(&ulRate), ERR_OK);
    EXPECT_EQ(ulRate, (3002u * 100u / 2000u) * 80u) << "this cycle's bytes alone";

    // The limit of 3 carried over: the peer's close makes four failures,
    // and the fourth begins the reconnect.
    objSecond.reset();
    ASSERT_TRUE(waitUntil(
        [&] {
            readOnce();
            return log.count("Begin to reconnect TCP") != 0;
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    EXPECT_EQ(log.count("failed to receive packet"), 4u);

    // The recovery state, which a host sees only in how a later framing
    // error is recovered from, ends with the connection: the release goes
    // back to re-detection with no SSRC locked.
    objPeer.setResyncMode(3);
    objPeer.setLockedSsrc(0xABCD1234);
    objSource.closeDestSource();
    EXPECT_EQ(objPeer.resyncMode(), 2u);
    EXPECT_EQ(objPeer.lockedSsrc(), 0u);
    expectIdle(objSource, log, lFds);
}

// The connection is closed by the role it was set up in, even when the type
// was changed while open: no data socket is lost and nothing is left open.
TEST_F(SourceLifecycle, CloseFollowsTheRoleOfSetupNotTheCurrentType) {
    struct Case {
        uint32_t ulOpenType;
        uint32_t ulLaterType;
    } astCases[] = {{PROTOCOL_TCP_SERVER, PROTOCOL_TCP_CLIENT},
                    {PROTOCOL_TCP_CLIENT, PROTOCOL_TCP_SERVER}};
    for (const Case& c : astCases) {
        SCOPED_TRACE(c.ulOpenType);
        LogCapture log;
        int lFds = countOpenFds();
        Listener objServer;
        const bool bServer = c.ulOpenType == PROTOCOL_TCP_SERVER;
        const uint16_t usListenPort = bServer ? freePort() : 0;
        CTcpNetSource objSource(kPort, "role");
        objSource.initSource(c.ulOpenType);
        objSource.setLocalAddr("127.0.0.1", usListenPort);
        objSource.setRemoteAddr("127.0.0.1", objServer.port());
        ASSERT_EQ(objSource.openDestSource(), ERR_OK);

        // Connected once a frame of the peer's has come through.
        Fd objOther;
        if (bServer) {
            objOther = connectTo(usListenPort);
        } else {
            objOther = acceptConnectionOf(objSource, objServer);
        }
        ASSERT_TRUE(objOther.valid());
        EXPECT_EQ(deliver(objSource, objOther.get(), Bytes{7}), Bytes{7});

        ASSERT_EQ(objSource.initSource(c.ulLaterType), ERR_OK) << "accepted while open";
        objSource.closeDestSource();
        EXPECT_TRUE(waitPeerClosed(objOther.get())) << "the data socket was closed";
        if (bServer) {
            EXPECT_FALSE(connectTo(usListenPort).valid()) << "the listening socket was closed";
        }
        objOther.reset();
        objServer.close();
        EXPECT_EQ(countOpenFds(), lFds);
    }
}

// Opening an open source closes the sockets it holds before setting up
// again; the parse buffer keeps its bytes, which the next peer completes.
TEST_F(SourceLifecycle, OpenOnOpenSourceReplacesTheSockets) {
    LogCapture log;
    uint16_t usPort = freePort();
    CTcpNetSource objSource(kPort, "reopen");
    objSource.initSource(PROTOCOL_TCP_SERVER);
    objSource.setLocalAddr("0.0.0.0", usPort);
    int lFds = countOpenFds();
    ASSERT_EQ(objSource.openDestSource(), ERR_OK);
    int lFdsOpen = countOpenFds();
    EXPECT_EQ(lFdsOpen, lFds + 1);

    Bytes payload{1, 2, 3, 4, 5, 6, 7, 8};
    Bytes frame = dollarFrame(payload);
    Fd objFirst = connectTo(usPort);
    ASSERT_TRUE(objFirst.valid());
    ASSERT_TRUE(sendAll(objFirst.get(), Bytes(frame.begin(), frame.begin() + 3)));
    // Read until the three bytes are taken from the plug-in's socket.
    uint8_t acBuf[64];
    int iPluginEnd = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
            CMediaPacket objPacket(acBuf, sizeof acBuf);
            EXPECT_NE(objSource.readDataPacket(&objPacket), ERR_OK);
            if (iPluginEnd < 0) iPluginEnd = otherEndOf(objFirst.get());
            return iPluginEnd >= 0 && unreadBytes(iPluginEnd) == 0;
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    const uint32_t ulMallocs = QELM_fault_calls(QELM_FAULT_MALLOC);

    ASSERT_EQ(objSource.openDestSource(), ERR_OK) << "the same port binds again";
    EXPECT_TRUE(waitPeerClosed(objFirst.get())) << "the accepted socket was closed";
    objFirst.reset();
    EXPECT_EQ(countOpenFds(), lFdsOpen) << "one listening socket, no accepted one";
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), ulMallocs) << "the parse buffer is kept";

    Fd objSecond = connectTo(usPort);
    ASSERT_TRUE(objSecond.valid());
    ASSERT_TRUE(sendAll(objSecond.get(), Bytes(frame.begin() + 3, frame.end())));
    EXPECT_EQ(readPacket(&objSource), payload);

    objSource.closeDestSource();
    objSecond.reset();
    EXPECT_EQ(countOpenFds(), lFds);

    // The client role likewise keeps one socket.
    Listener objServer;
    objSource.initSource(PROTOCOL_TCP_CLIENT);
    objSource.setLocalAddr("0.0.0.0", 0);
    objSource.setRemoteAddr("127.0.0.1", objServer.port());
    lFds = countOpenFds();
    ASSERT_EQ(objSource.openDestSource(), ERR_OK);
    ASSERT_EQ(objSource.openDestSource(), ERR_OK);
    EXPECT_EQ(countOpenFds(), lFds + 1);
    objSource.closeDestSource();
    EXPECT_EQ(countOpenFds(), lFds);
}
