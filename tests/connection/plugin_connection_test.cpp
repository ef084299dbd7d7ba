// The connection as the host sees it through the loaded plug-in: read
// failures while the attempt budget is used up, a reconnect that brings the
// stream (and the NAT probe) back on a new connection, and a server-role
// source that only the configured peer can feed. ERR_TCP_CONNECTED never
// reaches the host.
#include <gtest/gtest.h>

#include "frames.h"
#include "host_source.h"
#include "log_capture.h"
#include "loopback.h"
#include "plugin_source.h"
#include "refusing_port.h"

using namespace qwtest;

namespace {

// Drives one source per scenario from the test thread, where the reads themselves move the
// connection along: connecting, accepting, reconnecting and delivering packets happen while the
// host reads. Waits for a peer, a probe or a log record therefore keep calling read between
// checks. HostSource keeps the result of each of those reads, so a check of results() at the end
// of a test also covers reads made inside waits. Log texts are matched whole, with method and port
// ID, and each source has its own port ID.
std::string connMessage(const char* pszMethod, uint32_t ulPortID, const char* pszText) {
    return std::string("[CTcpConnectObj::") + pszMethod + "] [PortID: " + std::to_string(ulPortID) +
           "] " + pszText;
}

// Reads until the listener has a connection waiting, then accepts it.
Fd readUntilAccepted(HostSource& src, Listener& server) {
    Fd peer;
    // The read comes first because it makes the connection attempt; the accept then only looks,
    // with a zero wait. After 10 s without a connection the returned Fd is invalid, so callers
    // must check it.
    waitUntil([&] {
        src.read();
        peer = server.accept(std::chrono::milliseconds(0));
        return peer.valid();
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
    return peer;
}

TEST(PluginConnection, ReadFailsWhileBudgetIsUsedUpAndRecoversWhenRaised) {
    LogCapture log;
    const uint32_t ulPortID = 3101;
    RefusingPort port;
    uint16_t usPort = port.port();
    HostSource src(ulPortID, PROTOCOL_TCP_CLIENT);
    ASSERT_TRUE(src.valid());
    src->setLocalAddr("0.0.0.0", 0);
    src->setRemoteAddr("127.0.0.1", usPort);
    // No receive-failure limit, and an attempt budget of 1. An attempt is refused only once the
    // count exceeds the budget, so counts 0 and 1 still try and count 2 does not: two attempts in
    // all.
    src->setReconnectParam(0, 1);
    ASSERT_EQ(src->openDestSource(), ERR_OK);

    // These two reads spend the budget. A refused connect may show up as a failure or as a
    // time-out, so both results pass.
    for (int i = 0; i < 2; ++i) {
        uint32_t ulResult = src.read();
        EXPECT_TRUE(ulResult == ERR_READ_FAIL || ulResult == ERR_TIMEOUT) << ulResult;
    }
    // Records of the two real attempts are dropped, so the count of 3 below belongs to the reads
    // made with the budget spent.
    log.clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(src.read(), ERR_READ_FAIL);
    // The method name matters: recvDataPkt logs the same sentence at another level.
    const std::string strBudget = connMessage("createTcpConnect", ulPortID, "failed to create tcp connect.");
    EXPECT_EQ(log.count(strBudget), 3u);
    for (const LogEntry& e : log.matching(strBudget)) {
        EXPECT_EQ(e.level, QW_LOG_DEBUG);
        EXPECT_EQ(e.code, 1u);
    }

    // The peer listens now; the host lifts the budget and the stream flows.
    port.listen();
    // A listening peer alone changes nothing, since the spent budget stops the read before it
    // tries to connect.
    EXPECT_EQ(src.read(), ERR_READ_FAIL);
    // A budget of 0 sets no limit, so attempts resume on the source that is already open.
    src->setReconnectParam(0, 0);
    Fd peer;
    ASSERT_TRUE(waitUntil([&] {
        src.read();
        peer = port.accept(std::chrono::milliseconds(0));
        return peer.valid();
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    Bytes payload{1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(sendAll(peer.get(), dollarFrame(payload)));
    EXPECT_EQ(src.readPacket(), payload);
    EXPECT_EQ(src.results().count(ERR_TCP_CONNECTED), 0u);
}

TEST(PluginConnection, ClientReconnectBringsStreamAndNatProbeBackOnANewConnection) {
    LogCapture log;
    const uint32_t ulPortID = 3102;
    Listener server;
    HostSource src(ulPortID, PROTOCOL_TCP_CLIENT);
    ASSERT_TRUE(src.valid());
    src->setLocalAddr("0.0.0.0", 0);
    src->setRemoteAddr("127.0.0.1", server.port());
    // The limit of 2 failed receives starts a reconnect after the third; attempts are unlimited.
    src->setReconnectParam(2, 0);
    src.nat()->setNatInfo(1, "0123456789abcdef");
    ASSERT_EQ(src->openDestSource(), ERR_OK);

    // The first ten bytes of the probe. Its frame length {0, 24} is big-endian, so 4 header bytes
    // and 24 more make the 28 bytes awaited below.
    Bytes probeHeader{'$', 0, 0, 24, 0xFF, 0xFD, 0, 24, 0, 1};
    // The peer's Fd closes at the end of each pass, so the reads of the second pass run into
    // failed receives and start the reconnect.
    for (int iConn = 1; iConn <= 2; ++iConn) {
        SCOPED_TRACE("connection " + std::to_string(iConn));
        Fd peer = readUntilAccepted(src, server);
        ASSERT_TRUE(peer.valid());
        // The probe goes out once the connection is up; reads bring it up.
        Bytes probe;
        ASSERT_TRUE(waitUntil([&] {
            uint8_t acPart[28];
            // Asking only for the remainder keeps the probe at 28 bytes when it arrives in pieces:
            // after 10 bytes, at most 18 more are taken.
            long k = recvNow(peer.get(), acPart, 28 - probe.size());
            if (k > 0) probe.insert(probe.end(), acPart, acPart + k);
            if (probe.size() < 28) src.read();
            return probe.size() >= 28;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
        EXPECT_TRUE(std::equal(probeHeader.begin(), probeHeader.end(), probe.begin()));

        // Sequence number and timestamp differ per connection (1 and 90000, then 2 and 180000), so
        // a packet left over from the first cannot pass for the second.
        Bytes payload = rtpPacket((uint16_t)iConn, 90000u * iConn, 0xC0FFEE, 120);
        ASSERT_TRUE(sendAll(peer.get(), dollarFrame(payload)));
        EXPECT_EQ(src.readPacket(), payload);
        // The peer goes away; the next connection is a new one.
    }
    // One reconnect for two connections: nothing reads after the second peer closes.
    EXPECT_EQ(log.count(connMessage("recvDataPkt", ulPortID, "Begin to reconnect TCP")), 1u);
    EXPECT_EQ(src.results().count(ERR_TCP_CONNECTED), 0u);
    EXPECT_EQ(src.results().count(ERR_READ_FAIL), 0u);
}

TEST(PluginConnection, ServerRoleDeliversOnlyTheConfiguredPeersStream) {
    LogCapture log;
    const uint32_t ulPortID = 3103;
    uint16_t usPort = freePort();
    HostSource src(ulPortID, PROTOCOL_TCP_SERVER);
    ASSERT_TRUE(src.valid());
    src->setLocalAddr("0.0.0.0", usPort);
    src->setRemoteAddr("127.0.0.2", 0);
    ASSERT_EQ(src->openDestSource(), ERR_OK);

    // The system completes the handshake from the listen queue, so this connect succeeds even
    // though the source later turns the peer away.
    Fd intruder = connectTo(usPort, "127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(intruder.valid());
    ASSERT_TRUE(sendAll(intruder.get(), dollarFrame(Bytes{'b', 'a', 'd'})));
    const std::string strRejected = connMessage(
        "acceptClient", ulPortID, "rejected tcp client 127.0.0.1: not the configured remote peer 127.0.0.2.");
    // A time-out is demanded of each read, so delivery of the intruder's frame would fail the test
    // here.
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(src.read(), ERR_TIMEOUT);
        return log.count(strRejected) > 0;
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    EXPECT_TRUE(waitPeerClosed(intruder.get()));

    Fd peer = connectTo(usPort, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(peer.valid());
    Bytes payload{'g', 'o', 'o', 'd'};
    ASSERT_TRUE(sendAll(peer.get(), dollarFrame(payload)));
    EXPECT_EQ(src.readPacket(), payload);
    EXPECT_EQ(src.results().count(ERR_TCP_CONNECTED), 0u);
}

// An address no connect can reach, or a peer filter that is no address,
// fails the open with a level-4 record naming it and leaves no socket open;
// the same source then opens with a good address and carries a stream.
TEST(PluginConnection, RemoteAddressIsCheckedByTheOpen) {
    struct Case {
        uint32_t ulProtocol;
        const char* pszIp;
        bool bGood;
    };
    // Some of these pass looser parsers, such as "1.2.3" and "0x7f.0.0.1"; the last is well formed
    // but is the broadcast address.
    const char* const apszNeverGood[] = {"abc", "999.1.1.1", "127.0.0.1:80", "::1", "1.2.3",
                                         " 1.2.3.4", "1.2.3.4 ", "1.2.3.4.5", "01.2.3.4",
                                         "1.2.3.256", "0x7f.0.0.1", "localhost", "255.255.255.255"};
    std::vector<Case> vecCases;
    for (uint32_t ulProtocol : {PROTOCOL_TCP_CLIENT, PROTOCOL_TCP_SERVER}) {
        for (const char* pszIp : apszNeverGood) vecCases.push_back({ulProtocol, pszIp, false});
        vecCases.push_back({ulProtocol, "127.0.0.1", true});
    }
    // An empty address depends on the role: a client has no peer to connect to, while a server
    // accepts any peer.
    vecCases.push_back({PROTOCOL_TCP_CLIENT, "", false});
    vecCases.push_back({PROTOCOL_TCP_SERVER, "", true});
    vecCases.push_back({PROTOCOL_TCP_SERVER, "0.0.0.0", true});

    uint32_t ulPortID = 3110;
    for (const Case& c : vecCases) {
        bool bClient = c.ulProtocol == PROTOCOL_TCP_CLIENT;
        SCOPED_TRACE(std::string(bClient ? "client" : "server") + " \"" + c.pszIp + "\"");
        LogCapture log;
        ++ulPortID;
        Listener server;
        uint16_t usLocalPort = bClient ? 0 : freePort();
        uint16_t usRemotePort = bClient ? server.port() : 0;
        HostSource src(ulPortID, c.ulProtocol);
        ASSERT_TRUE(src.valid());
        // Counted after the listener and source exist, so later differences come from opening,
        // closing and the test's own peer.
        int lFds = countOpenFds();
        src->setLocalAddr("0.0.0.0", usLocalPort);
        src->setRemoteAddr(c.pszIp, usRemotePort);
        if (!c.bGood) {
            EXPECT_EQ(src->openDestSource(), ERR_OPEN_SOURCE_FAIL);
            EXPECT_EQ(countOpenFds(), lFds) << "no socket left open";
            std::vector<LogEntry> vec = log.entries();
            // The setup method's reason comes first, then the open's own record; nothing else may
            // be logged since the capture began.
            ASSERT_EQ(vec.size(), 2u);
            const std::string strSetup = bClient ? "createClientSocket" : "createServerSocket";
            const std::string strWhy = bClient ? "not the dotted IPv4 address of a tcp peer."
                                               : "neither empty, 0.0.0.0 nor the dotted IPv4 address of a tcp peer.";
            EXPECT_EQ(vec[0].text, connMessage(strSetup.c_str(), ulPortID,
                                               ("invalid remote address [" + std::string(c.pszIp) + "]: " + strWhy).c_str()));
            EXPECT_EQ(vec[0].level, QW_LOG_ERROR);
            EXPECT_EQ(vec[0].code, (unsigned long)ERR_INVALID_PARAM);
            EXPECT_EQ(vec[0].file, "tcp_connect_obj");
            EXPECT_EQ(vec[1].text, "[CTcpNetSource::openDestSource] [PortID: " + std::to_string(ulPortID) +
                                       "] failed to create tcp " + (bClient ? "client" : "server") + " socket.");
            EXPECT_EQ(vec[1].level, QW_LOG_ERROR);
            EXPECT_EQ(vec[1].code, (unsigned long)ERR_FAIL);
            EXPECT_EQ(vec[1].file, "qw_tcp_source");
            // The failed open kept the type; a good address opens it.
            src->setRemoteAddr(bClient ? "127.0.0.1" : "", usRemotePort);
        }
        // For a good address this is the first open; for a bad one it is the retry on the same
        // source.
        ASSERT_EQ(src->openDestSource(), ERR_OK);
        EXPECT_EQ(countOpenFds(), lFds + 1) << "one socket: the client's, or the listening one";

        Fd peer = bClient ? readUntilAccepted(src, server) : connectWithin(usLocalPort);
        ASSERT_TRUE(peer.valid());
        Bytes payload{'o', 'k', (uint8_t)ulPortID};
        ASSERT_TRUE(sendAll(peer.get(), dollarFrame(payload)));
        EXPECT_EQ(src.readPacket(), payload);
        // The peer's descriptor is counted too, so both ends must be closed before the total can
        // return to the baseline.
        src->closeDestSource();
        peer.reset();
        EXPECT_EQ(countOpenFds(), lFds);
    }
}

}  // namespace
