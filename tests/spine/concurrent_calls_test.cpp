// A host that breaks the one-thread-per-source rule: several threads read,
// send, close and open one source of the loaded plug-in at once, while a
// real peer streams to it and another thread polls the rate. The source
// serialises the calls: nothing crashes (also under AddressSanitizer and
// ThreadSanitizer), every packet delivered is a whole frame the peer sent,
// and the source still works for one thread afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "plugin_source.h"

using namespace qwtest;

namespace {

constexpr uint32_t kPortID = 4401;
constexpr int kOpenCycles = 150;
constexpr int kReaders = 3;

// Payload of frame seq: its number, then bytes that follow from it, with a
// length that varies from frame to frame.
Bytes framePayload(uint32_t ulSeq) {
    Bytes b(8 + ulSeq % 700);
    for (int i = 0; i < 4; ++i) b[i] = (uint8_t)(ulSeq >> (24 - 8 * i));
    for (size_t i = 4; i < b.size(); ++i) b[i] = (uint8_t)(ulSeq * 7u + i);
    return b;
}

bool isWholeFrame(const Bytes& b) {
    if (b.size() < 8) return false;
    uint32_t ulSeq = 0;
    for (int i = 0; i < 4; ++i) ulSeq = (ulSeq << 8) | b[i];
    return b == framePayload(ulSeq);
}

// Accepts the source's connections one after the other and streams
// numbered frames on the newest, until stopped.
class Feeder {
public:
    explicit Feeder(Listener& server) : m_server(server), m_thread([this] { run(); }) {}
    ~Feeder() {
        m_bStop.store(true);
        m_thread.join();
    }

private:
    void run() {
        Fd peer;
        uint32_t ulSeq = 0;
        while (!m_bStop.load()) {
            Fd next = m_server.accept(std::chrono::milliseconds(peer.valid() ? 0 : 20));
            if (next.valid()) peer = std::move(next);
            if (!peer.valid()) continue;
            Bytes frame = dollarFrame(framePayload(ulSeq++));
            // Never blocks for long: a source that does not read, or went
            // away, costs the peer its connection, not the test its end.
            if (pollOne(peer.get(), POLLOUT, 20) <= 0 || !sendAll(peer.get(), frame)) peer.reset();
        }
    }

    Listener& m_server;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

void configure(CISourceFilter* pSrc, uint16_t usPort) {
    pSrc->initSource(PROTOCOL_TCP_CLIENT);
    pSrc->setLocalAddr("0.0.0.0", 0);
    pSrc->setRemoteAddr("127.0.0.1", usPort);
    pSrc->setReconnectParam(1, 0);
    asNat(pSrc)->setNatInfo(1, "concurrent-calls");
}

TEST(ConcurrentCalls, OverlappingCallsOnOneSourceAreSerialised) {
    LogCapture log(QW_LOG_ERROR);
    Listener server(0, "127.0.0.1", 64);
    CISourceFilter* pSrc = createRaw(kPortID, "concurrent");
    ASSERT_NE(pSrc, nullptr);
    configure(pSrc, server.port());
    ASSERT_EQ(pSrc->openDestSource(), ERR_OK);

    std::atomic<bool> bStop{false};
    std::atomic<uint32_t> ulPackets{0}, ulBadPackets{0}, ulBadResults{0}, ulBadRates{0};
    {
        Feeder objFeeder(server);
        std::vector<std::thread> vecThreads;
        for (int i = 0; i < kReaders; ++i) {
            vecThreads.emplace_back([&] {
                std::vector<uint8_t> vecBuf(65536);
                while (!bStop.load()) {
                    CMediaPacket objPkt(vecBuf.data(), (uint32_t)vecBuf.size());
                    uint32_t ulResult = pSrc->readDataPacket(&objPkt);
                    if (ulResult == ERR_OK) {
                        ulPackets.fetch_add(1);
                        if (!isWholeFrame(Bytes(vecBuf.begin(), vecBuf.begin() + objPkt.getDataLen()))) {
                            ulBadPackets.fetch_add(1);
                        }
                    } else if (ulResult != ERR_TIMEOUT && ulResult != ERR_READ_FAIL) {
                        ulBadResults.fetch_add(1);
                    }
                }
            });
        }
        vecThreads.emplace_back([&] {
            Bytes payload(1500, 0xA5);
            while (!bStop.load()) {
                uint32_t ulResult = pSrc->sendDataPacket(payload.data(), (uint32_t)payload.size(), 0);
                if (ulResult != ERR_OK && ulResult != ERR_SEND_FAIL) ulBadResults.fetch_add(1);
                // Pacing, not a wait: a send refused while no connection is
                // up returns at once and logs.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        vecThreads.emplace_back([&] {
            while (!bStop.load()) {
                uint32_t ulRate = 0;
                if (asInfo(pSrc)->getBitRate(&ulRate) != ERR_OK || ulRate % 80 != 0) ulBadRates.fetch_add(1);
                if (pSrc->getFilterName() != "concurrent") ulBadResults.fetch_add(1);
                std::this_thread::yield();
            }
        });

        // The closing thread: close and open again, each time once the
        // readers have had packets from the new open (or a generous while).
        for (int iCycle = 0; iCycle < kOpenCycles; ++iCycle) {
            uint32_t ulBefore = ulPackets.load();
            waitUntil([&] { return ulPackets.load() > ulBefore + 3; }, std::chrono::milliseconds(2000));
            pSrc->closeDestSource();
            configure(pSrc, server.port());
            if (pSrc->openDestSource() != ERR_OK) ulBadResults.fetch_add(1);
        }
        bStop.store(true);
        for (std::thread& th : vecThreads) th.join();
        pSrc->closeDestSource();  // the feeder's connection fails, if it waits
    }
    EXPECT_GT(ulPackets.load(), (uint32_t)kOpenCycles);
    EXPECT_EQ(ulBadPackets.load(), 0u);
    EXPECT_EQ(ulBadResults.load(), 0u);
    EXPECT_EQ(ulBadRates.load(), 0u);

    // One thread again: a fresh open and a stream come through unchanged.
    Listener server2;
    configure(pSrc, server2.port());
    ASSERT_EQ(pSrc->openDestSource(), ERR_OK);
    Fd peer;
    ASSERT_TRUE(waitUntil([&] {
        uint8_t acBuf[2048];
        CMediaPacket objPkt(acBuf, sizeof acBuf);
        pSrc->readDataPacket(&objPkt);
        peer = server2.accept(std::chrono::milliseconds(0));
        return peer.valid();
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    Bytes payload = framePayload(77);
    ASSERT_TRUE(sendAll(peer.get(), dollarFrame(payload)));
    Bytes got;
    ASSERT_TRUE(waitUntil([&] {
        uint8_t acBuf[2048];
        CMediaPacket objPkt(acBuf, sizeof acBuf);
        if (pSrc->readDataPacket(&objPkt) != ERR_OK) return false;
        got.assign(acBuf, acBuf + objPkt.getDataLen());
        return true;
    }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    EXPECT_EQ(got, payload);
    EXPECT_EQ(deleteRaw(kPortID), ERR_OK);
}

}  // namespace
