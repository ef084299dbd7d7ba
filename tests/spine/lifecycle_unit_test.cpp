// Lifecycle of the source object and socket setup of its connection, seen
// from inside: buffers, settings and handles in each state, what carries over
// a close and a reopen, and what a failed setup leaves behind.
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

// Compares the whole structure byte by byte, padding included, so an address in which just the
// port and IP were cleared would still count as non-zero. sizeof on the reference gives the size
// of the structure, not of a pointer.
bool isZero(const QELM_sockaddr_in& stAddr) {
    static const uint8_t acZero[sizeof stAddr] = {0};
    return std::memcmp(&stAddr, acZero, sizeof stAddr) == 0;
}

// The connection is Closed: no handle, no settings, no connection state.
void expectConnectionClosed(CTcpConnectObj& objConn) {
    // The reconnection limits are left out of this check because they survive a close:
    // CloseAndReopenCarryOverExactlyTheKeptState still finds 3 and 7 after one. Connect type 0 is
    // also the client role's value, so it is the invalid handles that tell a closed connection
    // from an open client.
    CTcpConnectObjTestPeer objPeer(objConn);
    EXPECT_EQ(objPeer.socket(), QELM_INVALID_SOCKET);
    EXPECT_EQ(objPeer.recvSocket(), QELM_INVALID_SOCKET);
    EXPECT_EQ(objPeer.connectType(), 0u);
    EXPECT_EQ(objPeer.localIP(), "");
    EXPECT_EQ(objPeer.remoteIP(), "");
    EXPECT_EQ(objPeer.localPort(), 0);
    EXPECT_EQ(objPeer.remotePort(), 0);
    EXPECT_TRUE(isZero(objPeer.localAddr()));
    EXPECT_TRUE(isZero(objPeer.remoteAddr()));
    EXPECT_EQ(objPeer.connected(), 0u);
    EXPECT_EQ(objPeer.connectTimes(), 0u);
}

// Released: no buffers, no settings, counters at their start values.
void expectReleased(CTcpNetSource& objSource) {
    // This state holds both for a newly built source and for one that was closed, so the tests use
    // it for either. The first-packet flag, stream type, resync mode, locked SSRC, rate start and
    // NAT settings are not checked here, because a close keeps them.
    CTcpNetSourceTestPeer objPeer(objSource);
    EXPECT_EQ(objPeer.bufStart(), nullptr);
    EXPECT_EQ(objPeer.startAddr(), nullptr);
    EXPECT_EQ(objPeer.endAddr(), nullptr);
    EXPECT_EQ(objPeer.freeLen(), 0u);
    EXPECT_EQ(objPeer.sendBuf(), nullptr);
    EXPECT_EQ(objPeer.sendLen(), 0u);
    EXPECT_EQ(objPeer.opened(), 0u);
    EXPECT_EQ(objPeer.protocolType(), 0u);
    EXPECT_EQ(objPeer.localIP(), "");
    EXPECT_EQ(objPeer.remoteIP(), "");
    EXPECT_EQ(objPeer.localPort(), 0);
    EXPECT_EQ(objPeer.remotePort(), 0);
    // The read length grows when a longer frame arrives, so a release has to bring it back to
    // 1320. A source that has received nothing passes this line trivially; the test with the
    // 3000-byte payload is the one that exercises it.
    EXPECT_EQ(objPeer.readLen(), 1320u);
    EXPECT_EQ(objPeer.recvBytes(), 0u);
    EXPECT_EQ(objPeer.recvCount(), 0u);
    EXPECT_EQ(objPeer.bitRate(), 0u);
    expectConnectionClosed(objPeer.connection());
}

// A fresh parse buffer: empty, all of it free.
void expectFreshBuffer(CTcpNetSource& objSource) {
    CTcpNetSourceTestPeer objPeer(objSource);
    // A fatal assertion in a helper leaves the helper, not the test that called it. Here it stops
    // the pointer comparisons below from passing with three null pointers.
    ASSERT_NE(objPeer.bufStart(), nullptr);
    EXPECT_EQ(objPeer.startAddr(), objPeer.bufStart());
    EXPECT_EQ(objPeer.endAddr(), objPeer.bufStart());
    // The free length must equal the full capacity while both data pointers sit at the start of
    // the buffer. Bytes left over from an earlier connection would make it smaller.
    EXPECT_EQ(objPeer.freeLen(), 65528u);
}

