// Fixture of the connection suites: one CTcpConnectObj driven directly, a log
// capture, the fault seam cleared around every test, and small helpers to
// read results and logged records, to follow a reconnect and to check a new
// connection.
#ifndef QW_TEST_CONNECTION_CONN_FIXTURE_H
#define QW_TEST_CONNECTION_CONN_FIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "qelm_fault.h"
#include "qw_tcp_source/status_codes.h"
#include "refusing_port.h"
#include "source_test_peer.h"

namespace qwtest {

constexpr uint32_t kConnPortID = 7;
constexpr unsigned long kModule = 0x06000002UL;

inline uint16_t peerPort(int fd) {
    sockaddr_in a;
    socklen_t len = sizeof a;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

class ConnTest : public ::testing::Test {
protected:
    ConnTest() : m_obj(kConnPortID), m_peer(m_obj) {}
    void SetUp() override { QELM_fault_reset(); }
    void TearDown() override { QELM_fault_reset(); }

    // The full text of a message of the connection object.
    static std::string msg(const std::string& strMethod, const std::string& strText) {
        return "[CTcpConnectObj::" + strMethod + "] [PortID: " + std::to_string(kConnPortID) +
               "] " + strText;
    }
    // Records whose text is exactly the one given.
    std::vector<LogEntry> records(const std::string& strText) const {
        std::vector<LogEntry> vecOut;
        for (const LogEntry& e : m_log.entries()) {
            if (e.text == strText) vecOut.push_back(e);
        }
        return vecOut;
    }
    size_t countOf(const std::string& strText) const { return records(strText).size(); }
    // Every record with this text carries this level and code, and one exists.
    void expectLogged(const std::string& strText, int iLevel, unsigned long ulCode) const {
        std::vector<LogEntry> vec = records(strText);
        ASSERT_FALSE(vec.empty()) << "not logged: " << strText;
        for (const LogEntry& e : vec) {
            EXPECT_EQ(e.level, iLevel) << strText;
            EXPECT_EQ(e.code, ulCode) << strText;
            EXPECT_EQ(e.file, "tcp_connect_obj") << strText;
            EXPECT_EQ(e.module, kModule) << strText;
        }
    }

    // One receive into the fixture's buffer with the capacity given; the
    // bytes received, if any, are appended to pOut.
    uint32_t recv(uint32_t ulCapacity = sizeof m_acBuf, Bytes* pOut = nullptr) {
        m_ulLastLen = ulCapacity;
        uint32_t ulResult = m_obj.recvDataPkt(m_acBuf, &m_ulLastLen);
        if (ulResult == ERR_OK && pOut != nullptr) {
            pOut->insert(pOut->end(), m_acBuf, m_acBuf + m_ulLastLen);
        }
        return ulResult;
    }
    // Receives until the connection comes up; the results of the calls
    // before it are returned. Fails the test on any other result.
    std::vector<uint32_t> recvUntilConnected() {
        std::vector<uint32_t> vecBefore;
        uint32_t ulResult = ERR_TIMEOUT;
        bool bUp = waitUntil([&] {
            ulResult = recv();
            if (ulResult == ERR_TCP_CONNECTED) return true;
            vecBefore.push_back(ulResult);
            return ulResult != ERR_TIMEOUT;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
        EXPECT_TRUE(bUp);
        EXPECT_EQ(ulResult, ERR_TCP_CONNECTED);
        return vecBefore;
    }
    // Receives until n bytes have come, whatever the calls in between return
    // (time-outs, as a rule).
    Bytes recvBytes(size_t n) {
        Bytes out;
        waitUntil([&] {
            recv(sizeof m_acBuf, &out);
            return out.size() >= n;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
        return out;
    }

    // Client-role object connected to a peer of the listener, the peer
    // accepted.
    Fd connectClient(Listener& server) {
        EXPECT_EQ(m_obj.createClientSocket("0.0.0.0", 0, "127.0.0.1", server.port()), ERR_OK);
        recvUntilConnected();
        Fd peer = server.accept();
        EXPECT_TRUE(peer.valid());
        return peer;
    }
    // Client role: receives until the object is connected again (unless it
    // is), accepts its connection at the listener and checks that a byte of
    // the peer's reaches the object. The peer's end.
    Fd acceptReconnected(Listener& server, uint8_t ucByte) {
        if (m_peer.connected() == 0) recvUntilConnected();
        Fd peer = server.accept();
        EXPECT_TRUE(peer.valid());
        if (!peer.valid()) return peer;
        EXPECT_TRUE(sendAll(peer.get(), Bytes{ucByte}));
        EXPECT_EQ(recvBytes(1), Bytes{ucByte});
        return peer;
    }
    // Server-role object set up on a port chosen by the system.
    uint16_t setUpServer(const std::string& strRemoteIP = "") {
        EXPECT_EQ(m_obj.createServerSocket("0.0.0.0", 0, strRemoteIP, 0), ERR_OK);
        return localPort(m_peer.socket());
    }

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
    // Receives while connected until the object has counted n failures.
    void recvUntilFailures(uint32_t n) {
        ASSERT_TRUE(waitUntil([&] {
            EXPECT_EQ(recv(), ERR_TIMEOUT);
            return m_peer.recvFailTimes() >= n;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
        EXPECT_EQ(m_peer.recvFailTimes(), n);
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
    // What a limit of 3 logs once the peer has gone: the reconnect begins
    // with the fourth failure.
    static std::vector<std::string> fourFailuresThenBegin() { return {"fail", "fail", "fail", "fail", "begin"}; }

    const std::string m_strBegin = msg("recvDataPkt", "Begin to reconnect TCP");
    const std::string m_strRecvFail = msg("recvDataPkt", "failed to receive packet.system error is ");
    LogCapture m_log;
    CTcpConnectObj m_obj;
    CTcpConnectObjTestPeer m_peer;
    uint8_t m_acBuf[65536];
    uint32_t m_ulLastLen = 0;
};

}  // namespace qwtest

#endif
