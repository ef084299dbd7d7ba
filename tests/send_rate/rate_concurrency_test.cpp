// The host's reader thread receives a real stream through the loaded plug-in
// while another host thread polls the bit rate: every packet arrives intact,
// the rate comes up, and (under ThreadSanitizer) no race is reported.
#include <gtest/gtest.h>

#include <thread>

#include "connected_source.h"
#include "log_capture.h"

using namespace qwtest;

namespace {

constexpr size_t kPayloadLen = 1000;
// Enough receives that the read path, too, has to look at the clock.
constexpr uint32_t kMinPackets = 12000;

Bytes payloadForSeq(uint32_t ulSeq) {
    Bytes b = payloadOf(kPayloadLen, (uint8_t)ulSeq);
    for (int i = 0; i < 4; ++i) b[i] = (uint8_t)(ulSeq >> (24 - 8 * i));
    return b;
}

TEST(RateConcurrency, ReaderReceivesWhileAnotherThreadPollsTheRate) {
    LogCapture log(QW_LOG_ERROR);
    ConnectedSource src;
    ASSERT_NE(src.info(), nullptr);
    Fd peer = src.connect(Role::Server);
    ASSERT_TRUE(peer.valid());
    log.clear();  // the notice of the accepted connection

    // The peer streams numbered frames until the source goes away.
    std::atomic<bool> bStopFeed{false};
    std::thread objFeeder([&] {
        for (uint32_t ulSeq = 0; !bStopFeed.load(); ++ulSeq) {
            if (!sendAll(peer.get(), dollarFrame(payloadForSeq(ulSeq)))) break;
        }
    });

    std::atomic<bool> bStopPoll{false};
    std::atomic<uint32_t> ulLastRate{0};
    std::atomic<uint32_t> ulPollFailures{0};
    std::thread objPoller([&] {
        while (!bStopPoll.load()) {
            uint32_t ulRate = 0;
            if (src.info()->getBitRate(&ulRate) != ERR_OK || ulRate % 80 != 0) {
                ulPollFailures.fetch_add(1);
            }
            ulLastRate.store(ulRate);
        }
    });

    // The reader checks the sequence of what it gets until the rate has come
    // up and the count is past the read path's threshold.
    uint32_t ulPackets = 0;
    uint32_t ulBad = 0;
    bool bDone = waitUntil(
        [&] {
            Bytes pkt;
            if (readOnce(src.get(), &pkt)) {
                if (pkt != payloadForSeq(ulPackets)) ++ulBad;
                ++ulPackets;
            }
            return ulPackets >= kMinPackets && ulLastRate.load() != 0;
        },
        std::chrono::milliseconds(60000), std::chrono::milliseconds(0));

    bStopPoll.store(true);
    objPoller.join();
    bStopFeed.store(true);
    src->closeDestSource();  // unblocks a peer stuck on a full window
    objFeeder.join();

    EXPECT_TRUE(bDone) << ulPackets << " packets, rate " << ulLastRate.load();
    EXPECT_EQ(ulBad, 0u);
    EXPECT_EQ(ulPollFailures.load(), 0u);
    EXPECT_TRUE(log.entries().empty()) << log.entries().front().text;

    // Closed, the source reports no rate.
    uint32_t ulRate = 12345;
    EXPECT_EQ(src.info()->getBitRate(&ulRate), ERR_OK);
    EXPECT_EQ(ulRate, 0u);
}

}  // namespace
