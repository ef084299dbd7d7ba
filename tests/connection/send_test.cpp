// sendDataPkt: the whole buffer in order, taken in as many pieces as the
// system wants, with one allowance of 20 retries for interrupted calls and a
// full send buffer; refusals before the connection and after a reset.
#include <cerrno>

#include "conn_fixture.h"
#include "system_errors.h"

using namespace qwtest;

namespace {

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return b;
}

class SendTest : public ConnTest {
protected:
    const std::string m_strFailed = msg("sendDataPkt", "failed to sent tcp data packet for ");

    void connect() {
        m_peerFd = connectClient(m_server);
        ASSERT_TRUE(m_peerFd.valid());
        QELM_fault_reset();
        m_log.clear();
    }
    // The one failure record of a send: level 4, code 1, the error given.
    void expectSendFailure(int iError) {
        std::vector<LogEntry> vec = m_log.matching("failed to sent tcp data packet");
        ASSERT_EQ(vec.size(), 1u);
        EXPECT_EQ(vec[0].text, m_strFailed + std::to_string(iError) + ".");
        EXPECT_EQ(vec[0].level, QW_LOG_ERROR);
        EXPECT_EQ(vec[0].code, ERR_FAIL);
    }

    Listener m_server;
    Fd m_peerFd;
};

TEST_F(SendTest, RefusedUntilConnected) {
    const std::string strNotConnected =
        msg("sendDataPkt", "invalid handle of socket, or tcp connect isn't stablished.");
    const uint8_t acData[] = {1, 2, 3};

    // Closed, client role set up (data handle held, no connection), server
    // role set up (no data socket).
    EXPECT_EQ(m_obj.sendDataPkt(acData, sizeof acData), ERR_INVALID_PARAM);
    ASSERT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", m_server.port()), ERR_OK);
    ASSERT_NE(m_peer.recvSocket(), QELM_INVALID_SOCKET);
    EXPECT_EQ(m_obj.sendDataPkt(acData, sizeof acData), ERR_INVALID_PARAM);
    m_obj.closeClientSocket();
    setUpServer();
    EXPECT_EQ(m_obj.sendDataPkt(acData, sizeof acData), ERR_INVALID_PARAM);
    m_obj.closeServerSocket();
    EXPECT_EQ(countOf(strNotConnected), 3u);
    expectLogged(strNotConnected, QW_LOG_ERROR, ERR_INVALID_PARAM);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), 0u);

    // Bad arguments, connected or not.
    connect();
    EXPECT_EQ(m_obj.sendDataPkt(nullptr, 5), ERR_INVALID_PARAM);
    EXPECT_EQ(m_obj.sendDataPkt(acData, 0), ERR_INVALID_PARAM);
    expectLogged(msg("sendDataPkt", "invalid input buffer.[ulSendDataLen: 5]"), QW_LOG_ERROR,
                 ERR_INVALID_PARAM);
    expectLogged(msg("sendDataPkt", "invalid input buffer.[ulSendDataLen: 0]"), QW_LOG_ERROR,
                 ERR_INVALID_PARAM);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), 0u);
}

