// Configuration, setup and teardown through the loaded plug-in: protocol
// types, what each role's setup leaves on the network, a bind on a port in
// use, and many open/close cycles without a descriptor left behind.
#include <gtest/gtest.h>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "plugin_source.h"
#include "qelm_fault.h"
#include "spine_support.h"
#include "system_errors.h"

using namespace qwtest;

namespace {

// Creates the source of a port ID and deletes it at the end of the scope.
struct ScopedSource : qwhost::Source {
    ScopedSource(uint32_t ulPortID, const std::string& strName)
        : qwhost::Source(sharedPlugin().createSource(ulPortID, strName)) {}
    CISourceFilter* get() const { return filter(); }
};

bool pendingConnection(const Listener& objListener) {
    return pollOne(objListener.fd(), POLLIN, 0) == 1;
}

// Drives the client role's lazy connect with reads until the listener has
// the connection, then accepts it.
Fd readUntilAccepted(CISourceFilter* pSource, Listener& objListener) {
    uint8_t acBuf[64];
    waitUntil(
        [&] {
            CMediaPacket objPacket(acBuf, sizeof acBuf);
            pSource->readDataPacket(&objPacket);
            return pendingConnection(objListener);
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
    return objListener.accept();
}

}  // namespace

// A type other than 4 or 7 is refused with its log line and leaves the type
// in force as it was.
TEST(Lifecycle, InitSourceRefusesOtherTypes) {
    LogCapture log;
    ScopedSource objSource(601, "types");
    ASSERT_EQ(objSource->initSource(PROTOCOL_TCP_SERVER), ERR_OK);
    struct Case {
        uint32_t ulType;
        const char* pszShown;
    } astCases[] = {{0, "0"}, {5, "5"}, {1, "1"}, {3, "3"}, {6, "6"}, {8, "8"}, {0xFFFFFFFF, "-1"}};
    for (const Case& c : astCases) {
        log.clear();
        EXPECT_EQ(objSource->initSource(c.ulType), ERR_INVALID_PROTOCOL);
        expectLogs(log, {{4, 14304, "qw_tcp_source",
                          std::string("[CTcpNetSource::initSource] [PortID: 601] Invalid protocol type ") +
                              c.pszShown + "."}});
    }
    uint16_t usPort = freePort();
    objSource->setLocalAddr("0.0.0.0", usPort);
    log.clear();
    ASSERT_EQ(objSource->openDestSource(), ERR_OK) << "the server type is still in force";
    EXPECT_TRUE(connectTo(usPort).valid());
    expectLogs(log, {}, 3);
}

// The server role's setup leaves a listening port that completes a TCP
// connection before any read; the client role's setup binds its local port
// and makes no connection until the first read.
TEST(Lifecycle, SetupPreparesButDoesNotConnect) {
    LogCapture log;
    {
        ScopedSource objSource(602, "server");
        uint16_t usPort = freePort();
        objSource->initSource(PROTOCOL_TCP_SERVER);
        objSource->setLocalAddr("127.0.0.1", usPort);
        objSource->setRemoteAddr("127.0.0.1", 1);
        QELM_fault_reset();
        ASSERT_EQ(objSource->openDestSource(), ERR_OK);
        Fd objPeer = connectTo(usPort);
        EXPECT_TRUE(objPeer.valid());
        Fd objPeerOther = connectTo(usPort, "127.0.0.2");
        EXPECT_TRUE(objPeerOther.valid()) << "bound to the wildcard address, not the local IP";
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_ACCEPT), 0u) << "the backlog holds them, unaccepted";
    }
    {
        Listener objServer;
        ScopedSource objSource(603, "client");
        uint16_t usLocal = freePort();
        objSource->initSource(PROTOCOL_TCP_CLIENT);
        objSource->setLocalAddr("127.0.0.1", usLocal);
        objSource->setRemoteAddr("127.0.0.1", objServer.port());
        int lFds = countOpenFds();
        QELM_fault_reset();
        ASSERT_EQ(objSource->openDestSource(), ERR_OK);
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_CONNECT), 0u) << "no connect at setup";
        EXPECT_EQ(countOpenFds(), lFds + 1) << "one socket";
        EXPECT_TRUE(portHeld(usLocal)) << "bound to its local port";
        EXPECT_FALSE(pendingConnection(objServer));
        Fd objPeer = readUntilAccepted(objSource.get(), objServer);
        ASSERT_TRUE(objPeer.valid()) << "the first reads connect";
        EXPECT_EQ(localPort(objPeer.get()), objServer.port());
        objSource->closeDestSource();
        EXPECT_TRUE(waitPeerClosed(objPeer.get()));
        EXPECT_EQ(countOpenFds(), lFds + 1) << "only the accepted peer of this test is left";
    }
    expectLogs(log, {}, 3);
}

