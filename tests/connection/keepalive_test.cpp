// TCP keepalive on the data connection of both roles: the settings read back
// through the system-service library by their Windows Sockets numbers, the
// timer the system shows for the socket (ss), and a refusal that is only
// reported.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "conn_fixture.h"
#include "system_errors.h"

using namespace qwtest;

namespace {

class KeepAliveTest : public ConnTest {
protected:
    // Connects the object in the role to a peer on 127.0.0.1; returns the
    // peer's end.
    Fd connectRole(bool bServer, Listener& server) {
        if (!bServer) return connectClient(server);
        uint16_t usPort = setUpServer();
        Fd peer = connectTo(usPort);
        EXPECT_TRUE(peer.valid());
        recvUntilConnected();
        return peer;
    }

    // Whether the system reports the keepalive timing of a socket: Windows
    // before version 1709, and Wine, set it (SIO_KEEPALIVE_VALS) but have no
    // option to read it back, nor one for the probe count.
    static bool timingReadable(QELM_SOCKET hSocket) {
        int32_t lValue = -1;
        int32_t lLen = sizeof lValue;
        if (QELM_getsockopt(hSocket, QELM_IPPROTO_TCP, QELM_TCP_KEEPIDLE, &lValue, &lLen) == 0) {
            return true;
        }
        EXPECT_EQ(QELM_getlasterr(), kErrNoProtoOpt);
#if defined(_WIN32)
        return false;
#else
        ADD_FAILURE() << "Linux reports the keepalive timing";
        return false;
#endif
    }

    static int32_t option(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption) {
        int32_t lValue = -1;
        int32_t lLen = sizeof lValue;
        EXPECT_EQ(QELM_getsockopt(hSocket, lLevel, lOption, &lValue, &lLen), 0);
        return lValue;
    }

    // The line ss shows for the established socket on the local port.
    static std::string ssLine(uint16_t usLocalPort) {
        std::string strCmd = "ss -tnoeH state established '( sport = :" + std::to_string(usLocalPort) +
                             " )' 2>/dev/null";
        std::string strOut;
        if (FILE* pPipe = ::popen(strCmd.c_str(), "r")) {
            char acBuf[512];
            while (std::fgets(acBuf, sizeof acBuf, pPipe) != nullptr) strOut += acBuf;
            ::pclose(pPipe);
        }
        return strOut;
    }
};

TEST_F(KeepAliveTest, EveryDataConnectionHasKeepAliveIn10s2sAnd3Probes) {
    for (bool bServer : {false, true}) {
        SCOPED_TRACE(bServer ? "server role" : "client role");
        Listener server;
        Fd peer = connectRole(bServer, server);
        ASSERT_TRUE(peer.valid());
        QELM_SOCKET hData = m_peer.recvSocket();
        ASSERT_NE(hData, QELM_INVALID_SOCKET);
        EXPECT_NE(option(hData, QELM_SOL_SOCKET, QELM_SO_KEEPALIVE), 0);
        if (timingReadable(hData)) {
            EXPECT_EQ(option(hData, QELM_IPPROTO_TCP, QELM_TCP_KEEPIDLE), 10);
            EXPECT_EQ(option(hData, QELM_IPPROTO_TCP, QELM_TCP_KEEPINTVL), 2);
            EXPECT_EQ(option(hData, QELM_IPPROTO_TCP, QELM_TCP_KEEPCNT), 3);
        }
        EXPECT_EQ(CTcpConnectObj::kKeepAliveIdleSec + CTcpConnectObj::kKeepAliveIntervalSec *
                                                          CTcpConnectObj::kKeepAliveProbes,
                  16);
        // Seen from outside, the system runs the keepalive timer on it.
        if (std::system("ss -V >/dev/null 2>&1") == 0) {
            std::string strSs = ssLine(localPort(hData));
            EXPECT_NE(strSs.find("timer:(keepalive"), std::string::npos) << "ss shows: " << strSs;
        }
        // A setup socket of the server role that carries no data gets none.
        if (bServer) {
            EXPECT_EQ(option(m_peer.socket(), QELM_SOL_SOCKET, QELM_SO_KEEPALIVE), 0);
        }
        m_obj.closeSocket();
    }
    EXPECT_TRUE(m_log.matching("keepalive").empty());
}

// A system that refuses keepalive gets the connection as before, with one
// level-3 notice: at setup in the client role, at the accept in the server
// role.
TEST_F(KeepAliveTest, RefusedKeepAliveIsOneNoticeAndTheConnectionWorks) {
    for (bool bServer : {false, true}) {
        SCOPED_TRACE(bServer ? "server role" : "client role");
        QELM_fault_reset();
        m_log.clear();
        QELM_fault_inject(QELM_FAULT_KEEPALIVE, kErrNoProtoOpt, 1);
        Listener server;
        Fd peer = connectRole(bServer, server);
        ASSERT_TRUE(peer.valid());
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_KEEPALIVE), 1u);
        const std::string strNotice = msg(bServer ? "acceptClient" : "setSocketOpt",
                                          "failed to set keepalive of socket! system error is " +
                                              std::to_string(kErrNoProtoOpt) + ".");
        EXPECT_EQ(m_log.matching("keepalive").size(), 1u);
        expectLogged(strNotice, QW_LOG_WARNING, 0xFFFFFFFFUL);
        EXPECT_EQ(option(m_peer.recvSocket(), QELM_SOL_SOCKET, QELM_SO_KEEPALIVE), 0);

