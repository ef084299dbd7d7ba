// The parser allocates nothing per frame: neither from the system-service
// allocator nor from the C++ heap. This binary replaces the global
// allocation functions to count every C++ allocation made while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "parser_harness.h"
#include "qelm_fault.h"

namespace {
std::atomic<uint64_t> g_ulNewCalls{0};

// Out of line, so that the compiler does not pair an inlined free with the
// new-expression it sees elsewhere.
__attribute__((noinline)) void releaseBlock(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t ulSize) {
    g_ulNewCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(ulSize == 0 ? 1 : ulSize)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t ulSize) { return operator new(ulSize); }
void* operator new(std::size_t ulSize, const std::nothrow_t&) noexcept {
    g_ulNewCalls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(ulSize == 0 ? 1 : ulSize);
}
void* operator new[](std::size_t ulSize, const std::nothrow_t& t) noexcept {
    return operator new(ulSize, t);
}
void operator delete(void* p) noexcept { releaseBlock(p); }
void operator delete[](void* p) noexcept { releaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { releaseBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { releaseBlock(p); }

using namespace qwtest;

namespace {

// Parses everything buffered; returns the number of packets.
uint32_t parseAll(CTcpNetSourceTestPeer& peer, uint8_t* pcDst, uint32_t ulCapacity) {
    uint32_t ulPackets = 0;
    for (;;) {
        uint32_t ulLen = ulCapacity;
        uint32_t ulBefore = peer.buffered();
        uint32_t ulResult = peer.parse(pcDst, &ulLen);
        if (ulResult == ERR_OK) {
            ++ulPackets;
        } else if (peer.buffered() == ulBefore) {
            return ulPackets;
        }
    }
}

struct Counts {
    uint32_t ulMalloc;
    uint64_t ulNew;
};

Counts counts() { return {QELM_fault_calls(QELM_FAULT_MALLOC), g_ulNewCalls.load()}; }

// Every framing, and the scans of modes 1 and 3 after length errors (mode
// 2's vote table is the one allocation the resynchronisation makes, once
// per re-detection, and is left out). The errors keep the recognised type,
// so no message of level 4 is due; level 3 is filtered out unformatted.
TEST(ParserAlloc, NoAllocationPerFrame) {
    Bytes vecDollar = dollarFrame(rtpPacket(1, 0, 0x11223344, 1200), 0) +
                      dollarFrame({0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 7}, 1) +
                      dollarFrame(rtpPacket(2, 0, 0x55667788, 160), 2) +
                      Bytes{0x24, 0x00, 0xFF, 0xF4, 0xEE};  // a length error
    Bytes vecPrefixed = prefixedFrame(rtpPacket(3, 0, 0x12345678, 900)) +
                        Bytes{0xFF, 0xF6, 0x80} + Bytes(13, 0xEE);  // a length error
    Bytes vecPs = packStart() + plainBytes(1382, 1);

    ParserSource psDollar, psPrefixed, psRaw;
    CTcpNetSourceTestPeer peerDollar(psDollar.src), peerPrefixed(psPrefixed.src),
        peerRaw(psRaw.src);
    peerDollar.setResyncMode(1);
    peerPrefixed.setResyncMode(3);
    peerPrefixed.setLockedSsrc(0x12345678);
    std::vector<uint8_t> vecDst(1500);
    LogCapture log(QW_LOG_ERROR);

    QELM_fault_reset();
    Counts stBefore = counts();
    uint32_t ulPackets = 0;
    for (int i = 0; i < 5000; ++i) {
        peerDollar.feed(vecDollar.data(), (uint32_t)vecDollar.size());
        ulPackets += parseAll(peerDollar, vecDst.data(), (uint32_t)vecDst.size());
        peerPrefixed.feed(vecPrefixed.data(), (uint32_t)vecPrefixed.size());
        ulPackets += parseAll(peerPrefixed, vecDst.data(), (uint32_t)vecDst.size());
        peerRaw.feed(vecPs.data(), (uint32_t)vecPs.size());
        ulPackets += parseAll(peerRaw, vecDst.data(), (uint32_t)vecDst.size());
    }
    Counts stAfter = counts();

    EXPECT_EQ(ulPackets, 5000u * 4u);
    EXPECT_EQ(stAfter.ulMalloc, stBefore.ulMalloc);
    EXPECT_EQ(stAfter.ulNew, stBefore.ulNew);
    EXPECT_EQ(peerDollar.buffered(), 0u);
    // The scan of mode 3 keeps the last two bytes: they could begin the
    // length of a packet whose bytes are still to come.
    EXPECT_LE(peerPrefixed.buffered(), 2u);
    EXPECT_TRUE(log.entries().empty());
}

}  // namespace