// A bind on a port in use fails the open with the three messages, in order;
// once the port is free the same source opens.
TEST(Lifecycle, BindOnAPortInUseFailsTheOpenUntilThePortIsFree) {
    for (uint32_t ulType : {PROTOCOL_TCP_CLIENT, PROTOCOL_TCP_SERVER}) {
        SCOPED_TRACE(ulType);
        LogCapture log;
        bool bClient = ulType == PROTOCOL_TCP_CLIENT;
        Listener objHolder(0, "0.0.0.0");
        uint16_t usPort = objHolder.port();
        ScopedSource objSource(604, "inuse");
        objSource->initSource(ulType);
        objSource->setLocalAddr("0.0.0.0", usPort);
        objSource->setRemoteAddr("127.0.0.1", 9);
        int lFds = countOpenFds();
        EXPECT_EQ(objSource->openDestSource(), ERR_OPEN_SOURCE_FAIL);
        std::string strSetup = bClient ? "[CTcpConnectObj::createClientSocket] [PortID: 604] "
                                       : "[CTcpConnectObj::createServerSocket] [PortID: 604] ";
        expectLogs(log, {{4, kCodeMinusOne, "tcp_connect_obj",
                          "[CTcpConnectObj::bindLocalAddr] [PortID: 604] failed to bind the local address [" +
                              std::to_string(usPort) + "]! system error is " + errText(kErrAddrInUse)},
                         {4, 1, "tcp_connect_obj", strSetup + "failed to bind local address to tcp socket object!"},
                         {4, 1, "qw_tcp_source",
                          std::string("[CTcpNetSource::openDestSource] [PortID: 604] ") +
                              (bClient ? "failed to create tcp client socket."
                                       : "failed to create tcp server socket.")}});
        EXPECT_EQ(countOpenFds(), lFds);
        EXPECT_EQ(objSource->openDestSource(), ERR_OPEN_SOURCE_FAIL) << "still in use";

        objHolder.close();
        log.clear();
        EXPECT_EQ(objSource->openDestSource(), ERR_OK);
        expectLogs(log, {});
        EXPECT_TRUE(portHeld(usPort));
        objSource->closeDestSource();
    }
}

// Open and close again and again, in both roles, sometimes opening twice and
// sometimes with a peer connected: no descriptor stays open.
TEST(Lifecycle, TenThousandOpenCloseCyclesLeaveNoDescriptor) {
    LogCapture log(QW_LOG_WARNING);
    ScopedSource objSource(605, "cycles");
    Listener objServer;
    int lFds = countOpenFds();
    const Bytes payload{0xA, 0xB, 0xC};
    int lFailedOpens = 0;
    for (int i = 0; i < 10000; ++i) {
        bool bServer = i % 2 == 0;
        objSource->initSource(bServer ? PROTOCOL_TCP_SERVER : PROTOCOL_TCP_CLIENT);
        objSource->setLocalAddr("127.0.0.1", 0);
        objSource->setRemoteAddr("127.0.0.1", objServer.port());
        if (objSource->openDestSource() != ERR_OK) ++lFailedOpens;
        if (i % 10 == 3 && objSource->openDestSource() != ERR_OK) ++lFailedOpens;
        if (i % 1000 == 0) {
            // The server role on port 0 cannot be reached from here; the
            // client role's peer is the listener.
            objSource->closeDestSource();
            objSource->initSource(PROTOCOL_TCP_CLIENT);
            objSource->setRemoteAddr("127.0.0.1", objServer.port());
            ASSERT_EQ(objSource->openDestSource(), ERR_OK);
            Fd objPeer = readUntilAccepted(objSource.get(), objServer);
            ASSERT_TRUE(objPeer.valid()) << "cycle " << i;
            ASSERT_TRUE(sendAll(objPeer.get(), dollarFrame(payload)));
            ASSERT_EQ(readPacket(objSource.get()), payload) << "cycle " << i;
            objSource->closeDestSource();
            EXPECT_TRUE(waitPeerClosed(objPeer.get()));
            continue;
        }
        objSource->closeDestSource();
    }
    EXPECT_EQ(lFailedOpens, 0);
    EXPECT_EQ(countOpenFds(), lFds);
    expectLogs(log, {}, 3);
}
