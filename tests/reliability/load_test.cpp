// Load: 64 sources in one process, half in the client role and half in the
// server role, each read by its own host thread and fed 4 Mbit/s of paced
// 1400-byte RTP packets of its own SSRC, while other threads create and
// delete further sources and poll every source's bit rate. Every packet of
// every stream must arrive intact, in order, and at its own source.
//
// QW_LOAD_SECONDS sets the length of the streams: 60 s by default, 5 s in a
// sanitizer build.
#include <gtest/gtest.h>

#include <thread>

#include "rel_support.h"

using namespace qwrel;

namespace {

// The index alone decides a source's role, framing, port ID, SSRC and feeder, and the
// accept-notice check at the end relies on half of these being server sources.
constexpr int kSources = 64;
constexpr size_t kRtpLen = 1400;
constexpr double kBitsPerSecond = 4000000.0;
// Counts RTP bytes only: 1400 * 8 = 11200 bits a packet. The framing header of 2 or 4 bytes comes
// on top of the 4 Mbit/s.
constexpr double kPacketsPerSecond = kBitsPerSecond / (kRtpLen * 8);  // 357.1

// The step changes the three low bytes together without a carry: source 1 has 0x51010101 and
// source 63 has 0x513F3F3F, so all 64 values differ.
uint32_t ssrcOf(int iSource) { return 0x51000000u + (uint32_t)iSource * 0x10101u; }

// The packet with the running number ulCount of one stream: the RTP header
// (sequence number the count's low 16 bits, the stream's SSRC), the count,
// then bytes that depend on both, so that a packet of another stream, or one
// out of place, cannot pass.
void buildPacket(uint8_t* p, uint32_t ulSsrc, uint32_t ulCount) {
    p[0] = 0x80;
    p[1] = 0x60;
    // The sequence number wraps after 65536 packets, about 183 s at this pace; the full count in
    // bytes 12 to 15 still tells such packets apart.
    p[2] = (uint8_t)(ulCount >> 8);
    p[3] = (uint8_t)ulCount;
    uint32_t ulTs = ulCount * 3000u;
    for (int i = 0; i < 4; ++i) p[4 + i] = (uint8_t)(ulTs >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = (uint8_t)(ulSsrc >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[12 + i] = (uint8_t)(ulCount >> (24 - 8 * i));
    // Feeder and reader derive the same bytes from SSRC and count, so no sent packet has to be
    // stored for the comparison. The arithmetic wraps in 32 bits by design, and the top byte is
    // taken because the low bits of such a generator repeat after short periods.
    uint32_t x = ulSsrc ^ (ulCount * 2654435761u);
    for (size_t i = 16; i < kRtpLen; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = (uint8_t)(x >> 24);
    }
}

// Held through a unique_ptr, so its address stays put while reader, feeder and rate threads use
// it; the atomic member also rules out copying or moving it.
struct StreamState {
    int iIndex = 0;
    Role eRole = Role::Client;
    Framing eFraming = Framing::Rfc4571;
    std::unique_ptr<Source> pSource;
    std::unique_ptr<PeerEnd> pPeerEnd;
    Fd objPeer;
    // Written by the reader thread, read after it is joined.
    uint64_t ulDelivered = 0, ulWrong = 0, ulOtherResults = 0;
    std::string strFirstWrong;
    std::atomic<uint32_t> ulMaxRate{0};
};

// Reads one source until ulTotal packets have come or the deadline passes. The deadline is looked
// at only between reads. A lost packet shifts every later comparison by one, and the loop then
// ends by the deadline, as the count cannot reach ulTotal.
void readStream(StreamState& st, uint32_t ulTotal, std::chrono::steady_clock::time_point tDeadline) {
    std::vector<uint8_t> vecBuf(1500);
    std::vector<uint8_t> vecExpected(kRtpLen);
    const uint32_t ulSsrc = ssrcOf(st.iIndex);
    while (st.ulDelivered < ulTotal && std::chrono::steady_clock::now() < tDeadline) {
        CMediaPacket objPacket(vecBuf.data(), (uint32_t)vecBuf.size());
        uint32_t ulResult = st.pSource->get()->readDataPacket(&objPacket);
        // A timeout is normal while the connection is being made or no packet is due, so it is not
        // counted.
        if (ulResult == ERR_TIMEOUT) continue;
        if (ulResult != ERR_OK) {
            ++st.ulOtherResults;
            continue;
        }
        // The number of packets read so far is also the number of the one expected now, which
        // makes this a check of order as well as of content.
        buildPacket(vecExpected.data(), ulSsrc, (uint32_t)st.ulDelivered);
        if (objPacket.getDataLen() != kRtpLen ||
            std::memcmp(vecBuf.data(), vecExpected.data(), kRtpLen) != 0) {
            // Only the first mismatch is described, since later ones may just follow from it. The
            // SSRC shows whether the packet belongs to another stream or is out of place in its
            // own; it ends at byte 12, hence the length test.
            if (st.ulWrong++ == 0) {
                uint32_t ulGotSsrc = objPacket.getDataLen() >= 12
                                         ? ((uint32_t)vecBuf[8] << 24 | (uint32_t)vecBuf[9] << 16 |
                                            (uint32_t)vecBuf[10] << 8 | vecBuf[11])
                                         : 0;
                st.strFirstWrong = "packet " + std::to_string(st.ulDelivered) + ": " +
                                   std::to_string(objPacket.getDataLen()) + " bytes, SSRC " +
                                   std::to_string(ulGotSsrc) + ", expected " + std::to_string(ulSsrc);
            }
        }
        // Wrong packets count here too; the intact ones are ulDelivered - ulWrong.
        ++st.ulDelivered;
    }
}

// Paces the streams given: each sends its packets as they fall due since the
// common start.
void feedStreams(std::vector<StreamState*> vecStreams, uint32_t ulTotal,
                 std::chrono::steady_clock::time_point tStart, std::atomic<bool>& bFeedFailed) {
    std::vector<uint32_t> vecSent(vecStreams.size(), 0);
    std::vector<uint8_t> vecFrame(4 + kRtpLen);
    bool bDone = false;
    while (!bDone) {
        bDone = true;
        double dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
        // The + 1 makes packet 0 due at once; after 1 s, 357.1 + 1 gives 358 due. Because the
        // figure comes from the common start and not from the sleeps, a late wake-up is made good
        // by a burst and the pace does not drift.
        uint32_t ulDue = (uint32_t)std::min<double>(ulTotal, dElapsed * kPacketsPerSecond + 1);
        for (size_t k = 0; k < vecStreams.size(); ++k) {
            StreamState& st = *vecStreams[k];
            // The buffer has room for the longer header; with the short one only the first 1402
            // bytes are sent. The length is big-endian: 1400 is 0x0578, sent as 0x05, 0x78.
            size_t nHead = st.eFraming == Framing::Dollar ? 4 : 2;
            while (vecSent[k] < ulDue) {
                if (nHead == 4) {
                    vecFrame[0] = 0x24;
                    vecFrame[1] = 0x00;
                    vecFrame[2] = (uint8_t)(kRtpLen >> 8);
                    vecFrame[3] = (uint8_t)kRtpLen;
                } else {
                    vecFrame[0] = (uint8_t)(kRtpLen >> 8);
                    vecFrame[1] = (uint8_t)kRtpLen;
                }
                buildPacket(vecFrame.data() + nHead, ssrcOf(st.iIndex), vecSent[k]);
                if (!qwtest::sendAll(st.objPeer.get(), vecFrame.data(), nHead + kRtpLen)) {
                    // Ends this feeder for all its streams; their readers then run on to the
                    // deadline.
                    bFeedFailed = true;
                    return;
                }
                ++vecSent[k];
            }
            if (vecSent[k] < ulTotal) bDone = false;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
}

TEST(Load, SixtyFourSourcesEveryPacketOfEveryStreamAtItsOwnSource) {
    const unsigned uSeconds = envSetting("QW_LOAD_SECONDS", builtWithSanitizer() ? 5 : 60);
    // The fraction is dropped: 60 s gives 21428 packets a stream, 5 s gives 1785.
    const uint32_t ulTotal = (uint32_t)(uSeconds * kPacketsPerSecond);
    // Set up before the first source opens, so that the accept notices are counted apart from
    // unexpected records.
    LogCounter objLog(QW_LOG_WARNING, {"Success to establish Tcp connect."});

    std::vector<std::unique_ptr<StreamState>> vecStreams;
    for (int i = 0; i < kSources; ++i) {
        std::unique_ptr<StreamState> p(new StreamState());
        p->iIndex = i;
        p->eRole = i % 2 == 0 ? Role::Client : Role::Server;
        // Dividing by 2 first pairs each framing with both roles: sources 0 to 3 are client and
        // server with RFC 4571, then client and server with '$', 16 sources of each kind in all.
        p->eFraming = (i / 2) % 2 == 0 ? Framing::Rfc4571 : Framing::Dollar;
        p->pSource.reset(new Source((uint32_t)(1 + i)));
        uint32_t ulOpen = openWithPeer(*p->pSource, p->eRole, p->pPeerEnd, [&](qwhost::SourceSettings& s) {
            s = qwtest::withNatProbe(s, "load-source-" + std::to_string(i));
        });
        ASSERT_EQ(ulOpen, ERR_OK) << "source " << i;
        vecStreams.push_back(std::move(p));
    }

    // One host thread per source; they make the connections too.
    auto tDeadline = std::chrono::steady_clock::now() + scaled(milliseconds(30000 + uSeconds * 3000));
    std::vector<std::thread> vecReaders;
    for (auto& p : vecStreams) vecReaders.emplace_back(readStream, std::ref(*p), ulTotal, tDeadline);

    // Connect every stream and check that each peer gets its own probe.
    for (auto& p : vecStreams) {
        // The readers must already be running, as the connection is made from their reads.
        p->objPeer = p->pPeerEnd->meet(milliseconds(20000));
        ASSERT_TRUE(p->objPeer.valid()) << "source " << p->iIndex;
        EXPECT_EQ(qwtest::recvExact(p->objPeer.get(), 28, milliseconds(20000)),
                  natProbe("load-source-" + std::to_string(p->iIndex)))
            << "source " << p->iIndex;
    }

    std::atomic<bool> bStop{false}, bFeedFailed{false};
    // Other port IDs come and go meanwhile, through the same registry.
    std::atomic<uint64_t> ulChurn{0};
    std::vector<std::thread> vecChurn;
    for (int t = 0; t < 2; ++t) {
        vecChurn.emplace_back([&, t] {
            // The IDs stay clear of 1 to 64. With the 200 us pause a thread uses at most 5000 a
            // second, so the first needs at least 200 s to reach the second's range.
            uint32_t ulId = 100000u + (uint32_t)t * 1000000u;
            while (!bStop) {
                qwhost::Source objSrc = qwtest::sharedPlugin().createSource(ulId, "churn");
                if (!objSrc.valid()) {
                    ADD_FAILURE() << "createSourceFilter gave null";
                    return;
                }
                qwhost::SourceSettings stSettings;
                stSettings.eRole = ulId % 2 == 0 ? Role::Client : Role::Server;
                stSettings.strRemoteIp = "127.0.0.1";
                stSettings.usRemotePort = 9;
                EXPECT_EQ(objSrc.configure(stSettings), qwhost::Status::Ok);
                EXPECT_EQ(objSrc.open(), qwhost::Status::Ok);
                // Starts at 1 so that a call which leaves it unwritten fails the check for 0, the
                // rate of a source that has received nothing.
                uint32_t ulRate = 1;
                EXPECT_EQ(objSrc.bitRate(ulRate), qwhost::Status::Ok);
                EXPECT_EQ(ulRate, 0u);
                objSrc.close();
                objSrc.reset();
                ++ulId;
                ++ulChurn;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::thread objRates([&] {
        while (!bStop) {
            for (auto& p : vecStreams) {
                uint32_t ulRate = 0;
                // This thread is the only writer of ulMaxRate, so a separate load and store
                // suffice to keep the maximum.
                if (p->pSource->source().bitRate(ulRate) == qwhost::Status::Ok &&
                    ulRate > p->ulMaxRate.load()) {
                    p->ulMaxRate = ulRate;
                }
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
    });

    // Eight feeders, eight streams each.
    auto tStart = std::chrono::steady_clock::now();
    std::vector<std::thread> vecFeeders;
    for (int f = 0; f < 8; ++f) {
        std::vector<StreamState*> vecMine;
        // Feeder f takes sources f, f + 8, f + 16 and so on, so its eight streams share one role
        // and framing. The pointers do not own; vecStreams outlives the threads.
        for (int i = f; i < kSources; i += 8) vecMine.push_back(vecStreams[(size_t)i].get());
        vecFeeders.emplace_back(feedStreams, vecMine, ulTotal, tStart, std::ref(bFeedFailed));
    }
    // The plain counters may be read only after this join. The stop flag is set later, so that
    // churn and rate polls last as long as the streams.
    for (std::thread& t : vecReaders) t.join();
    for (std::thread& t : vecFeeders) t.join();
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    bStop = true;
    for (std::thread& t : vecChurn) t.join();
    objRates.join();

    EXPECT_FALSE(bFeedFailed);
    uint64_t ulDelivered = 0;
    uint32_t ulMinRate = UINT32_MAX, ulMaxRate = 0;
    for (auto& p : vecStreams) {
        SCOPED_TRACE("source " + std::to_string(p->iIndex) + " (" + roleName(p->eRole) + ", " +
                     framingName(p->eFraming) + ")");
        EXPECT_EQ(p->ulDelivered, ulTotal);
        EXPECT_EQ(p->ulWrong, 0u) << p->strFirstWrong;
        EXPECT_EQ(p->ulOtherResults, 0u);
        EXPECT_GT(p->ulMaxRate.load(), 0u) << "getBitRate never gave a rate";
        ulDelivered += p->ulDelivered - p->ulWrong;
        ulMinRate = std::min(ulMinRate, p->ulMaxRate.load());
        ulMaxRate = std::max(ulMaxRate, p->ulMaxRate.load());
    }
    EXPECT_GT(ulChurn.load(), 0u);
    EXPECT_EQ(objLog.unexpected(), 0u) << (objLog.samples().empty() ? "" : objLog.samples().front());
    // 64 / 2 = 32 notices; nothing here connects to the churn sources, so they should add none.
    EXPECT_EQ(objLog.expected(), (uint64_t)kSources / 2) << "one accept notice per server-role source";
    // The lost figure is everything due minus what came intact, so it includes wrong packets.
    std::printf("[reliability] load: %d sources x %u packets in %.1f s: %llu delivered intact, %llu lost; "
                "%llu other sources created and deleted; highest rate per source %u to %u bit/s\n",
                kSources, ulTotal, dSeconds, (unsigned long long)ulDelivered,
                (unsigned long long)((uint64_t)kSources * ulTotal - ulDelivered),
                (unsigned long long)ulChurn.load(), ulMinRate, ulMaxRate);
}

}  // namespace