// Reads until the connection attempt of the read path has come up.
bool readUntilConnected(CTcpNetSource& objSource) {
    // The inner test peer is a temporary that is gone after this statement. The connection it
    // hands out belongs to the source, so objConn stays usable as long as the source lives.
    CTcpConnectObjTestPeer objConn(CTcpNetSourceTestPeer(objSource).connection());
    uint8_t acBuf[64];
    // Connecting and accepting make progress inside readDataPacket, so the condition has to keep
    // reading and not just watch the flag. The read results are ignored, and a packet that arrived
    // here would be lost, so the peer should send nothing until this returns. The result is false
    // if the connection did not come up in time.
    return waitUntil(
        [&] {
            CMediaPacket objPacket(acBuf, sizeof acBuf);
            objSource.readDataPacket(&objPacket);
            return objConn.connected() != 0;
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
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

// The descriptor count is taken before the source is built and the fault counters were zeroed in
// SetUp, so the zero counts and the equal descriptor total at the end cover the constructor
// itself.
TEST_F(SourceLifecycle, ConstructionDoesNoIoAndAllocatesNothing) {
    LogCapture log;
    int lFds = countOpenFds();
    CTcpNetSource objSource(kPort, "fresh");
    CTcpNetSourceTestPeer objPeer(objSource);
    expectReleased(objSource);
    // The flag starts at 1 and drops to 0 once a packet has been read. It does not return to 1 on
    // close, so this start value is seen just on a source that has never received.
    EXPECT_EQ(objPeer.firstPacket(), 1u);
    EXPECT_EQ(objPeer.streamType(), 0u);
    EXPECT_EQ(objPeer.psStream(), 0u);
    EXPECT_EQ(objPeer.resyncMode(), 2u);
    EXPECT_EQ(objPeer.lockedSsrc(), 0u);
    EXPECT_EQ(objPeer.rateStartTime(), 0);
    const tagNatInfo& stNat = objPeer.natInfo();
    EXPECT_EQ(stNat.m_ulNatMode, 0u);
    // The code field has no terminator, so its 16 bytes are compared as raw memory; a string
    // comparison could run past the end of the array.
    EXPECT_EQ(std::memcmp(stNat.m_szNatCode, std::string(16, '\0').data(), 16), 0);
    CTcpConnectObjTestPeer objConn(objPeer.connection());
    // These are the limits in force when setReconnectParam is never called: a budget of 2400
    // connection attempts and a receive-failure limit of 0.
    EXPECT_EQ(objConn.maxConnectTimes(), 2400u);
    EXPECT_EQ(objConn.maxRecvFailTimes(), 0u);
    EXPECT_EQ(objConn.recvFailTimes(), 0u);
    EXPECT_EQ(objSource.getFilterName(), "fresh");
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), 0u);
    EXPECT_EQ(countOpenFds(), lFds);
    EXPECT_TRUE(log.entries().empty());
}

// Close on a never-opened source frees and closes nothing and logs nothing,
// but clears the type and the addresses; a second close changes nothing;
// destroying such a source logs nothing either.
TEST_F(SourceLifecycle, CloseOfNeverOpenedSourceClearsSettingsOnly) {
    // The log capture is declared outside the inner scope so that it is still recording when the
    // source is destroyed at the closing brace.
    LogCapture log;
    int lFds = countOpenFds();
    {
        CTcpNetSource objSource(kPort, "idle");
        objSource.initSource(PROTOCOL_TCP_SERVER);
        objSource.setLocalAddr("127.0.0.1", 5000);
        objSource.setRemoteAddr("127.0.0.2", 6000);
        objSource.closeDestSource();
        expectReleased(objSource);
        objSource.closeDestSource();
        expectReleased(objSource);
        // The filter name comes from the constructor and is not a setting of the connection, so it
        // outlives both closes.
        EXPECT_EQ(objSource.getFilterName(), "idle");
    }
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 0u);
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
    CTcpNetSource objSource(kPort, "noType");
    CTcpNetSourceTestPeer objPeer(objSource);
    // No initSource call came before, so the type is still 0. The buffer is allocated before the
    // type is looked at, which is why this failure leaves one behind.
    EXPECT_EQ(objSource.openDestSource(), ERR_INVALID_PROTOCOL);
    expectLogs(log, {{3, 14304, "qw_tcp_source",
                      "[CTcpNetSource::openDestSource] " + kPrefix + "Invalid protocol type 0."}});
    expectFreshBuffer(objSource);
    EXPECT_EQ(objPeer.opened(), 0u);
    // The address is remembered so that the later opens can be shown to reuse this very buffer; a
    // free followed by a new allocation is ruled out by the malloc count, which stays at 1 through
    // three opens.
    uint8_t* pcBuf = objPeer.bufStart();

    EXPECT_EQ(objSource.openDestSource(), ERR_INVALID_PROTOCOL);
    EXPECT_EQ(objPeer.bufStart(), pcBuf);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u) << "the buffer survives a failed open";

    objSource.initSource(PROTOCOL_TCP_SERVER);
    objSource.setLocalAddr("0.0.0.0", 0);
    EXPECT_EQ(objSource.openDestSource(), ERR_OK);
    EXPECT_EQ(objPeer.bufStart(), pcBuf);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u);

    objSource.closeDestSource();
    expectReleased(objSource);
    EXPECT_EQ(objSource.openDestSource(), ERR_INVALID_PROTOCOL) << "the release cleared the type";
}

