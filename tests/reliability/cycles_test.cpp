// Resources over many cycles: 10,000 connections made and lost through the
// reconnect path, and 10,000 sources created, opened, connected, closed and
// deleted. No descriptor may stay open and the memory in use must stay flat,
// by the process's own figures (live heap bytes and resident pages, with
// generous bounds: a leaked parse buffer per cycle would be 640 MB).
//
// QW_CYCLES sets the number of cycles of each test (10,000 by default).
#include <gtest/gtest.h>

#include <malloc.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QW_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QW_SANITIZER_HEAP 1
#endif
#endif
#ifdef QW_SANITIZER_HEAP
// The sanitizer runtime's count of live heap bytes (its allocator interface;
// declared here since not every toolchain installs the header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "rel_support.h"

using namespace qwrel;

namespace {

// Bytes of heap in use now. Under a sanitizer its allocator's own figure
// (which leaves out the quarantine of freed blocks).
uint64_t heapInUse() {
#ifdef QW_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 st = mallinfo2();
    return st.uordblks + st.hblkhd;
#endif
}

uint64_t residentBytes() {
    FILE* pFile = std::fopen("/proc/self/statm", "r");
    if (pFile == nullptr) return 0;
    unsigned long ulSize = 0, ulResident = 0;
    int iRead = std::fscanf(pFile, "%lu %lu", &ulSize, &ulResident);
    std::fclose(pFile);
    return iRead == 2 ? (uint64_t)ulResident * (uint64_t)sysconf(_SC_PAGESIZE) : 0;
}

constexpr uint64_t kHeapBound = 4u << 20;
constexpr uint64_t kResidentBound = 64u << 20;

Bytes cycleFrame(int iSource, uint32_t ulCycle) {
    Bytes payload = qwtest::rtpPacket((uint16_t)ulCycle, ulCycle, 0x0C000000u + (uint32_t)iSource, 64);
    for (int i = 0; i < 4; ++i) payload[12 + i] = (uint8_t)(ulCycle >> (24 - 8 * i));
    return payload;
}

// Connections made and lost: each source has a peer thread that connects
// (server role) or accepts the source's connection (client role), sends one
// frame, waits until the host has it, and closes (FIN and reset in turn). A
// receive-failure limit of 1 makes the source connect again each time.
TEST(Cycles, TenThousandConnectionsMadeAndLostLeaveNoDescriptorAndNoMemory) {
    const unsigned uCycles = envSetting("QW_CYCLES", 10000);
    constexpr int kSourcesPerRole = 8;
    constexpr int kSources = 2 * kSourcesPerRole;
    const uint32_t ulPerSource = (uCycles + kSources - 1) / kSources;
    LogCounter objLog(QW_LOG_WARNING, {"Success to establish Tcp connect.", "Begin to reconnect TCP"});
    const int iFdsBefore = qwtest::countOpenFds();

    struct Lane {
        int iIndex;
        Role eRole;
        std::unique_ptr<Source> pSource;
        std::unique_ptr<PeerEnd> pPeerEnd;
        std::atomic<uint32_t> ulDelivered{0};
        uint32_t ulWrong = 0, ulOther = 0;
        std::atomic<bool> bPeerFailed{false};
    };
    std::vector<std::unique_ptr<Lane>> vecLanes;
    for (int i = 0; i < kSources; ++i) {
        std::unique_ptr<Lane> p(new Lane());
        p->iIndex = i;
        p->eRole = i < kSourcesPerRole ? Role::Client : Role::Server;
        p->pSource.reset(new Source());
        uint32_t ulOpen = openWithPeer(*p->pSource, p->eRole, p->pPeerEnd, [](qwhost::SourceSettings& s) {
            s = qwtest::withReconnect(s, 1, 0);
        });
        ASSERT_EQ(ulOpen, ERR_OK);
        vecLanes.push_back(std::move(p));
    }
    const int iFdsOpen = qwtest::countOpenFds();
    const uint64_t ulHeapBefore = heapInUse(), ulResidentBefore = residentBytes();

    auto tDeadline = std::chrono::steady_clock::now() + scaled(milliseconds(600000));
    std::vector<std::thread> vecThreads;
    for (auto& p : vecLanes) {
        Lane& l = *p;
        vecThreads.emplace_back([&l, ulPerSource, tDeadline] {
            uint8_t acBuf[1500];
            while (l.ulDelivered < ulPerSource && std::chrono::steady_clock::now() < tDeadline) {
                uint32_t ulLen = 0;
                uint32_t ulResult = l.pSource->read(acBuf, sizeof acBuf, &ulLen);
                if (ulResult == ERR_TIMEOUT) continue;
                if (ulResult != ERR_OK) {
                    ++l.ulOther;
                    continue;
                }
                Bytes expected = cycleFrame(l.iIndex, l.ulDelivered);
                if (ulLen != expected.size() ||
                    std::memcmp(acBuf, expected.data(), expected.size()) != 0) {
                    ++l.ulWrong;
                }
                ++l.ulDelivered;
            }
        });
        vecThreads.emplace_back([&l, ulPerSource, tDeadline] {
            for (uint32_t c = 0; c < ulPerSource; ++c) {
                Fd objPeer = l.pPeerEnd->meet(milliseconds(20000));
                if (!objPeer.valid() || !qwtest::sendAll(objPeer.get(), qwtest::dollarFrame(cycleFrame(l.iIndex, c)))) {
                    l.bPeerFailed = true;
                    return;
                }
                while (l.ulDelivered <= c) {
                    if (std::chrono::steady_clock::now() > tDeadline) {
                        l.bPeerFailed = true;
                        return;
                    }
                    std::this_thread::sleep_for(milliseconds(1));
                }
                if (c % 2 == 0) {
                    objPeer.reset();
                } else {
                    objPeer.resetAbort();
                }
            }
        });
    }
    for (std::thread& t : vecThreads) t.join();

    uint64_t ulDelivered = 0;
    for (auto& p : vecLanes) {
        SCOPED_TRACE("source " + std::to_string(p->iIndex) + " (" + roleName(p->eRole) + ")");
        EXPECT_FALSE(p->bPeerFailed);
        EXPECT_EQ(p->ulDelivered.load(), ulPerSource);
        EXPECT_EQ(p->ulWrong, 0u);
        EXPECT_EQ(p->ulOther, 0u);
        ulDelivered += p->ulDelivered - p->ulWrong;
    }
    // Each source holds what it held after the open, and a server-role
    // source at most the data socket of its last peer besides.
    EXPECT_LE(qwtest::countOpenFds(), iFdsOpen + kSourcesPerRole);
    const uint64_t ulHeapAfter = heapInUse(), ulResidentAfter = residentBytes();
    EXPECT_LT(ulHeapAfter, ulHeapBefore + kHeapBound) << ulHeapBefore << " -> " << ulHeapAfter;
    if (!builtWithSanitizer()) {
        EXPECT_LT(ulResidentAfter, ulResidentBefore + kResidentBound) << ulResidentBefore << " -> " << ulResidentAfter;
    }

    vecLanes.clear();  // closes and deletes the sources, and the listeners
    EXPECT_EQ(qwtest::countOpenFds(), iFdsBefore);
    EXPECT_EQ(objLog.unexpected(), 0u) << (objLog.samples().empty() ? "" : objLog.samples().front());
    std::printf("[reliability] connect/disconnect: %llu connections, %llu frames delivered, heap %+lld bytes, "
                "resident %+lld bytes\n",
                (unsigned long long)(ulPerSource * kSources), (unsigned long long)ulDelivered,
                (long long)(ulHeapAfter - ulHeapBefore), (long long)(ulResidentAfter - ulResidentBefore));
    Tally::get().add(ulPerSource * kSources, ulDelivered, ulPerSource * kSources - ulDelivered);
}

// Whole lifetimes: create, configure, open, connect, deliver a frame, send a
// payload back (which allocates the send buffer), read the rate, close,
// delete; server and client role in turn. The peer closes first, so that no
// connection of the source's listening port lingers.
TEST(Cycles, TenThousandSourceLifetimesLeaveNoDescriptorAndNoMemory) {
    const unsigned uCycles = envSetting("QW_CYCLES", 10000);
    LogCounter objLog(QW_LOG_WARNING, {"Success to establish Tcp connect."});
    Listener objServer;  // the client role's peer
    uint16_t usServerPort = qwtest::freePort();
    const int iFdsBefore = qwtest::countOpenFds();

    // Client role: a peer thread accepts each connection, sends the frame at
    // once (so the source's connect poll wakes on it), and closes when the
    // source has read it.
    std::atomic<uint32_t> ulClientCycle{0};
    std::atomic<uint32_t> ulClientRead{0};
    std::atomic<bool> bStop{false}, bPeerFailed{false};
    std::thread objPeerThread([&] {
        uint8_t acSink[256];
        while (!bStop) {
            if (qwtest::pollOne(objServer.fd(), POLLIN, 20) <= 0) continue;
            Fd objPeer = objServer.accept(milliseconds(0));
            if (!objPeer.valid()) continue;
            uint32_t c = ulClientCycle.load();
            if (!qwtest::sendAll(objPeer.get(), qwtest::dollarFrame(cycleFrame(1, c)))) {
                bPeerFailed = true;
                return;
            }
            while (ulClientRead.load() <= c && !bStop) {
                long k = qwtest::recvNow(objPeer.get(), acSink, sizeof acSink);
                if (k == 0) break;  // the source closed before reading: the cycle fails there
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    });

    uint64_t ulHeapWarm = 0, ulResidentWarm = 0;
    uint32_t ulDelivered = 0, ulReopened = 0;
    uint8_t acBuf[1500];
    const Bytes reply(200, 0x42);
    for (uint32_t c = 0; c < uCycles; ++c) {
        if (c == uCycles / 10) {
            ulHeapWarm = heapInUse();
            ulResidentWarm = residentBytes();
        }
        const bool bServer = c % 2 == 0;
        const uint32_t ulPortID = 20000 + c;
        qwtest::PluginSource objSrc(ulPortID, "lifetime");
        auto settingsOf = [&](uint16_t usPort) {
            return qwtest::withReconnect(
                qwtest::withNatProbe(qwtest::loopbackSettings(bServer ? Role::Server : Role::Client, usPort),
                                     "lifetime-probe"),
                3, 100);
        };
        uint32_t ulOpen = objSrc.open(settingsOf(bServer ? usServerPort : objServer.port()));
        if (ulOpen != ERR_OK && bServer) {
            // The port was taken by someone else between two cycles.
            usServerPort = qwtest::freePort();
            ulOpen = objSrc.open(settingsOf(usServerPort));
            ++ulReopened;
        }
        ASSERT_EQ(ulOpen, ERR_OK) << "cycle " << c;

        Fd objPeer;
        Bytes expected = cycleFrame(1, c);
        if (bServer) {
            objPeer = qwtest::connectWithin(usServerPort);
            ASSERT_TRUE(objPeer.valid()) << "cycle " << c;
            ASSERT_TRUE(qwtest::sendAll(objPeer.get(), qwtest::dollarFrame(expected)));
        } else {
            ulClientCycle = c;
        }
        bool bGot = waitUntil([&] {
            uint32_t ulLen = 0;
            uint32_t ulResult = objSrc.read(acBuf, sizeof acBuf, &ulLen);
            return ulResult == ERR_OK && ulLen == expected.size() &&
                   std::memcmp(acBuf, expected.data(), expected.size()) == 0;
        }, milliseconds(20000), milliseconds(0));
        ASSERT_TRUE(bGot) << "cycle " << c;
        ++ulDelivered;
        EXPECT_EQ(objSrc.source().send(reply.data(), (uint32_t)reply.size()), qwhost::Status::Ok) << "cycle " << c;
        uint32_t ulRate = 0;
        EXPECT_EQ(objSrc.source().bitRate(ulRate), qwhost::Status::Ok);
        if (bServer) {
            objPeer.reset();
        } else {
            ulClientRead = c + 1;
        }
        objSrc.source().close();
    }
    bStop = true;
    objPeerThread.join();
    EXPECT_FALSE(bPeerFailed);

    const uint64_t ulHeapAfter = heapInUse(), ulResidentAfter = residentBytes();
    EXPECT_LT(ulHeapAfter, ulHeapWarm + kHeapBound) << ulHeapWarm << " -> " << ulHeapAfter;
    if (!builtWithSanitizer()) {
        EXPECT_LT(ulResidentAfter, ulResidentWarm + kResidentBound) << ulResidentWarm << " -> " << ulResidentAfter;
    }
    EXPECT_EQ(qwtest::countOpenFds(), iFdsBefore);
    // A port taken by another process between two cycles fails that open with
    // its three bind messages (bind, setup, open) before the source moves on.
    EXPECT_EQ(objLog.unexpected(), 3u * ulReopened)
        << (objLog.samples().empty() ? "" : objLog.samples().front());
    for (const std::string& strText : objLog.samples()) {
        EXPECT_TRUE(strText.find("bind") != std::string::npos ||
                    strText.find("failed to create tcp server socket.") != std::string::npos)
            << strText;
    }
    std::printf("[reliability] lifetimes: %u sources created, opened, connected, closed and deleted "
                "(%u reopened on another port), heap %+lld bytes, resident %+lld bytes after the first tenth\n",
                uCycles, ulReopened, (long long)(ulHeapAfter - ulHeapWarm),
                (long long)(ulResidentAfter - ulResidentWarm));
    Tally::get().add(uCycles, ulDelivered, uCycles - ulDelivered);
}

::testing::Environment* const g_pTally = ::testing::AddGlobalTestEnvironment(new TallyPrinter("cycles"));

}  // namespace
