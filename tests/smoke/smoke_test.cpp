// The shortest road a host takes: load, create, open, receive, close, delete.
#include <gtest/gtest.h>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "plugin_source.h"

using namespace qwtest;

namespace {

// Retries on the calling thread until one read gives ERR_OK, treating every other result as "not
// yet". At the deadline it returns empty Bytes, so a caller's comparison with a non-empty payload
// fails.
Bytes readOne(CISourceFilter* src, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    uint8_t buf[65536];
    Bytes out;
    waitUntil([&] {
        CMediaPacket pkt(buf, sizeof buf);
        if (src->readDataPacket(&pkt) == ERR_OK) {
            out.assign(buf, buf + pkt.getDataLen());
            return true;
        }
        return false;
    }, deadline, std::chrono::milliseconds(0));
    return out;
}

}  // namespace

TEST(Smoke, ClientRoleReceivesInterleavedFrames) {
    LogCapture log;
    Listener server;
    CISourceFilter* src = createRaw(1, "smoke");
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(src->initSource(PROTOCOL_TCP_CLIENT), ERR_OK);
    src->setLocalAddr("0.0.0.0", 0);
    src->setRemoteAddr("127.0.0.1", server.port());
    ASSERT_EQ(src->openDestSource(), ERR_OK);

    Bytes payload{1, 2, 3, 4, 5};
    // Accepts on a second thread because the source connects from within its reads, which readOne
    // makes on this one.
    std::thread feeder([&] {
        Fd peer = server.accept();
        ASSERT_TRUE(peer.valid());
        sendAll(peer.get(), dollarFrame(payload));
        // Keeps the connection up until the source ends it.
        waitPeerClosed(peer.get());
    });
    EXPECT_EQ(readOne(src), payload);
    // Must come before the join: the feeder is waiting for this close.
    src->closeDestSource();
    feeder.join();
    EXPECT_EQ(deleteRaw(1), ERR_OK);
}

TEST(Smoke, ServerRoleReceivesPrefixedRtp) {
    LogCapture log;
    uint16_t port = freePort();
    CISourceFilter* src = createRaw(2, "smoke");
    ASSERT_EQ(src->initSource(PROTOCOL_TCP_SERVER), ERR_OK);
    src->setLocalAddr("0.0.0.0", port);
    src->setRemoteAddr("", 0);
    ASSERT_EQ(src->openDestSource(), ERR_OK);

    Bytes rtp = rtpPacket(7, 1000, 0x12345678, 200);
    std::thread feeder([&] {
        Fd peer = connectWithin(port);
        ASSERT_TRUE(peer.valid());
        sendAll(peer.get(), prefixedFrame(rtp));
        waitPeerClosed(peer.get());
    });
    // The 200-byte packet comes back without its length prefix.
    EXPECT_EQ(readOne(src), rtp);
    EXPECT_EQ(log.count("Success to establish Tcp connect."), 1u);
    // No closeDestSource first: deleting the open source has to end the connection, which releases
    // the feeder for the join.
    deleteRaw(2);
    feeder.join();
}
