// Failed receives and the reconnect they start: the run of time-outs after
// the peer has gone, the limit of N failures (reconnect after N + 1), a new
// TCP connection in the client role, one data socket at a time in the server
// role, and the counts that survive a close.
#include <cerrno>

#include "conn_fixture.h"
#include "system_errors.h"

using namespace qwtest;

namespace {

class ReconnectTest : public ConnTest {
protected:
    const std::string m_strBegin = msg("recvDataPkt", "Begin to reconnect TCP");
    const std::string m_strRecvFail = msg("recvDataPkt", "failed to receive packet.system error is ");

    // Failed-receive records: level 1, code ERR_RECV_FAIL, whatever the error.
    size_t recvFailures() const {
        size_t n = 0;
        for (const LogEntry& e : m_log.entries()) {
            if (e.text.rfind(m_strRecvFail, 0) != 0) continue;
            EXPECT_EQ(e.level, QW_LOG_DEBUG) << e.text;
            EXPECT_EQ(e.code, ERR_RECV_FAIL) << e.text;
            ++n;
        }
        return n;
    }
    // Receives until the reconnect has begun; all results are time-outs
    // (the call that begins it makes an attempt, which may connect at once).
    void recvUntilReconnectBegins() {
        ASSERT_TRUE(waitUntil([&] {
            uint32_t ulResult = recv();
            bool bBegun = countOf(m_strBegin) > 0;
            if (bBegun) {
                EXPECT_TRUE(ulResult == ERR_TIMEOUT || ulResult == ERR_TCP_CONNECTED) << ulResult;
            } else {
                EXPECT_EQ(ulResult, ERR_TIMEOUT);
            }
            return bBegun;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
        expectLogged(m_strBegin, QW_LOG_ERROR, ERR_INVALID_PARAM);
        EXPECT_EQ(m_peer.recvFailTimes(), 0u);
    }
    // Texts of the failed-receive and reconnect records, in order, each
    // reduced to "fail" or "begin".
    std::vector<std::string> failureSequence() const {
        std::vector<std::string> vecOut;
        for (const LogEntry& e : m_log.entries()) {
            if (e.text.rfind(m_strRecvFail, 0) == 0) vecOut.push_back("fail");
            if (e.text == m_strBegin) vecOut.push_back("begin");
        }
        return vecOut;
    }
    // Receives while connected until the object has counted n failures.
    void recvUntilFailures(uint32_t n) {
        ASSERT_TRUE(waitUntil([&] {
            EXPECT_EQ(recv(), ERR_TIMEOUT);
            return m_peer.recvFailTimes() >= n;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
        EXPECT_EQ(m_peer.recvFailTimes(), n);
    }
};

const std::vector<std::string> kFourFailuresThenBegin{"fail", "fail", "fail", "fail", "begin"};

TEST_F(ReconnectTest, ClientRoleReconnectMakesANewConnection) {
    Listener server;
    m_obj.setReconnectParam(3, 0);
    Fd peer1 = connectClient(server);
    ASSERT_TRUE(sendAll(peer1.get(), Bytes{'o', 'n', 'e'}));
    EXPECT_EQ(recvBytes(3), (Bytes{'o', 'n', 'e'}));
    uint32_t ulAttempts = m_peer.connectTimes();

    m_log.clear();
    peer1.reset();
    recvUntilReconnectBegins();
    EXPECT_EQ(failureSequence(), kFourFailuresThenBegin);
    EXPECT_EQ(recvFailures(), 4u);
    uint8_t acData[1] = {0};
    if (m_peer.connected() == 0) {
        EXPECT_EQ(m_obj.sendDataPkt(acData, sizeof acData), ERR_INVALID_PARAM);
        recvUntilConnected();
    }

    // The listener sees a second connection, and it is the object's socket.
    Fd peer2 = server.accept();
    ASSERT_TRUE(peer2.valid());
    EXPECT_EQ(peerPort(peer2.get()), localPort(m_peer.socket()));
    EXPECT_GT(m_peer.connectTimes(), ulAttempts);  // counted on, not reset

    ASSERT_TRUE(sendAll(peer2.get(), Bytes{'t', 'w', 'o'}));
    EXPECT_EQ(recvBytes(3), (Bytes{'t', 'w', 'o'}));
    const uint8_t acBack[] = {'b', 'a', 'c', 'k'};
    EXPECT_EQ(m_obj.sendDataPkt(acBack, sizeof acBack), ERR_OK);
    EXPECT_EQ(recvExact(peer2.get(), sizeof acBack), Bytes(acBack, acBack + sizeof acBack));
}

TEST_F(ReconnectTest, ServerRoleClosesOldDataSocketBeforeNextPeer) {
    uint16_t usPort = setUpServer();
    m_obj.setReconnectParam(3, 0);
    Fd peer1 = connectTo(usPort);
    ASSERT_TRUE(peer1.valid());
    recvUntilConnected();
    ASSERT_TRUE(sendAll(peer1.get(), Bytes{1}));
    EXPECT_EQ(recvBytes(1), Bytes{1});

    // Half-closed, so that peer1 still sees when the object closes its end.
    m_log.clear();
    ASSERT_EQ(::shutdown(peer1.get(), SHUT_WR), 0);
    recvUntilReconnectBegins();
    EXPECT_EQ(failureSequence(), kFourFailuresThenBegin);
    EXPECT_EQ(m_peer.connected(), 0u);
    // The dead data socket is closed as the reconnect begins.
    EXPECT_EQ(m_peer.recvSocket(), QELM_INVALID_SOCKET);
    EXPECT_TRUE(waitPeerClosed(peer1.get()));
    EXPECT_EQ(recv(), ERR_TIMEOUT);  // the listening socket waits again

    int nFds = countOpenFds();
    Fd peer2 = connectTo(usPort);
    ASSERT_TRUE(peer2.valid());
    recvUntilConnected();
    EXPECT_EQ(countOpenFds(), nFds + 2);  // peer2's own socket and ours
    ASSERT_TRUE(sendAll(peer2.get(), Bytes{2}));
    EXPECT_EQ(recvBytes(1), Bytes{2});
}

TEST_F(ReconnectTest, LimitZeroNeverReconnects) {
    Listener server;
    Fd peer = connectClient(server);
    QELM_fault_reset();
    m_log.clear();
    peer.reset();
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(recv(), ERR_TIMEOUT);
        return recvFailures() >= 12;
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    EXPECT_EQ(countOf(m_strBegin), 0u);
    EXPECT_EQ(m_peer.recvFailTimes(), 0u);
    EXPECT_EQ(m_peer.connected(), 1u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), 0u);
}

// Only consecutive failures count: data in between starts the count again,
// and the reconnect waits for N + 1 failures.
TEST_F(ReconnectTest, FailureCountRestartsOnDataAndReconnectNeedsOneMore) {
    Listener server;
    m_obj.setReconnectParam(3, 0);
    Fd peer = connectClient(server);
    ASSERT_TRUE(sendAll(peer.get(), Bytes{'x'}));  // keeps the poll readable

    QELM_fault_inject(QELM_FAULT_RECV, kErrConnReset, 3);
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(recv(), ERR_TIMEOUT);
        return QELM_fault_calls(QELM_FAULT_RECV) >= 3;
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    EXPECT_EQ(m_peer.recvFailTimes(), 3u);
    EXPECT_EQ(countOf(m_strRecvFail + errText(kErrConnReset)), 3u);
    EXPECT_EQ(recvFailures(), 3u);
    Bytes got;
    EXPECT_EQ(recv(sizeof m_acBuf, &got), ERR_OK);  // three failures: no reconnect yet
    EXPECT_EQ(got, Bytes{'x'});
    EXPECT_EQ(m_peer.recvFailTimes(), 0u);

    ASSERT_TRUE(sendAll(peer.get(), Bytes{'y'}));
    QELM_fault_inject(QELM_FAULT_RECV, kErrConnReset, 4);
    recvUntilFailures(4);
    EXPECT_EQ(countOf(m_strBegin), 0u);
    recv();
    EXPECT_EQ(countOf(m_strBegin), 1u);
    EXPECT_EQ(m_peer.recvFailTimes(), 0u);
    if (m_peer.connected() == 0) recvUntilConnected();
    Fd peer2 = server.accept();
    ASSERT_TRUE(peer2.valid());
}

// The count of failed receives survives a close; the first receive after
// the next setup begins the reconnect and connects as usual, on the socket
// that setup made.
TEST_F(ReconnectTest, FailureCountCarriesAcrossCloseAndSetup) {
    Listener server;
    m_obj.setReconnectParam(3, 0);
    Fd peer = connectClient(server);
    peer.reset();
    recvUntilFailures(4);
    m_obj.closeClientSocket();
    EXPECT_EQ(m_peer.recvFailTimes(), 4u);
    EXPECT_EQ(m_peer.maxRecvFailTimes(), 3u);
    EXPECT_EQ(m_peer.connectTimes(), 0u);

    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", server.port()), ERR_OK);
    QELM_fault_reset();
    m_log.clear();
    uint32_t ulResult = recv();
    EXPECT_TRUE(ulResult == ERR_TIMEOUT || ulResult == ERR_TCP_CONNECTED) << ulResult;
    expectLogged(m_strBegin, QW_LOG_ERROR, ERR_INVALID_PARAM);
    EXPECT_EQ(m_peer.recvFailTimes(), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 1u);
    EXPECT_EQ(m_peer.connectTimes(), 1u);
    if (ulResult != ERR_TCP_CONNECTED) recvUntilConnected();

    Fd peer2 = server.accept();
    ASSERT_TRUE(peer2.valid());
    ASSERT_TRUE(sendAll(peer2.get(), Bytes{3}));
    EXPECT_EQ(recvBytes(1), Bytes{3});
}

// The budget covers the attempts of a reconnect as well.
TEST_F(ReconnectTest, BudgetCoversReconnectAttempts) {
    Listener server;
    m_obj.setReconnectParam(1, 0);
    Fd peer1 = connectClient(server);
    m_obj.setReconnectParam(1, m_peer.connectTimes());  // one attempt left
    peer1.reset();
    recvUntilReconnectBegins();
    EXPECT_EQ(m_peer.connectTimes(), m_peer.maxConnectTimes() + 1);
    if (m_peer.connected() == 0) {
        m_log.clear();
        EXPECT_EQ(recv(), ERR_READ_FAIL);
        expectLogged(msg("createTcpConnect", "failed to create tcp connect."), QW_LOG_DEBUG, ERR_FAIL);
        expectLogged(msg("recvDataPkt", "failed to create tcp connect."), QW_LOG_ERROR, ERR_FAIL);
        m_obj.setReconnectParam(1, 0);
        recvUntilConnected();
    }
    Fd peer2 = server.accept();
    ASSERT_TRUE(peer2.valid());
    ASSERT_TRUE(sendAll(peer2.get(), Bytes{4}));
    EXPECT_EQ(recvBytes(1), Bytes{4});
}

// A reconnect whose new socket cannot be made (out of descriptors) is a
// failed connection attempt: counted, followed by the 15 ms sleep, logged as
// one, and ended by the budget like any other; the next call tries again.
TEST_F(ReconnectTest, SocketRenewalFailureIsAFailedAttempt) {
    Listener server;
    m_obj.setReconnectParam(1, 0);
    Fd peer1 = connectClient(server);
    peer1.reset();
    recvUntilFailures(2);

    const std::string strSocket = msg("createTcpSocket", "failed to create a tcp socket! system error is 24.");
    const std::string strRenew = msg("renewClientSocket", "failed to renew tcp socket object for reconnect!");
    const std::string strAttempt = msg("recvDataPkt", "failed to create tcp connect.");
    const std::string strExhausted = msg("createTcpConnect", "failed to create tcp connect.");
    uint32_t ulAttempts = m_peer.connectTimes();
    // Two attempts left in the budget; every socket() fails from now on.
    m_obj.setReconnectParam(1, ulAttempts + 1);
    QELM_fault_inject(QELM_FAULT_SOCKET, EMFILE, -1);
    for (uint32_t ulCall = 1; ulCall <= 4; ++ulCall) {
        SCOPED_TRACE("call " + std::to_string(ulCall));
        bool bAttempt = ulCall <= 2;
        uint32_t ulSockets = QELM_fault_calls(QELM_FAULT_SOCKET);
        uint32_t ulSleeps = QELM_fault_calls(QELM_FAULT_MSLEEP);
        m_log.clear();
        EXPECT_EQ(recv(), ERR_READ_FAIL);
        EXPECT_EQ(m_peer.connectTimes(), ulAttempts + (bAttempt ? ulCall : 2));
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SOCKET) - ulSockets, bAttempt ? 1u : 0u);
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MSLEEP) - ulSleeps, 1u) << "one 15 ms sleep per call";
        EXPECT_EQ(countOf(m_strBegin), ulCall == 1 ? 1u : 0u);
        EXPECT_EQ(countOf(strSocket), bAttempt ? 1u : 0u);
        EXPECT_EQ(countOf(strRenew), bAttempt ? 1u : 0u);
        EXPECT_EQ(countOf(strExhausted), bAttempt ? 0u : 1u);
        EXPECT_EQ(countOf(strAttempt), 1u);
        if (bAttempt) {
            expectLogged(strSocket, QW_LOG_ERROR, ERR_FAIL);
            expectLogged(strRenew, QW_LOG_ERROR, ERR_FAIL);
        } else {
            expectLogged(strExhausted, QW_LOG_DEBUG, ERR_FAIL);
        }
        expectLogged(strAttempt, QW_LOG_ERROR, ERR_FAIL);
        EXPECT_EQ(m_peer.socket(), QELM_INVALID_SOCKET);
        EXPECT_EQ(m_peer.recvSocket(), QELM_INVALID_SOCKET);
        uint8_t acData[1] = {0};
        EXPECT_EQ(m_obj.sendDataPkt(acData, sizeof acData), ERR_INVALID_PARAM);
    }

    // Descriptors again and a larger budget: the next call renews the socket
    // and connects.
    QELM_fault_reset();
    m_obj.setReconnectParam(1, 0);
    recvUntilConnected();
    Fd peer2 = server.accept();
    ASSERT_TRUE(peer2.valid());
    ASSERT_TRUE(sendAll(peer2.get(), Bytes{5}));
    EXPECT_EQ(recvBytes(1), Bytes{5});
}

// A failed receive poll is a time-out, not a failed receive.
TEST_F(ReconnectTest, ReceivePollFailureIsNotCounted) {
    Listener server;
    m_obj.setReconnectParam(1, 0);
    Fd peer = connectClient(server);
    QELM_fault_inject(QELM_FAULT_POLL, EINTR, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(recv(), ERR_TIMEOUT);
    const std::string strPoll = msg("recvDataPkt", "failed to poll socket, system error is 4.");
    EXPECT_EQ(countOf(strPoll), 5u);
    expectLogged(strPoll, QW_LOG_DEBUG, ERR_FAIL);
    EXPECT_EQ(m_peer.recvFailTimes(), 0u);
    EXPECT_EQ(countOf(m_strBegin), 0u);
    EXPECT_EQ(m_peer.connected(), 1u);
}

}  // namespace