// Injected failures come first, then the system takes the data (in pieces
// of at most the limit, when one is set).
TEST_F(SendTest, RetriesWithinOneAllowanceOfTwenty) {
    struct Case {
        const char* pszName;
        int iError;
        int32_t lFailures;  // < 0: every send
        uint32_t ulPieceLimit;
        size_t nLen;
        uint32_t ulResult;
        uint32_t ulSends;
    };
    const Case astCases[] = {
        {"pieces", 0, 0, 7, 1000, ERR_OK, 143},
        {"20 interrupted", QELM_ERR_INTERRUPTED, 20, 0, 1000, ERR_OK, 21},
        {"20 interrupted, in pieces", QELM_ERR_INTERRUPTED, 20, 100, 1000, ERR_OK, 30},
        {"always interrupted", QELM_ERR_INTERRUPTED, -1, 0, 1000, ERR_SEND_FAIL, 21},
        {"20 would-block", QELM_ERR_WOULD_BLOCK, 20, 0, 1000, ERR_OK, 21},
        {"always would-block", QELM_ERR_WOULD_BLOCK, -1, 0, 1000, ERR_SEND_FAIL, 21},
        {"reset", kErrConnReset, 1, 0, 1000, ERR_SEND_FAIL, 1},
        {"broken pipe", EPIPE, 1, 0, 1000, ERR_SEND_FAIL, 1},
    };
    connect();
    uint8_t ucSeed = 1;
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        QELM_fault_reset();
        m_log.clear();
        if (stCase.lFailures != 0) QELM_fault_inject(QELM_FAULT_SEND, stCase.iError, stCase.lFailures);
        QELM_fault_limit_send(stCase.ulPieceLimit);
        Bytes data = pattern(stCase.nLen, ucSeed++);

        EXPECT_EQ(m_obj.sendDataPkt(data.data(), (uint32_t)data.size()), stCase.ulResult);
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), stCase.ulSends);
        if (stCase.ulResult == ERR_OK) {
            EXPECT_EQ(m_log.count("failed to sent tcp data packet"), 0u);
            EXPECT_EQ(recvExact(m_peerFd.get(), data.size()), data);
        } else {
            expectSendFailure(stCase.iError);
        }
        // A failed send changes no state: the connection goes on.
        EXPECT_EQ(m_peer.connected(), 1u);
        QELM_fault_reset();
        Bytes marker = pattern(16, 0xF0);
        EXPECT_EQ(m_obj.sendDataPkt(marker.data(), (uint32_t)marker.size()), ERR_OK);
        EXPECT_EQ(recvExact(m_peerFd.get(), marker.size()), marker);  // nothing of a failed send
    }
}

// A peer that does not read: the real send buffer fills, the retries run
// out, and what the system took is a prefix of the data.
TEST_F(SendTest, FullSendBufferIsRetriedThenFails) {
    int iSmall = 4096;
    ASSERT_EQ(setIntOption(m_server.fd(), SOL_SOCKET, SO_RCVBUF, iSmall), 0);
    connect();
    ASSERT_EQ(setIntOption(m_peer.recvSocket(), SOL_SOCKET, SO_SNDBUF, iSmall), 0);

    Bytes data = pattern(4 << 20, 3);
    EXPECT_EQ(m_obj.sendDataPkt(data.data(), (uint32_t)data.size()), ERR_SEND_FAIL);
    expectSendFailure(QELM_ERR_WOULD_BLOCK);
    EXPECT_GE(QELM_fault_calls(QELM_FAULT_SEND), 22u);  // what was taken, then 1 + 20

    m_obj.closeClientSocket();
    Bytes got;
    uint8_t acBuf[65536];
    for (;;) {
        if (pollOne(m_peerFd.get(), POLLIN, (int)scaled(std::chrono::milliseconds(10000)).count()) <= 0) break;
        long k = recvSome(m_peerFd.get(), acBuf, sizeof acBuf);
        if (k <= 0) break;
        got.insert(got.end(), acBuf, acBuf + k);
    }
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST_F(SendTest, PeerResetGivesSendFailAndTheProcessLivesOn) {
    connect();
    m_peerFd.resetAbort();
    const uint8_t acData[] = {'a', 'b', 'c', 'd'};
    ASSERT_TRUE(waitUntil([&] { return m_obj.sendDataPkt(acData, sizeof acData) == ERR_SEND_FAIL; }));

    QELM_fault_reset();
    m_log.clear();
    EXPECT_EQ(m_obj.sendDataPkt(acData, sizeof acData), ERR_SEND_FAIL);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), 1u);  // not retried
    std::vector<LogEntry> vec = m_log.matching("failed to sent tcp data packet");
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_TRUE(vec[0].text == m_strFailed + errText(kErrConnReset) ||
                vec[0].text == m_strFailed + errText(kErrConnAborted) ||
                vec[0].text == m_strFailed + std::to_string(EPIPE) + ".")
        << vec[0].text;
    EXPECT_EQ(vec[0].level, QW_LOG_ERROR);
    EXPECT_EQ(vec[0].code, ERR_FAIL);
    EXPECT_EQ(m_peer.connected(), 1u);
    EXPECT_EQ(recv(), ERR_TIMEOUT);  // the receive side sees the broken connection
}

}  // namespace
