// Client role: the lazy non-blocking connect, one attempt per receive call,
// counted against the attempt budget; refused and malformed destinations.
#include <cerrno>
#include <cstring>

#include "conn_fixture.h"

using namespace qwtest;

namespace {

class ClientRoleTest : public ConnTest {
protected:
    // Receives until nFailed calls have returned ERR_READ_FAIL; every other
    // result must be a time-out (an attempt still pending).
    void recvFailures(size_t nFailed) {
        size_t nSeen = 0;
        ASSERT_TRUE(waitUntil([&] {
            uint32_t ulResult = recv();
            EXPECT_TRUE(ulResult == ERR_READ_FAIL || ulResult == ERR_TIMEOUT) << ulResult;
            if (ulResult == ERR_READ_FAIL) ++nSeen;
            return nSeen >= nFailed || (ulResult != ERR_READ_FAIL && ulResult != ERR_TIMEOUT);
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    }
    // The "system error is N." records of a refused attempt carry N as code.
    void expectRefusedAttemptsLogged(size_t nAttempts) {
        const std::string strPrefix = msg("connectServer", "failed to connect tcp server. system error is ");
        size_t nFound = 0;
        for (const LogEntry& e : m_log.entries()) {
            if (e.text.compare(0, strPrefix.size(), strPrefix) != 0) continue;
            ++nFound;
            EXPECT_EQ(e.level, QW_LOG_DEBUG);
            EXPECT_EQ(e.text, strPrefix + std::to_string(e.code) + ".");
            // Refused by the peer, or the refusal's aftermath on the same socket.
            EXPECT_TRUE(e.code == ECONNREFUSED || e.code == ECONNABORTED) << e.text;
        }
        EXPECT_EQ(nFound, nAttempts);
    }
};

TEST_F(ClientRoleTest, PendingThenConnectedThenOneChunkPerCall) {
    Listener server;
    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", server.port()), ERR_OK);

    // The peer's system completes the handshake but the peer sends nothing,
    // so the first connect poll, which waits for readable, runs out.
    std::memset(m_acBuf, 0xAB, sizeof m_acBuf);
    std::vector<uint32_t> vecBefore = recvUntilConnected();
    ASSERT_FALSE(vecBefore.empty());
    for (uint32_t ulResult : vecBefore) EXPECT_EQ(ulResult, ERR_TIMEOUT);
    const std::string strPending = msg("connectServer", "failed to connect tcp server for timeout.");
    EXPECT_EQ(countOf(strPending), vecBefore.size());
    expectLogged(strPending, QW_LOG_DEBUG, ERR_TIMEOUT);

    // The connecting call receives nothing and leaves length and buffer alone.
    EXPECT_EQ(m_ulLastLen, sizeof m_acBuf);
    EXPECT_EQ(m_acBuf[0], 0xAB);
    EXPECT_EQ(m_peer.connected(), 1u);
    EXPECT_EQ(m_peer.connectTimes(), vecBefore.size() + 1);

    Fd peer = server.accept();
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(peerPort(peer.get()), localPort(m_peer.socket()));

    // Connected, nothing sent yet: a receive-poll time-out.
    m_log.clear();
    EXPECT_EQ(recv(), ERR_TIMEOUT);
    std::vector<LogEntry> vecPoll = m_log.entries();
    ASSERT_EQ(vecPoll.size(), 1u);
    EXPECT_EQ(vecPoll[0].level, QW_LOG_DEBUG);
    EXPECT_EQ(vecPoll[0].code, ERR_TIMEOUT);
    EXPECT_EQ(vecPoll[0].text.rfind(msg("recvDataPkt", "poll time out. system error is "), 0), 0u)
        << vecPoll[0].text;

    // Each call takes at most one chunk, never more than the capacity.
    Bytes sent(3000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = (uint8_t)(i * 13 + 5);
    ASSERT_TRUE(sendAll(peer.get(), sent));
    Bytes got;
    size_t nChunks = 0;
    ASSERT_TRUE(waitUntil([&] {
        size_t nBefore = got.size();
        if (recv(1000, &got) == ERR_OK) {
            ++nChunks;
            EXPECT_GT(m_ulLastLen, 0u);
            EXPECT_LE(m_ulLastLen, 1000u);
            EXPECT_EQ(got.size() - nBefore, m_ulLastLen);
        }
        return got.size() >= sent.size();
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    EXPECT_EQ(got, sent);
    EXPECT_GE(nChunks, 3u);
    EXPECT_EQ(m_peer.recvFailTimes(), 0u);
}

TEST_F(ClientRoleTest, RefusedAttemptsFailAndNoneIsConnected) {
    RefusingPort port;
    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", port.port()), ERR_OK);

    recvFailures(6);
    EXPECT_EQ(m_peer.connected(), 0u);
    expectRefusedAttemptsLogged(6);
    EXPECT_EQ(countOf(msg("recvDataPkt", "failed to create tcp connect.")), 6u);
    expectLogged(msg("recvDataPkt", "failed to create tcp connect."), QW_LOG_ERROR, ERR_FAIL);
    EXPECT_EQ(m_peer.connectTimes(), m_log.count("failed to connect tcp server"));
    uint8_t acData[4] = {1, 2, 3, 4};
    EXPECT_EQ(m_obj.sendDataPkt(acData, sizeof acData), ERR_INVALID_PARAM);

    // The peer starts listening: the next attempts reach it.
    port.listen();
    recvUntilConnected();
    Fd peer = port.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(sendAll(peer.get(), Bytes{9, 8, 7}));
    EXPECT_EQ(recvBytes(3), (Bytes{9, 8, 7}));
}

TEST_F(ClientRoleTest, BudgetOfOneGivesTwoAttemptsUntilRaised) {
    RefusingPort port;
    m_obj.setReconnectParam(0, 1);
    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", port.port()), ERR_OK);

    for (int i = 0; i < 2; ++i) {
        uint32_t ulResult = recv();
        EXPECT_TRUE(ulResult == ERR_READ_FAIL || ulResult == ERR_TIMEOUT) << ulResult;
    }
    EXPECT_EQ(m_peer.connectTimes(), 2u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 2u);

    // Used up: no attempt, the two messages, ERR_READ_FAIL, on every call.
    const std::string strBudget = msg("createTcpConnect", "failed to create tcp connect.");
    const std::string strCaller = msg("recvDataPkt", "failed to create tcp connect.");
    m_log.clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(recv(), ERR_READ_FAIL);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 2u);
    EXPECT_EQ(m_peer.connectTimes(), 2u);
    std::vector<LogEntry> vec = m_log.entries();
    ASSERT_EQ(vec.size(), 6u);
    for (size_t i = 0; i < vec.size(); i += 2) {
        EXPECT_EQ(vec[i].text, strBudget);
        EXPECT_EQ(vec[i].level, QW_LOG_DEBUG);
        EXPECT_EQ(vec[i].code, ERR_FAIL);
        EXPECT_EQ(vec[i + 1].text, strCaller);
        EXPECT_EQ(vec[i + 1].level, QW_LOG_ERROR);
        EXPECT_EQ(vec[i + 1].code, ERR_FAIL);
    }

    // A budget of 3 allows attempts while the count is not above it.
    m_obj.setReconnectParam(0, 3);
    recv();
    recv();
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 4u);
    EXPECT_EQ(recv(), ERR_READ_FAIL);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 4u);

    // The peer comes up, but no attempt is left until the budget goes.
    port.listen();
    EXPECT_EQ(recv(), ERR_READ_FAIL);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 4u);
    m_obj.setReconnectParam(0, 0);
    recvUntilConnected();
    Fd peer = port.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(sendAll(peer.get(), Bytes{42}));
    EXPECT_EQ(recvBytes(1), Bytes{42});
}

// Each failure is logged where it is detected and again by recvDataPkt.
TEST_F(ClientRoleTest, ConnectPollAndPendingErrorFailures) {
    Listener server;
    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", server.port()), ERR_OK);
    QELM_fault_inject(QELM_FAULT_POLL, EINTR, 1);
    EXPECT_EQ(recv(), ERR_READ_FAIL);
    expectLogged(msg("connectServer", "failed to connect tcp server. system error is 4."),
                 QW_LOG_WARNING, 0xFFFFFFFFUL);
    expectLogged(msg("recvDataPkt", "failed to create tcp connect."), QW_LOG_ERROR, ERR_FAIL);
    EXPECT_EQ(m_peer.connected(), 0u);
    recvUntilConnected();  // the attempt goes on with the next call
    m_obj.closeClientSocket();

    // The refusal makes the poll positive; the read of the pending error fails.
    RefusingPort port;
    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", port.port()), ERR_OK);
    m_log.clear();
    QELM_fault_inject(QELM_FAULT_GETSOCKOPT, EBADF, 1);
    EXPECT_EQ(recv(), ERR_READ_FAIL);
    expectLogged(msg("connectServer", "failed to connect tcp server. system error is 9."),
                 QW_LOG_DEBUG, 0);
    expectLogged(msg("recvDataPkt", "failed to create tcp connect."), QW_LOG_ERROR, ERR_FAIL);
    EXPECT_EQ(m_peer.connected(), 0u);
}

// Bad arguments are refused before anything else: no attempt, no poll, no
// counter changed, no reconnect started.
TEST_F(ClientRoleTest, InvalidReceiveBufferChangesNothing) {
    Listener server;
    m_obj.setReconnectParam(3, 0);
    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", server.port()), ERR_OK);

    struct Case {
        const char* pszState;
        bool bConnect;
        uint32_t ulRecvFailTimes;
    };
    const Case astCases[] = {{"set up, not connected", false, 0},
                             {"connected", true, 0},
                             {"reconnect due", true, 5}};
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pszState);
        if (stCase.bConnect && m_peer.connected() == 0) recvUntilConnected();
        m_peer.setRecvFailTimes(stCase.ulRecvFailTimes);
        uint32_t ulConnected = m_peer.connected();
        uint32_t ulTimes = m_peer.connectTimes();
        QELM_fault_reset();
        m_log.clear();

        uint32_t ulLen = 100;
        EXPECT_EQ(m_obj.recvDataPkt(nullptr, &ulLen), ERR_INVALID_PARAM);
        EXPECT_EQ(ulLen, 100u);
        ulLen = 0;
        EXPECT_EQ(m_obj.recvDataPkt(m_acBuf, &ulLen), ERR_INVALID_PARAM);
        EXPECT_EQ(m_obj.recvDataPkt(m_acBuf, nullptr), ERR_INVALID_PARAM);

        expectLogged(msg("recvDataPkt", "invalid input buffer.[ulRecvDataLen: 100]"), QW_LOG_ERROR,
                     ERR_INVALID_PARAM);
        EXPECT_EQ(countOf(msg("recvDataPkt", "invalid input buffer.[ulRecvDataLen: 0]")), 2u);
        expectLogged(msg("recvDataPkt", "invalid input buffer.[ulRecvDataLen: 0]"), QW_LOG_ERROR,
                     ERR_INVALID_PARAM);
        EXPECT_EQ(m_log.entries().size(), 3u);
        EXPECT_EQ(m_peer.connected(), ulConnected);
        EXPECT_EQ(m_peer.connectTimes(), ulTimes);
        EXPECT_EQ(m_peer.recvFailTimes(), stCase.ulRecvFailTimes);
        for (QELM_FaultPoint ePoint : {QELM_FAULT_SOCKET, QELM_FAULT_CONNECT, QELM_FAULT_POLL,
                                       QELM_FAULT_RECV}) {
            EXPECT_EQ(QELM_fault_calls(ePoint), 0u) << ePoint;
        }
    }
}

}  // namespace
