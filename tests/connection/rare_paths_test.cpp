// Paths of the connection that ordinary streams seldom take: an accept poll
// that wakes without a connection waiting, a connect attempt that finds the
// connection made by an earlier one, and a reconnect whose new socket cannot
// be bound.

#include <cerrno>

#include "conn_fixture.h"

using namespace qwtest;

namespace {

class RarePathsTest : public ConnTest {};

#if !defined(_WIN32)  // Windows refuses to shut down a listening socket
// A listening socket shut down for reading stops listening: its poll wakes
// with the hang-up bit and without the readable one. That is no connection:
// the attempt is a time-out with one level-4 record of the events, every
// time, and the object is torn down cleanly afterwards.
TEST_F(RarePathsTest, AcceptPollWithoutReadableBitIsATimeOut) {
    setUpServer();
    const int iFdsBefore = countOpenFds();
    ASSERT_EQ(::shutdown(m_peer.socket(), SHUT_RD), 0);
    const std::string strEvent = msg("acceptClient", "pool event is " + std::to_string(POLLHUP) + ".");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recv(), ERR_TIMEOUT);
    }
    EXPECT_EQ(countOf(strEvent), 3u);
    expectLogged(strEvent, QW_LOG_ERROR, ERR_TIMEOUT);
    EXPECT_EQ(m_peer.recvSocket(), QELM_INVALID_SOCKET);  // nothing accepted
    EXPECT_EQ(m_peer.connected(), 0u);
    EXPECT_EQ(countOpenFds(), iFdsBefore);
    m_obj.closeSocket();
    EXPECT_EQ(countOpenFds(), iFdsBefore - 1);
}
#endif

// A peer that accepts and stays silent: the first attempt's poll for data
// times out although the handshake completes. Some systems then report the
// next connect on that socket as already connected; Linux reports success
// once first, so the seam stands in for that answer, on a socket that is
// connected indeed. That is the connection coming up, with no failure
// logged, and the stream flows on it.
TEST_F(RarePathsTest, ConnectReportingAlreadyConnectedIsTheConnection) {
    Listener server;
    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", server.port()), ERR_OK);
    m_log.clear();
    EXPECT_EQ(recv(), ERR_TIMEOUT);  // connect started, no data within the poll
    Fd peer = server.accept();      // the handshake is done: the socket is connected
    ASSERT_TRUE(peer.valid());
    QELM_fault_inject(QELM_FAULT_CONNECT, EISCONN, 1);
    EXPECT_EQ(recv(), ERR_TCP_CONNECTED);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 2u);  // one connect call per attempt
    EXPECT_EQ(m_peer.connectTimes(), 2u);
    EXPECT_EQ(m_peer.connected(), 1u);
    const std::vector<LogEntry> vecRecords = m_log.entries();
    ASSERT_EQ(vecRecords.size(), 1u);  // the first attempt's time-out, no failure
    EXPECT_EQ(vecRecords[0].text, msg("connectServer", "failed to connect tcp server for timeout."));
    EXPECT_EQ(vecRecords[0].level, QW_LOG_DEBUG);
    EXPECT_EQ(vecRecords[0].code, ERR_TIMEOUT);

    ASSERT_TRUE(sendAll(peer.get(), Bytes{'u', 'p'}));
    EXPECT_EQ(recvBytes(2), (Bytes{'u', 'p'}));
}

// A client-role reconnect on a fixed local port whose new socket cannot be
// bound (the port taken meanwhile): the half-made socket is closed at once,
// however often it happens, the call fails with both records, and once the
// port can be bound again the reconnect goes through on it.
TEST_F(RarePathsTest, ReconnectBindFailureClosesTheNewSocket) {
    Listener server;
    const uint16_t usLocal = freePort();
    m_obj.setReconnectParam(1, 0);
    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", usLocal, "127.0.0.1", server.port()), ERR_OK);
    recvUntilConnected();
    Fd peer1 = server.accept();
    ASSERT_TRUE(peer1.valid());
    peer1.reset();
    const int iFdsConnected = countOpenFds();
    recvUntilFailures(2);

    QELM_fault_inject(QELM_FAULT_BIND, EADDRINUSE, -1);
    m_log.clear();
    const uint32_t ulSocketsBefore = QELM_fault_calls(QELM_FAULT_SOCKET);
    constexpr uint32_t kTries = 5;
    for (uint32_t i = 0; i < kTries; ++i) {
        EXPECT_EQ(recv(), ERR_READ_FAIL);
        EXPECT_EQ(m_peer.socket(), QELM_INVALID_SOCKET);
        EXPECT_EQ(m_peer.recvSocket(), QELM_INVALID_SOCKET);
        // The old connection's socket is gone and no new one stays open.
        EXPECT_EQ(countOpenFds(), iFdsConnected - 1);
    }
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET) - ulSocketsBefore, kTries);  // one new socket each
    const std::string strBind =
        msg("bindLocalAddr", "failed to bind the local address [" + std::to_string(usLocal) +
                                 "]! system error is " + std::to_string(EADDRINUSE) + ".");
    const std::string strRenew = msg("renewClientSocket", "failed to renew tcp socket object for reconnect!");
    EXPECT_EQ(countOf(strBind), kTries);
    EXPECT_EQ(countOf(strRenew), kTries);
    expectLogged(strBind, QW_LOG_ERROR, 0xFFFFFFFFUL);  // the failed call's -1
    expectLogged(strRenew, QW_LOG_ERROR, ERR_FAIL);

    QELM_fault_reset();
    recvUntilConnected();
    Fd peer2 = server.accept();
    ASSERT_TRUE(peer2.valid());
    EXPECT_EQ(peerPort(peer2.get()), usLocal);
    ASSERT_TRUE(sendAll(peer2.get(), Bytes{7}));
    EXPECT_EQ(recvBytes(1), Bytes{7});
}

}  // namespace
