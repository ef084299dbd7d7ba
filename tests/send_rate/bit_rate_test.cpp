// The receive bit rate under a test clock: the figures of both computing
// paths, when the read path looks at the clock, what getBitRate leaves
// alone, a clock that goes back, the rate across close and open, and the
// two paths running on two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "log_capture.h"
#include "loopback.h"
#include "qw_time.h"
#include "source_test_peer.h"

using namespace qwtest;

namespace {

constexpr long long kStart = 1000000;  // the clock where each test's interval starts
constexpr uint32_t kThreshold = 10240;

std::atomic<long long> g_llNow{kStart};
std::atomic<uint32_t> g_ulClockReads{0};

long long testClock() {
    g_ulClockReads.fetch_add(1, std::memory_order_relaxed);
    return g_llNow.load(std::memory_order_relaxed);
}

class BitRate : public ::testing::Test {
protected:
    void SetUp() override {
        g_llNow.store(kStart);
        CQWTime::setClockForTest(&testClock);
        m_objPeer.setRateStartTime(kStart);
        g_ulClockReads.store(0);
    }
    void TearDown() override { CQWTime::setClockForTest(nullptr); }

    // Sets the clock to kStart + ms.
    static void at(long long llMs) { g_llNow.store(kStart + llMs); }
    static uint32_t clockReads() { return g_ulClockReads.load(); }

    uint32_t polledRate() {
        uint32_t ulRate = 0xDEADBEEF;
        EXPECT_EQ(m_objInfo->getBitRate(&ulRate), ERR_OK);
        return ulRate;
    }
    void receives(uint32_t ulCount, uint32_t ulBytesEach) {
        for (uint32_t i = 0; i < ulCount; ++i) m_objPeer.updateBitRate(ulBytesEach);
    }

