// A connection whose sender has closed, seen from the sender's side through
// the loaded plug-in: when the receive-failure limit begins a reconnect, the
// dead data socket is closed by that read, in either role, so the sender's
// close completes at once (no socket left in CLOSE-WAIT while the source
// waits for the next peer); the server role keeps listening and takes the
// next sender. Without a limit the source keeps the connection until it is
// closed. The records of the loss and of the reconnect stay as they are.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "frames.h"
#include "host_source.h"
#include "log_capture.h"
#include "loopback.h"

using namespace qwtest;

namespace {

constexpr uint32_t kLimit = 3;

std::string connMessage(uint32_t ulPortID, const char* pszMethod, const std::string& strText) {
    return std::string("[CTcpConnectObj::") + pszMethod + "] [PortID: " + std::to_string(ulPortID) + "] " +
           strText;
}

#if !defined(_WIN32)
// TCP states of /proc/net/tcp.
constexpr int kTcpEstablished = 0x01;
constexpr int kTcpFinWait2 = 0x05;
constexpr int kTcpCloseWait = 0x08;

// The state of the IPv4 connection from local port to remote port, or -1
// when the system holds none (/proc/net/tcp, ports in hexadecimal).
int tcpState(uint16_t usLocalPort, uint16_t usRemotePort) {
    std::ifstream objFile("/proc/net/tcp");
    std::string strLine;
    std::getline(objFile, strLine);  // the header
    while (std::getline(objFile, strLine)) {
        unsigned uSlot = 0, uLocalAddr = 0, uLocalPort = 0, uRemoteAddr = 0, uRemotePort = 0, uState = 0;
        if (std::sscanf(strLine.c_str(), " %u: %x:%x %x:%x %x", &uSlot, &uLocalAddr, &uLocalPort, &uRemoteAddr,
                        &uRemotePort, &uState) != 6) {
            continue;
        }
        if (uLocalPort == usLocalPort && uRemotePort == usRemotePort) return (int)uState;
    }
    return -1;
}

uint16_t remotePort(int iFd) {
    sockaddr_in stAddr;
    socklen_t len = sizeof stAddr;
    ::getpeername(iFd, reinterpret_cast<sockaddr*>(&stAddr), &len);
    return ntohs(stAddr.sin_port);
}
#endif

struct Case {
    const char* pszName;
    uint32_t ulProtocol;
    bool bReconnect;  // a receive-failure limit of kLimit, else none
    bool bHalfClose;  // the sender shuts down its sending side and reads on; else it closes
};

std::string caseName(const ::testing::TestParamInfo<Case>& stInfo) { return stInfo.param.pszName; }

class DeadConnection : public ::testing::TestWithParam<Case> {
protected:
    // A port ID per case, so that the sources of the cases are distinct.
    static uint32_t nextPortId() {
        static uint32_t s_ulNext = 3300;
        return s_ulNext++;
    }
};

TEST_P(DeadConnection, SenderCloseCompletesWhenTheReconnectBegins) {
    const Case& c = GetParam();
    const bool bServer = c.ulProtocol == PROTOCOL_TCP_SERVER;
    const uint32_t ulPortID = nextPortId();
    LogCapture log;
    Listener objListener;  // the sender of the client role
    const uint16_t usPort = bServer ? freePort() : objListener.port();
    HostSource src(ulPortID, c.ulProtocol);
    ASSERT_TRUE(src.valid());
    if (c.bReconnect) src->setReconnectParam(kLimit, 0);
    ASSERT_EQ(src.openOn(usPort), ERR_OK);

    Fd peer = src.connectPeer(objListener, usPort);
    ASSERT_TRUE(peer.valid());
    const Bytes vecFirst = rtpPacket(1, 3000, 0x5EED0001, 200);
    ASSERT_TRUE(sendAll(peer.get(), dollarFrame(vecFirst)));
    ASSERT_EQ(src.readPacket(), vecFirst);
    const int iDataSocket = otherEndOf(peer.get());
    ASSERT_GE(iDataSocket, 0) << "the source's data socket";
#if !defined(_WIN32)
    // The connection in /proc/net/tcp, from either end.
    const uint16_t usPeerPort = localPort(peer.get());
    const uint16_t usSourcePort = remotePort(peer.get());
#endif

    log.clear();
    if (c.bHalfClose) {
        ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
    } else {
        peer.reset();
    }
    const std::string strFailure = connMessage(ulPortID, "recvDataPkt", "failed to receive packet.system error is ");
    const std::string strBegin = connMessage(ulPortID, "recvDataPkt", "Begin to reconnect TCP");

    if (!c.bReconnect) {
        // No limit: the source keeps the dead connection, read after read.
        ASSERT_TRUE(waitUntil([&] {
            EXPECT_EQ(src.read(), ERR_TIMEOUT);
            return log.count(strFailure) >= 3 * kLimit;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
        EXPECT_EQ(log.count(strBegin), 0u);
        if (c.bHalfClose) {
            EXPECT_EQ(otherEndOf(peer.get()), iDataSocket);
            EXPECT_EQ(pollOne(peer.get(), POLLIN, 0), 0) << "the source closed its end";
        }
#if !defined(_WIN32)
        EXPECT_EQ(tcpState(usSourcePort, usPeerPort), kTcpCloseWait);
        EXPECT_EQ(tcpState(usPeerPort, usSourcePort), kTcpFinWait2);
#endif
        // The close releases it.
        src->closeDestSource();
        if (c.bHalfClose) {
            EXPECT_TRUE(waitPeerClosed(peer.get()));
        }
        return;
    }

    // The limit of kLimit: kLimit + 1 failed receives, then the read that
    // begins the reconnect. No read follows it.
    ASSERT_TRUE(waitUntil([&] {
        uint32_t ulResult = src.read();
        EXPECT_TRUE(ulResult == ERR_TIMEOUT || (!bServer && ulResult == ERR_READ_FAIL)) << ulResult;
        return log.count(strBegin) > 0;
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));

    // Each failed receive, the reconnect and, in the server role, the first
    // accept attempt of the same read (no peer waits), as they were logged.
    struct Record {
        int iLevel;
        uint32_t ulCode;
        const char* pszFile;
        std::string strText;  // the whole text, or its start when it ends in a blank
    };
    const Record stFailure{QW_LOG_DEBUG, ERR_RECV_FAIL, "tcp_connect_obj", strFailure};
    const Record stTimeout{QW_LOG_DEBUG, ERR_TIMEOUT, "qw_tcp_source",
                           "[CTcpNetSource::readDataPacket] [PortID: " + std::to_string(ulPortID) +
                               "] timeout to read data packet from tcp socket."};
    std::vector<Record> vecExpected;
    for (uint32_t i = 0; i <= kLimit; ++i) vecExpected.insert(vecExpected.end(), {stFailure, stTimeout});
    vecExpected.push_back({QW_LOG_ERROR, ERR_INVALID_PARAM, "tcp_connect_obj", strBegin});
    if (bServer) {
        vecExpected.push_back({QW_LOG_DEBUG, ERR_TIMEOUT, "tcp_connect_obj",
                               connMessage(ulPortID, "acceptClient", "failed to accept client request for timeout.")});
        vecExpected.push_back(stTimeout);
    }
    const std::vector<LogEntry> vecRecords = log.entries();
    ASSERT_GE(vecRecords.size(), vecExpected.size());
    if (bServer) {
        EXPECT_EQ(vecRecords.size(), vecExpected.size());
    }
    for (size_t i = 0; i < vecExpected.size(); ++i) {
        const Record& r = vecExpected[i];
        const LogEntry& e = vecRecords[i];
        SCOPED_TRACE("record " + std::to_string(i) + ": " + e.text);
        if (r.strText.back() == ' ') {
            EXPECT_EQ(e.text.rfind(r.strText, 0), 0u);
        } else {
            EXPECT_EQ(e.text, r.strText);
        }
        EXPECT_EQ(e.level, r.iLevel);
        EXPECT_EQ(e.code, (unsigned long)r.ulCode);
        EXPECT_EQ(e.file, r.pszFile);
    }

    // The data socket is gone, and the sender sees its close completed.
    if (c.bHalfClose) {
        EXPECT_EQ(otherEndOf(peer.get()), -1) << "the data socket is still open";
        EXPECT_TRUE(waitPeerClosed(peer.get())) << "the sender read no end of stream";
    }
#if !defined(_WIN32)
    EXPECT_NE(tcpState(usSourcePort, usPeerPort), kTcpCloseWait);
    EXPECT_TRUE(waitUntil([&] {
        int iState = tcpState(usPeerPort, usSourcePort);
        return iState != kTcpFinWait2 && iState != kTcpEstablished;
    }, std::chrono::milliseconds(10000))) << "the sender's socket stays in FIN-WAIT-2";
#endif
    peer.reset();

    // The next sender's stream flows: the server role's listening socket
    // stayed, the client role connects anew.
    Fd next = bServer ? connectTo(usPort) : objListener.accept();
    ASSERT_TRUE(next.valid());
    const Bytes vecSecond = rtpPacket(7, 9000, 0x5EED0002, 300);
    ASSERT_TRUE(sendAll(next.get(), dollarFrame(vecSecond)));
    EXPECT_EQ(src.readPacket(), vecSecond);
    EXPECT_EQ(log.count(strBegin), 1u);
    EXPECT_EQ(src.results().count(ERR_TCP_CONNECTED), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BothRoles, DeadConnection,
    ::testing::Values(Case{"ServerHalfClosed", PROTOCOL_TCP_SERVER, true, true},
                      Case{"ServerClosed", PROTOCOL_TCP_SERVER, true, false},
                      Case{"ClientHalfClosed", PROTOCOL_TCP_CLIENT, true, true},
                      Case{"ClientClosed", PROTOCOL_TCP_CLIENT, true, false},
                      Case{"ServerWithoutLimitHalfClosed", PROTOCOL_TCP_SERVER, false, true},
                      Case{"ServerWithoutLimitClosed", PROTOCOL_TCP_SERVER, false, false},
                      Case{"ClientWithoutLimitHalfClosed", PROTOCOL_TCP_CLIENT, false, true},
                      Case{"ClientWithoutLimitClosed", PROTOCOL_TCP_CLIENT, false, false}),
    caseName);

}  // namespace
