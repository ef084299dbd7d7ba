// Fixture of the connection suites: one CTcpConnectObj driven directly, a log
// capture, the fault seam cleared around every test, and small helpers to
// read results and logged records.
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
    // Server-role object set up on a port chosen by the system.
    uint16_t setUpServer(const std::string& strRemoteIP = "") {
        EXPECT_EQ(m_obj.createServerSocket("0.0.0.0", 0, strRemoteIP, 0), ERR_OK);
        return localPort(m_peer.socket());
    }

    LogCapture m_log;
    CTcpConnectObj m_obj;
    CTcpConnectObjTestPeer m_peer;
    uint8_t m_acBuf[65536];
    uint32_t m_ulLastLen = 0;
};

}  // namespace qwtest

#endif