    LogCapture m_objLog;
    CTcpNetSource m_objSrc{51, "rate"};
    CTcpNetSourceTestPeer m_objPeer{m_objSrc};
    CIGetSourceInfo* m_objInfo = &m_objSrc;
};

// Bits per second are ((bytes * 100) / ms) * 80 without wrapping, capped at
// the largest 32-bit multiple of 80, over the full elapsed time.
struct RateCase {
    uint32_t ulBytes;
    long long llElapsedMs;
    uint32_t ulExpected;
};
const RateCase kRateCases[] = {
    {125000, 1001, 998960},
    {125000, 2000, 500000},
    {0, 1001, 0},
    {43000000, 1001, 343656320},          // bytes * 100 just past 32 bits
    {100000000, 1001, 799200720},
    {1000000000, 1001, 4294967280U},      // the cap, still a multiple of 80
    {1073741820, 2000, 4294967280U},      // exactly the cap, as computed
    {1073741840, 2000, 4294967280U},      // the next multiple of 80 would pass 32 bits
    {125000, 4294967296LL, 0},            // the low 32 bits of the time are 0
    {125000, 4294967296LL + 1001, 0},     // ... and here 1001
};

TEST_F(BitRate, FiguresComputedByGetBitRate) {
    for (const RateCase& c : kRateCases) {
        SCOPED_TRACE(std::to_string(c.ulBytes) + " bytes over " + std::to_string(c.llElapsedMs) + " ms");
        CTcpNetSource objSrc(52, "rate");
        CTcpNetSourceTestPeer objPeer(objSrc);
        objPeer.setRateStartTime(kStart);
        objPeer.updateBitRate(c.ulBytes);
        at(c.llElapsedMs);
        uint32_t ulRate = 0xDEADBEEF;
        ASSERT_EQ(objSrc.getBitRate(&ulRate), ERR_OK);
        EXPECT_EQ(ulRate, c.ulExpected);
        EXPECT_EQ(objPeer.recvBytes(), 0u);
        EXPECT_EQ(objPeer.rateStartTime(), kStart + c.llElapsedMs);
    }
}

TEST_F(BitRate, FiguresComputedByTheReadPath) {
    for (const RateCase& c : kRateCases) {
        SCOPED_TRACE(std::to_string(c.ulBytes) + " bytes over " + std::to_string(c.llElapsedMs) + " ms");
        CTcpNetSource objSrc(53, "rate");
        CTcpNetSourceTestPeer objPeer(objSrc);
        objPeer.setRateStartTime(kStart);
        for (uint32_t i = 0; i < kThreshold; ++i) objPeer.updateBitRate(0);
        at(c.llElapsedMs);
        objPeer.updateBitRate(c.ulBytes);
        EXPECT_EQ(objPeer.bitRate(), c.ulExpected);
        EXPECT_EQ(objPeer.recvBytes(), 0u);
        EXPECT_EQ(objPeer.recvCount(), 0u);
        EXPECT_EQ(objPeer.rateStartTime(), kStart + c.llElapsedMs);
    }
}

TEST_F(BitRate, ReadPathFirstLooksAtTheClockOnThe10241stReceive) {
    at(5000);
    receives(kThreshold, 100);
    EXPECT_EQ(clockReads(), 0u);
    EXPECT_EQ(m_objPeer.bitRate(), 0u);
    EXPECT_EQ(m_objPeer.recvCount(), kThreshold);
    EXPECT_EQ(m_objPeer.recvBytes(), 1024000u);

    receives(1, 100);
    EXPECT_EQ(clockReads(), 1u);
    EXPECT_EQ(m_objPeer.bitRate(), 1638560u);  // 1,024,100 bytes over 5000 ms
    EXPECT_EQ(m_objPeer.recvCount(), 0u);
    EXPECT_EQ(m_objPeer.recvBytes(), 0u);
    EXPECT_EQ(m_objPeer.rateStartTime(), kStart + 5000);

    // The count starts afresh from the computation.
    at(10000);
    receives(kThreshold, 100);
    EXPECT_EQ(clockReads(), 1u);
    EXPECT_EQ(m_objPeer.bitRate(), 1638560u);
}

TEST_F(BitRate, ReadPathPastTheThresholdWaitsForMoreThanASecond) {
    at(500);
    receives(kThreshold + 1, 100);
    EXPECT_EQ(clockReads(), 1u);
    receives(1, 100);
    EXPECT_EQ(clockReads(), 2u);
    at(1000);  // exactly a second is not enough
    receives(2, 100);
    EXPECT_EQ(clockReads(), 4u);
    EXPECT_EQ(m_objPeer.bitRate(), 0u);
    EXPECT_EQ(m_objPeer.recvCount(), kThreshold + 4);
    EXPECT_EQ(m_objPeer.recvBytes(), 1024400u);
    EXPECT_EQ(m_objPeer.rateStartTime(), kStart);

    at(1001);
    receives(1, 0);
    EXPECT_EQ(m_objPeer.bitRate(), 8186960u);  // 1,024,400 bytes over 1001 ms
    EXPECT_EQ(m_objPeer.recvCount(), 0u);
    EXPECT_EQ(m_objPeer.rateStartTime(), kStart + 1001);
}

TEST_F(BitRate, GetBitRateWithinASecondReturnsTheStoredValueAndChangesNothing) {
    receives(1, 125000);
    at(2000);
    EXPECT_EQ(polledRate(), 500000u);
    receives(3, 99999);

    for (long long llMs : {2000LL, 2001LL, 3000LL}) {
        SCOPED_TRACE(llMs);
        at(llMs);
        EXPECT_EQ(polledRate(), 500000u);
        EXPECT_EQ(m_objPeer.recvBytes(), 299997u);
        EXPECT_EQ(m_objPeer.recvCount(), 4u);
        EXPECT_EQ(m_objPeer.rateStartTime(), kStart + 2000);
    }
    at(3001);
    EXPECT_EQ(polledRate(), 2397520u);  // 299,997 bytes over 1001 ms
    EXPECT_EQ(m_objPeer.recvCount(), 4u);
}

TEST_F(BitRate, RecomputingGetBitRateLeavesTheReceiveCountAlone) {
    at(500);
    receives(kThreshold + 1, 100);  // past the threshold, but too early
    at(1500);
    EXPECT_EQ(polledRate(), 5461840u);  // 1,024,100 bytes over 1500 ms
    EXPECT_EQ(m_objPeer.recvCount(), kThreshold + 1);
    EXPECT_EQ(m_objPeer.recvBytes(), 0u);
    EXPECT_EQ(m_objPeer.rateStartTime(), kStart + 1500);

    // So the read path computes again as soon as a further second has passed.
    receives(1, 100);
    EXPECT_EQ(m_objPeer.bitRate(), 5461840u);
    at(2501);
    receives(1, 100);
    EXPECT_EQ(m_objPeer.bitRate(), 1520u);  // 200 bytes over 1001 ms
    EXPECT_EQ(m_objPeer.recvCount(), 0u);
    EXPECT_EQ(m_objPeer.rateStartTime(), kStart + 2501);
}

TEST_F(BitRate, ClockGoingBackComputesNothing) {
    receives(1, 125000);
    at(2000);
    ASSERT_EQ(polledRate(), 500000u);
    receives(1, 125000);

    at(-3000);  // 5 s before the interval's start
    EXPECT_EQ(polledRate(), 500000u);
    receives(kThreshold + 5, 1);
    EXPECT_EQ(m_objPeer.bitRate(), 500000u);
    EXPECT_EQ(m_objPeer.recvBytes(), 125000u + kThreshold + 5);
    EXPECT_EQ(m_objPeer.recvCount(), kThreshold + 7);
    EXPECT_EQ(m_objPeer.rateStartTime(), kStart + 2000);

    // Once the clock is more than a second past the start again, it counts.
    at(3001);
    receives(1, 0);
    EXPECT_EQ(m_objPeer.bitRate(), (uint32_t)((((125000ULL + kThreshold + 5) * 100) / 1001) * 80));
    EXPECT_EQ(m_objPeer.recvCount(), 0u);
}

TEST_F(BitRate, CloseClearsTheRateAndTheNextOpenStartsANewInterval) {
    receives(1, 125000);
    at(2000);
    ASSERT_EQ(polledRate(), 500000u);
    receives(7, 1000);

    m_objSrc.closeDestSource();
    EXPECT_EQ(m_objPeer.bitRate(), 0u);
    EXPECT_EQ(m_objPeer.recvBytes(), 0u);
    EXPECT_EQ(m_objPeer.recvCount(), 0u);
    EXPECT_EQ(m_objPeer.rateStartTime(), kStart + 2000);  // the close leaves it
    EXPECT_EQ(polledRate(), 0u);
    at(9000);
    EXPECT_EQ(polledRate(), 0u);

    // A successful open restarts the interval at the clock.
    at(20000);
    ASSERT_EQ(m_objSrc.initSource(PROTOCOL_TCP_SERVER), ERR_OK);
    m_objSrc.setLocalAddr("0.0.0.0", freePort());
    ASSERT_EQ(m_objSrc.openDestSource(), ERR_OK);
    EXPECT_EQ(m_objPeer.rateStartTime(), kStart + 20000);
    receives(1, 125000);
    at(21001);
    EXPECT_EQ(polledRate(), 998960u);
    m_objSrc.closeDestSource();
}

// The read path counting and computing on one thread while getBitRate
// recomputes on another; the clock moves on with the receives so that both
// compute many times. Meant for ThreadSanitizer.
TEST_F(BitRate, ReadPathAndGetBitRateOnTwoThreads) {
    constexpr uint32_t kReceives = 400000;
    std::atomic<bool> bReaderDone{false};
    std::thread objReader([&] {
        for (uint32_t i = 0; i < kReceives; ++i) {
            m_objPeer.updateBitRate(1000);
            if (i % 16 == 15) g_llNow.fetch_add(1);  // 16 receives a millisecond
        }
        bReaderDone.store(true);
    });

    uint32_t ulPolls = 0;
    uint32_t ulBad = 0;
    while (!bReaderDone.load()) {
        uint32_t ulRate = 0;
        if (m_objInfo->getBitRate(&ulRate) != ERR_OK || ulRate % 80 != 0) ++ulBad;
        ++ulPolls;
    }
    objReader.join();

    EXPECT_EQ(ulBad, 0u);
    EXPECT_GT(ulPolls, 0u);
    // About 25 seconds went by on the test clock: some interval was computed,
    // by one path or the other.
    EXPECT_NE(m_objPeer.bitRate(), 0u);
}

// getBitRate does not wait for the calls that change the source: while one
// of them holds the source's call lock (a read in its poll, say), a rate
// poll on another thread returns at once, and its figure is computed.
TEST_F(BitRate, GetBitRateDoesNotWaitForACallInProgress) {
    m_objPeer.updateBitRate(125000);
    at(1001);
    ASSERT_EQ(m_objPeer.callLock().acquire(), 0);
    std::atomic<bool> bReturned{false};
    std::atomic<uint32_t> ulRate{0};
    std::thread objPoller([&] {
        uint32_t ulValue = 0;
        if (m_objInfo->getBitRate(&ulValue) == ERR_OK) ulRate.store(ulValue);
        bReturned.store(true);
    });
    bool bInTime = waitUntil([&] { return bReturned.load(); });
    m_objPeer.callLock().release();  // lets a poller that does wait finish
    objPoller.join();
    EXPECT_TRUE(bInTime) << "getBitRate waited for the call lock";
    EXPECT_EQ(ulRate.load(), 998960u);
}

}  // namespace