        ASSERT_TRUE(sendAll(peer.get(), Bytes{'k', 'a'}));
        EXPECT_EQ(recvBytes(2), (Bytes{'k', 'a'}));
        m_obj.closeSocket();
    }
}

// The system-service call refuses values the system cannot take, and
// options it does not know are refused by number.
TEST_F(KeepAliveTest, ServiceCallRefusesBadValuesAndUnknownOptions) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct Case {
        int32_t lIdle, lInterval, lProbes;
    } astBad[] = {{0, 2, 3}, {10, 0, 3}, {10, 2, 0}, {-1, 2, 3}, {10, 2, 1000}};
    for (const Case& c : astBad) {
        SCOPED_TRACE(std::to_string(c.lIdle) + "/" + std::to_string(c.lInterval) + "/" +
                     std::to_string(c.lProbes));
        EXPECT_EQ(QELM_setkeepalive(fd.get(), c.lIdle, c.lInterval, c.lProbes), -1);
        EXPECT_EQ(QELM_getlasterr(), QELM_ERR_INVALID);
        EXPECT_EQ(option(fd.get(), QELM_SOL_SOCKET, QELM_SO_KEEPALIVE), 0) << "left off";
    }
    EXPECT_EQ(QELM_setkeepalive(fd.get(), 7, 1, 5), 0);
    EXPECT_NE(option(fd.get(), QELM_SOL_SOCKET, QELM_SO_KEEPALIVE), 0);
    if (timingReadable(fd.get())) {
        EXPECT_EQ(option(fd.get(), QELM_IPPROTO_TCP, QELM_TCP_KEEPIDLE), 7);
        EXPECT_EQ(option(fd.get(), QELM_IPPROTO_TCP, QELM_TCP_KEEPINTVL), 1);
        EXPECT_EQ(option(fd.get(), QELM_IPPROTO_TCP, QELM_TCP_KEEPCNT), 5);
    }

    int32_t lValue = 0;
    int32_t lLen = sizeof lValue;
    EXPECT_EQ(QELM_getsockopt(fd.get(), QELM_IPPROTO_TCP, QELM_SO_KEEPALIVE, &lValue, &lLen), -1);
    EXPECT_EQ(QELM_getlasterr(), kErrNoProtoOpt);
    EXPECT_EQ(QELM_getsockopt(fd.get(), QELM_SOL_SOCKET, QELM_TCP_KEEPIDLE, &lValue, &lLen), -1);
    EXPECT_EQ(QELM_getsockopt(fd.get(), 0x29, 1, &lValue, &lLen), -1);
}

}  // namespace