TEST_F(SourceLifecycle, FailedAllocationLeavesTheSourceIdle) {
    LogCapture log;
    CTcpNetSource objSource(kPort, "noMem");
    objSource.initSource(PROTOCOL_TCP_SERVER);
    objSource.setLocalAddr("0.0.0.0", 0);
    // The injection makes one allocation fail with error 12 and is then used up. The open at the
    // end of the test therefore succeeds without a fault reset.
    QELM_fault_inject(QELM_FAULT_MALLOC, 12, 1);
    EXPECT_EQ(objSource.openDestSource(), ERR_NO_MEMORY);
    expectLogs(log, {{4, 3, "qw_tcp_source",
                      "[CTcpNetSource::openDestSource] " + kPrefix +
                          "Failed to malloc memory, system error is 12"}});
    CTcpNetSourceTestPeer objPeer(objSource);
    EXPECT_EQ(objPeer.bufStart(), nullptr);
    EXPECT_EQ(objPeer.opened(), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), 0u) << "no socket without a buffer";
    // The type and local address were not given again: a failed allocation must leave the
    // configured settings in place so that a plain retry works.
    EXPECT_EQ(objSource.openDestSource(), ERR_OK);
}

TEST_F(SourceLifecycle, OpenSetsUpTheRoleAndStampsTheRateStart) {
    CQWTime::setClockForTest(&fakeClock);
    // Set before the open, because openDestSource reads the clock to stamp the rate start.
    g_llNow = 777;
    struct Case {
        uint32_t ulType;
        uint32_t ulRole;
        // In the client role one socket both connects and carries data, so the two handles are
        // equal. In the server role the first handle listens, and the data handle stays invalid
        // until a read accepts a peer.
        bool bSameHandles;
    } astCases[] = {{PROTOCOL_TCP_CLIENT, 0, true}, {PROTOCOL_TCP_SERVER, 1, false}};
    for (const Case& c : astCases) {
        SCOPED_TRACE(c.ulType);
        CTcpNetSource objSource(kPort, "open");
        CTcpNetSourceTestPeer objPeer(objSource);
        objSource.initSource(c.ulType);
        objSource.setLocalAddr("127.0.0.1", 0);
        objSource.setRemoteAddr("127.0.0.1", 9);
        ASSERT_EQ(objSource.openDestSource(), ERR_OK);
        EXPECT_EQ(objPeer.opened(), 1u);
        expectFreshBuffer(objSource);
        EXPECT_EQ(objPeer.rateStartTime(), 777);
        EXPECT_EQ(objPeer.sendBuf(), nullptr) << "allocated by the first send only";
        CTcpConnectObjTestPeer objConn(objPeer.connection());
        // The client role is 0, the same value a closed connection shows, so this check alone
        // would not prove that the client was set up. The socket check on the next line does.
        EXPECT_EQ(objConn.connectType(), c.ulRole);
        EXPECT_NE(objConn.socket(), QELM_INVALID_SOCKET);
        if (c.bSameHandles) {
            EXPECT_EQ(objConn.recvSocket(), objConn.socket());
        } else {
            EXPECT_EQ(objConn.recvSocket(), QELM_INVALID_SOCKET);
        }
        EXPECT_EQ(objConn.localIP(), "127.0.0.1");
        EXPECT_EQ(objConn.remoteIP(), "127.0.0.1");
        EXPECT_EQ(objConn.remotePort(), 9);
        EXPECT_EQ(objConn.connected(), 0u);
        EXPECT_EQ(objConn.localAddr().sin_family, 2);
        EXPECT_EQ(objConn.localAddr().sin_addr, 0u) << "bound to the wildcard address";
        EXPECT_EQ(objConn.localAddr().sin_port, 0) << "port 0 as configured";
        objSource.closeDestSource();
        expectReleased(objSource);
        EXPECT_EQ(objPeer.rateStartTime(), 777) << "the release keeps the rate start";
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
    // The steps in the order a setup reaches them. The later a step fails, the more there is to
    // undo: a failed kSocket has no descriptor to close, while the other three already hold one.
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
        // One test runs all seven cases, so counters and injections from the previous case are
        // cleared here; SetUp runs just once for the whole table.
        QELM_fault_reset();
        LogCapture log;
        bool bClient = c.ulType == PROTOCOL_TCP_CLIENT;
        std::string strSetup =
            bClient ? "[CTcpConnectObj::createClientSocket] " : "[CTcpConnectObj::createServerSocket] ";
        // The outermost message, from the source itself. It is the same whatever step failed, so
        // it is appended after the switch as the last expected line.
        ExpectedLog stOpen{4, 1, "qw_tcp_source",
                           "[CTcpNetSource::openDestSource] " + kPrefix +
                               (bClient ? "failed to create tcp client socket."
                                        : "failed to create tcp server socket.")};

        Listener objHolder(0, "0.0.0.0");  // holds a port for the bind case
        // The holder exists in all cases, but its port is handed to the source in the bind cases
        // alone. The others use port 0, which cannot collide, so the injected fault is the sole
        // cause of failure.
        uint16_t usPort = c.eFail == kBind ? objHolder.port() : 0;
        std::vector<ExpectedLog> vecExpected;
        // Messages are expected from the inside out: the failing call first, then its callers. A
        // non-blocking failure, for example, gives setSocketOpt, createTcpSocket, the role's setup
        // and finally openDestSource, four lines in all.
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
            // Nothing is injected here. The conflict is real, because objHolder is listening on
            // usPort, and it lasts until the holder is closed further down.
            case kBind:
                vecExpected = {
                    {4, kCodeMinusOne, "tcp_connect_obj",
                     "[CTcpConnectObj::bindLocalAddr] " + kPrefix + "failed to bind the local address [" +
                         std::to_string(usPort) + "]! system error is " + errText(kErrAddrInUse)},
                    {4, 1, "tcp_connect_obj",
                     strSetup + kPrefix + "failed to bind local address to tcp socket object!"}};
                break;
            // There is no client row for this step, since the client role does not listen.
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
        CTcpNetSourceTestPeer objPeer(objSource);
        objSource.initSource(c.ulType);
        objSource.setLocalAddr("0.0.0.0", usPort);
        objSource.setRemoteAddr("127.0.0.1", 9);
        // Counted after the holder has opened its socket and just before the open, so a difference
        // can come from nothing but the failed setup.
        int lFds = countOpenFds();
        EXPECT_EQ(objSource.openDestSource(), ERR_OPEN_SOURCE_FAIL);
        expectLogs(log, vecExpected);
        EXPECT_EQ(objPeer.opened(), 0u);
        EXPECT_NE(objPeer.bufStart(), nullptr) << "Failed open keeps the parse buffer";
        expectConnectionClosed(objPeer.connection());
        EXPECT_EQ(countOpenFds(), lFds) << "the created socket is closed";
        // The connection's copy of the settings is wiped, but the source holds its own. The retry
        // below relies on that: it opens without calling initSource or the address setters again.
        EXPECT_EQ(objPeer.protocolType(), c.ulType) << "the source keeps its own settings";

        // Frees the port for the bind cases. This also closes a descriptor of the test, so the
        // baseline has to be counted again on the next line.
        objHolder.close();
        lFds = countOpenFds();
        log.clear();
        EXPECT_EQ(objSource.openDestSource(), ERR_OK);
        EXPECT_EQ(objPeer.opened(), 1u);
        expectLogs(log, {});
        if (c.eFail == kBind) {
            // The retry must get the very port that was refused before, not one chosen by the
            // system.
            EXPECT_EQ(localPort(CTcpConnectObjTestPeer(objPeer.connection()).socket()), usPort);
        }
        objSource.closeDestSource();
        EXPECT_EQ(countOpenFds(), lFds);
    }
}

