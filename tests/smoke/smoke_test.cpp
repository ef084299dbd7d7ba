// The shortest road a host takes, through the host wrapper: load, create,
// configure, open, receive, close, delete.
#include <gtest/gtest.h>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "qw_tcp_source/plugin_host.h"

using namespace qwtest;

namespace {

// Reads until a packet comes (or the deadline passes); its bytes, or none.
Bytes readOne(qwhost::Source& objSource) {
    // Both framings carry a 16-bit length, so a payload is at most 65535 bytes and fits here.
    uint8_t acBuf[65536];
    Bytes out;
    waitUntil([&] {
        uint32_t ulLen = 0;
        // Any status but Ok means "not yet", failed reads included. In the client role these reads
        // also make the connection, which open() does not.
        if (objSource.read(acBuf, sizeof acBuf, ulLen) != qwhost::Status::Ok) return false;
        out.assign(acBuf, acBuf + ulLen);
        return true;
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
    // Still empty after the deadline, so the caller's comparison fails.
    return out;
}

TEST(Smoke, ClientRoleReceivesInterleavedFrames) {
    LogCapture log;
    Listener server;
    qwhost::PluginLibrary objLib(QW_PLUGIN_PATH);
    ASSERT_TRUE(objLib.loaded()) << objLib.error();
    qwhost::Source objSource = objLib.createSource(1, "smoke");
    ASSERT_TRUE(objSource.valid());
    qwhost::SourceSettings stSettings;
    stSettings.strRemoteIp = "127.0.0.1";
    stSettings.usRemotePort = server.port();
    ASSERT_EQ(objSource.configure(stSettings), qwhost::Status::Ok);
    ASSERT_EQ(objSource.open(), qwhost::Status::Ok);

    Bytes payload{1, 2, 3, 4, 5};
    // Needs its own thread: accept() waits for a connection that only the reads below start.
    std::thread feeder([&] {
        Fd peer = server.accept();
        // A failed ASSERT leaves just this lambda; the test body goes on and readOne runs into its
        // deadline.
        ASSERT_TRUE(peer.valid());
        sendAll(peer.get(), dollarFrame(payload));
        waitPeerClosed(peer.get());
    });
    EXPECT_EQ(readOne(objSource), payload);
    // Must come before the join, since the feeder holds its peer until it sees this close.
    objSource.close();
    feeder.join();
    objSource.reset();
    // The streamed message is evaluated only on failure, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(log.texts(4).empty()) << log.texts(4).front();
}

TEST(Smoke, ServerRoleReceivesPrefixedRtp) {
    LogCapture log;
    uint16_t port = freePort();
    qwhost::PluginLibrary objLib(QW_PLUGIN_PATH);
    ASSERT_TRUE(objLib.loaded()) << objLib.error();
    qwhost::Source objSource = objLib.createSource(2, "smoke");
    ASSERT_TRUE(objSource.valid());
    qwhost::SourceSettings stSettings;
    stSettings.eRole = qwhost::Role::Server;
    stSettings.usLocalPort = port;
    ASSERT_EQ(objSource.configure(stSettings), qwhost::Status::Ok);
    ASSERT_EQ(objSource.open(), qwhost::Status::Ok);

    Bytes rtp = rtpPacket(7, 1000, 0x12345678, 200);
    std::thread feeder([&] {
        // open() already left the port listening, so this connect can complete before the first
        // read accepts it.
        Fd peer = connectWithin(port);
        ASSERT_TRUE(peer.valid());
        sendAll(peer.get(), prefixedFrame(rtp));
        waitPeerClosed(peer.get());
    });
    EXPECT_EQ(readOne(objSource), rtp);
    EXPECT_EQ(log.count("Success to establish Tcp connect."), 1u);
    objSource.reset();  // deleteSourceFilter closes the connection
    feeder.join();
}

}  // namespace