// A receive buffer that cannot be set or read back is one level-3 notice,
// and the setup goes on.
TEST_F(SourceLifecycle, ReceiveBufferRefusalIsOneNotice) {
    // The two expected texts differ by a space after the exclamation mark, and they are compared
    // in full, so both must be kept character for character.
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
            // The count is exactly one even on a machine that caps the buffer. A refused call must
            // therefore end the buffer step and not go on to report a size mismatch as well.
            ASSERT_EQ(vec.size(), 1u);
            EXPECT_EQ(vec[0].level, 3);
            // This code tells a refused call from a buffer that was merely capped, which is logged
            // at the same level with code 0.
            EXPECT_EQ(vec[0].code, kCodeMinusOne);
            EXPECT_EQ(vec[0].file, "tcp_connect_obj");
            EXPECT_EQ(vec[0].text, "[CTcpConnectObj::setSocketOpt] " + kPrefix + c.pszText);
            EXPECT_EQ(CTcpNetSourceTestPeer(objSource).opened(), 1u);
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

// One full cycle with a real peer: afterwards the buffers, counters, read
// length and addresses start afresh, while the NAT settings, the limits, the
// recognised framing and the first-packet flag carry over into the next open.
TEST_F(SourceLifecycle, CloseAndReopenCarryOverExactlyTheKeptState) {
    CQWTime::setClockForTest(&fakeClock);
    g_llNow = 1000;
    LogCapture log;
    CTcpNetSource objSource(kPort, "carry");
    CTcpNetSourceTestPeer objPeer(objSource);
    // Taken once and used across the close and the reopen: the connection object is part of the
    // source and is reset in place, not replaced.
    CTcpConnectObjTestPeer objConn(objPeer.connection());
    objSource.setNatInfo(2, "0123456789ABCDEFGHIJ");
    objSource.setReconnectParam(3, 7);
    objSource.initSource(PROTOCOL_TCP_SERVER);
    objSource.setLocalAddr("127.0.0.1", 0);
    objSource.setRemoteAddr("", 0);
    ASSERT_EQ(objSource.openDestSource(), ERR_OK);

    Fd objClient = connectTo(localPort(objConn.socket()));
    ASSERT_TRUE(objClient.valid());
    // 3000 bytes are well above the initial read length of 1320, so receiving this frame has to
    // raise the read length. That gives the later check for 1320 something to prove.
    Bytes payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 7);
    ASSERT_TRUE(sendAll(objClient.get(), dollarFrame(payload)));
    EXPECT_EQ(readPacket(&objSource), payload);
    const uint8_t acReply[] = {'x'};
    ASSERT_EQ(objSource.sendDataPacket(acReply, 1, 0), ERR_OK);
    // The reply carries a 4-byte header before its single byte: '$', 0, then the length 1 as two
    // bytes with the high one first. Sending it also allocates the send buffer, so the close has
    // one to release.
    EXPECT_EQ(recvExact(objClient.get(), 5), (Bytes{'$', 0, 0, 1, 'x'}));

    // From here to the setters the test makes sure the state really differs from that of a fresh
    // source. If it did not, the checks after the close could not tell kept values from reset
    // ones.
    ASSERT_EQ(objPeer.firstPacket(), 0u);
    uint32_t ulStreamType = objPeer.streamType();
    ASSERT_NE(ulStreamType, 0u);
    EXPECT_GT(objPeer.readLen(), 1320u) << "raised to the longest frame";
    EXPECT_GT(objPeer.recvBytes(), 0u);
    EXPECT_NE(objPeer.sendBuf(), nullptr);
    // The resync mode and the SSRC are set directly to values other than their start values of 2
    // and 0, so a reset on close would be noticed.
    objPeer.setResyncMode(3);
    objPeer.setLockedSsrc(0xABCD1234);

    objSource.closeDestSource();
    EXPECT_TRUE(waitPeerClosed(objClient.get())) << "the accepted socket is closed";
    expectReleased(objSource);
    EXPECT_EQ(objPeer.firstPacket(), 0u);
    EXPECT_EQ(objPeer.streamType(), ulStreamType);
    EXPECT_EQ(objPeer.resyncMode(), 3u);
    EXPECT_EQ(objPeer.lockedSsrc(), 0xABCD1234u);
    EXPECT_EQ(objPeer.rateStartTime(), 1000);
    EXPECT_EQ(std::string(objPeer.natInfo().m_szNatCode, 16), "0123456789ABCDEF");
    EXPECT_EQ(objPeer.natInfo().m_ulNatMode, 2u);
    EXPECT_EQ(objConn.maxRecvFailTimes(), 3u);
    EXPECT_EQ(objConn.maxConnectTimes(), 7u);
    EXPECT_EQ(objSource.getFilterName(), "carry");

    // The clock moves on so that the stamp of the second open, 5000, can be told from the 1000
    // that the close left in place.
    g_llNow = 5000;
    // The close cleared the type and the addresses, so they must be given again; without a type
    // the open would end in ERR_INVALID_PROTOCOL. The NAT settings and limits are not repeated,
    // since they carry over.
    objSource.initSource(PROTOCOL_TCP_SERVER);
    objSource.setLocalAddr("127.0.0.1", 0);
    ASSERT_EQ(objSource.openDestSource(), ERR_OK);
    expectFreshBuffer(objSource);
    EXPECT_EQ(objPeer.rateStartTime(), 5000);
    EXPECT_EQ(objPeer.streamType(), ulStreamType);
    EXPECT_EQ(objPeer.firstPacket(), 0u);
    EXPECT_EQ(objConn.connectTimes(), 0u);
    EXPECT_EQ(objConn.maxConnectTimes(), 7u);
    objSource.closeDestSource();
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
        // Counted before the listener opens, so the listener and the accepted or connected peer
        // must both be closed before the final comparison.
        int lFds = countOpenFds();
        Listener objServer;
        CTcpNetSource objSource(kPort, "role");
        CTcpNetSourceTestPeer objPeer(objSource);
        CTcpConnectObjTestPeer objConn(objPeer.connection());
        objSource.initSource(c.ulOpenType);
        objSource.setLocalAddr("127.0.0.1", 0);
        objSource.setRemoteAddr("127.0.0.1", objServer.port());
        ASSERT_EQ(objSource.openDestSource(), ERR_OK);

        Fd objOther;
        uint16_t usListenPort = 0;
        if (c.ulOpenType == PROTOCOL_TCP_SERVER) {
            usListenPort = localPort(objConn.socket());
            // The peer has to connect before the reads below, because the server role accepts a
            // waiting connection from inside a read. The client case runs the other way round: the
            // reads connect first, and the listener accepts afterwards.
            objOther = connectTo(usListenPort);
        }
        ASSERT_TRUE(readUntilConnected(objSource));
        if (c.ulOpenType == PROTOCOL_TCP_CLIENT) {
            objOther = objServer.accept();
        }
        ASSERT_TRUE(objOther.valid());

        // This changes the type stored in the source but not the connection's role. A server holds
        // two different sockets and a client one socket under two handles, so closing by the new
        // type would treat the handles wrongly and could leave a socket open.
        ASSERT_EQ(objSource.initSource(c.ulLaterType), ERR_OK) << "accepted while open";
        objSource.closeDestSource();
        EXPECT_TRUE(waitPeerClosed(objOther.get())) << "the data socket was closed";
        expectConnectionClosed(objPeer.connection());
        if (usListenPort != 0) {
            // A refused connect shows that the listening socket is gone too; the data socket was
            // checked separately above.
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
    // A fixed port, not 0, so that the second open has to bind the same port again while a
    // connection accepted from it still exists.
    uint16_t usPort = freePort();
    CTcpNetSource objSource(kPort, "reopen");
    CTcpNetSourceTestPeer objPeer(objSource);
    CTcpConnectObjTestPeer objConn(objPeer.connection());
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
    // The frame is 12 bytes, a 4-byte header and 8 of payload. Sending 3 of them cuts it inside
    // the header, so the source can't yet know the frame's length.
    ASSERT_TRUE(sendAll(objFirst.get(), Bytes(frame.begin(), frame.begin() + 3)));
    uint8_t acBuf[64];
    ASSERT_TRUE(waitUntil(
        [&] {
            CMediaPacket objPacket(acBuf, sizeof acBuf);
            // An incomplete frame must never come out as a packet, so each of these reads has to
            // fail while the bytes gather in the parse buffer.
            EXPECT_NE(objSource.readDataPacket(&objPacket), ERR_OK);
            return objPeer.buffered() == 3;
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    uint8_t* pcBuf = objPeer.bufStart();

    ASSERT_EQ(objSource.openDestSource(), ERR_OK) << "the same port binds again";
    EXPECT_TRUE(waitPeerClosed(objFirst.get())) << "the accepted socket was closed";
    objFirst.reset();
    // The test's own end of the first connection was closed just above. The total matches the
    // first open only if the source has also given up both its old listening socket and the
    // accepted one.
    EXPECT_EQ(countOpenFds(), lFdsOpen) << "one listening socket, no accepted one";
    EXPECT_EQ(objPeer.bufStart(), pcBuf);
    EXPECT_EQ(objPeer.buffered(), 3u);
    EXPECT_EQ(objConn.connectTimes(), 0u);
    EXPECT_EQ(objConn.recvSocket(), QELM_INVALID_SOCKET);

    Fd objSecond = connectTo(usPort);
    ASSERT_TRUE(objSecond.valid());
    // The second peer sends the remaining 9 bytes. With the 3 kept from the first peer they make
    // up the 12-byte frame, so the payload can be read only if the reopen left the buffered bytes
    // alone.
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
    // Counted after the listener has opened, so one extra descriptor after two opens in a row
    // means that the second open closed the first one's socket.
    lFds = countOpenFds();
    ASSERT_EQ(objSource.openDestSource(), ERR_OK);
    ASSERT_EQ(objSource.openDestSource(), ERR_OK);
    EXPECT_EQ(countOpenFds(), lFds + 1);
    // After the second open both handles must name the new socket; a stale receive handle would
    // point to a descriptor that is already closed.
    EXPECT_EQ(objConn.recvSocket(), objConn.socket());
    objSource.closeDestSource();
    EXPECT_EQ(countOpenFds(), lFds);
}
