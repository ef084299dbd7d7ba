// The receiver's RTP sequence check on its own: streams with known loss,
// duplicates and late packets, starting anywhere in the sequence space and
// wrapping through 65535, must give exactly those counts; a sender that
// restarts starts a new sequence; and hostile numbers never break it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "stream_check.h"
#include "synthetic_rtp.h"

namespace {

struct Generated {
    std::vector<uint16_t> vecArrivals;
    uint64_t ullLost = 0;
    uint64_t ullDuplicated = 0;
    uint64_t ullReordered = 0;
};

// ulCount numbers from a random start; each inner one is dropped with
// probability 1/iDropIn, each sent one is sent again up to 40 places later
// with probability 1/iDupIn, and neighbours swap places up to 40 apart with
// probability 1/iSwapIn (each number moves once). The expected counts come from the true order.
Generated generate(qwtools::SeededRandom& objRandom, size_t ulCount, int iDropIn, int iDupIn, int iSwapIn) {
    uint32_t ulStart = objRandom.between(0, 65535);
    std::vector<uint64_t> vecSent;  // extended numbers, in sending order
    Generated stOut;
    for (size_t i = 0; i < ulCount; ++i) {
        bool bEnd = i == 0 || i + 1 == ulCount;
        if (!bEnd && objRandom.between(1, (uint32_t)iDropIn) == 1) {
            ++stOut.ullLost;
            continue;
        }
        vecSent.push_back(ulStart + i);
    }
    std::vector<bool> vecMoved(vecSent.size(), false);  // each moves once: at most 40 places
    for (size_t i = 0; i + 1 < vecSent.size(); ++i) {
        if (vecMoved[i] || objRandom.between(1, (uint32_t)iSwapIn) != 1) continue;
        size_t ulOther = std::min(vecSent.size() - 1, i + objRandom.between(1, 40));
        if (vecMoved[ulOther]) continue;
        std::swap(vecSent[i], vecSent[ulOther]);
        vecMoved[i] = vecMoved[ulOther] = true;
    }
    std::vector<uint64_t> vecArrivals;
    for (size_t i = 0; i < vecSent.size(); ++i) {
        vecArrivals.push_back(vecSent[i]);
        if (objRandom.between(1, (uint32_t)iDupIn) == 1) {
            size_t ulAt = std::min(vecArrivals.size(), vecArrivals.size() - 1 + objRandom.between(0, 1));
            vecArrivals.insert(vecArrivals.begin() + (std::ptrdiff_t)ulAt, vecSent[i]);
            ++stOut.ullDuplicated;
        }
    }
    // Late: the first copy of a number below the highest seen before it.
    uint64_t ullHighest = 0;
    std::vector<uint64_t> vecSeen;
    for (uint64_t ullExt : vecArrivals) {
        bool bFirstCopy = std::find(vecSeen.begin(), vecSeen.end(), ullExt) == vecSeen.end();
        if (bFirstCopy) {
            vecSeen.push_back(ullExt);
            if (!vecSeen.empty() && vecSeen.size() > 1 && ullExt < ullHighest) ++stOut.ullReordered;
        }
        ullHighest = std::max(ullHighest, ullExt);
        stOut.vecArrivals.push_back((uint16_t)ullExt);
    }
    // Numbers below the first arrival that arrive late still count as late;
    // none is lost below the lowest number sent, which is never dropped.
    return stOut;
}

}  // namespace

TEST(SequenceTracker, CountsLossDuplicatesAndLatePacketsWhereverTheStreamStarts) {
    qwtools::SeededRandom objRandom(21);
    struct Mix {
        int iDropIn, iDupIn, iSwapIn;
    };
    for (const Mix& stMix : {Mix{1000000, 1000000, 1000000}, Mix{10, 1000000, 1000000}, Mix{1000000, 8, 1000000},
                             Mix{1000000, 1000000, 6}, Mix{7, 9, 5}, Mix{2, 3, 2}}) {
        for (int iRun = 0; iRun < 40; ++iRun) {
            SCOPED_TRACE("drop 1/" + std::to_string(stMix.iDropIn) + " dup 1/" + std::to_string(stMix.iDupIn) +
                         " swap 1/" + std::to_string(stMix.iSwapIn) + " run " + std::to_string(iRun));
            Generated stStream = generate(objRandom, objRandom.between(2, 3000), stMix.iDropIn, stMix.iDupIn,
                                          stMix.iSwapIn);
            qwtools::SequenceTracker objTracker;
            for (uint16_t usSeq : stStream.vecArrivals) objTracker.add(usSeq);
            qwtools::SequenceCounts stCounts = objTracker.counts();
            ASSERT_EQ(stCounts.ullPackets, stStream.vecArrivals.size());
            ASSERT_EQ(stCounts.ullLost, stStream.ullLost);
            ASSERT_EQ(stCounts.ullDuplicated, stStream.ullDuplicated);
            ASSERT_EQ(stCounts.ullReordered, stStream.ullReordered);
            ASSERT_EQ(stCounts.ullRestarts, 0u);
        }
    }
}

// A jump too far for loss (a sender that restarted with a new first
// number), confirmed by the next number, starts a new sequence; the loss of
// both is kept. One stray number alone starts nothing.
TEST(SequenceTracker, StartsANewSequenceOnAJumpTooFarForLoss) {
    for (uint16_t usJump : {3000, 20000, 64535}) {
        SCOPED_TRACE(usJump);
        qwtools::SequenceTracker objTracker;
        uint16_t usSeq = 65000;
        for (int i = 0; i < 100; ++i) objTracker.add(usSeq++);  // wraps
        usSeq += 5;                                               // 5 lost
        objTracker.add(usSeq);
        usSeq = (uint16_t)(usSeq + usJump);
        for (int i = 0; i < 50; ++i) {
            if (i != 10) objTracker.add(usSeq);  // 1 lost
            ++usSeq;
        }
        qwtools::SequenceCounts stCounts = objTracker.counts();
        EXPECT_EQ(stCounts.ullRestarts, 1u);
        EXPECT_EQ(stCounts.ullLost, 6u);
        EXPECT_EQ(stCounts.ullPackets, 150u);
        EXPECT_EQ(stCounts.ullDuplicated, 0u);
        EXPECT_EQ(stCounts.ullReordered, 0u);
    }
    qwtools::SequenceTracker objTracker;
    for (uint16_t usSeq = 100; usSeq < 200; ++usSeq) {
        objTracker.add(usSeq);
        if (usSeq == 150) objTracker.add(40000);  // stray
    }
    qwtools::SequenceCounts stCounts = objTracker.counts();
    EXPECT_EQ(stCounts.ullRestarts, 0u);
    EXPECT_EQ(stCounts.ullLost, 0u);
    EXPECT_EQ(stCounts.ullPackets, 101u);
}

// Hostile input: any numbers, any SSRCs, any bytes. Every RTP packet is
// counted once somewhere, and the table of SSRCs stays bounded.
TEST(StreamCheck, StaysBoundedAndConsistentOnHostileInput) {
    qwtools::SeededRandom objRandom(5);
    qwtools::StreamCheck objCheck(true);
    uint64_t ullRtp = 0;
    uint64_t ullBad = 0;  // by the check that says what is wrong
    for (int i = 0; i < 200000; ++i) {
        uint8_t acPacket[40];
        size_t ulLen = objRandom.between(0, sizeof acPacket);
        for (uint8_t& b : acPacket) b = (uint8_t)objRandom.next();
        if (i == 0) acPacket[0] = 0x80;  // an RTP stream, not a program stream
        if (ulLen >= 12 && (acPacket[0] & 0xC0) == 0x80 && !(acPacket[1] >= 200 && acPacket[1] <= 204)) ++ullRtp;
        if (!qwtools::checkSyntheticRtp(acPacket, ulLen, nullptr).empty()) ++ullBad;
        objCheck.add(acPacket, ulLen);
    }
    EXPECT_EQ(objCheck.ssrcCount(), qwtools::StreamCheck::kMaxSsrcs);
    EXPECT_EQ(objCheck.total().ullPackets + objCheck.untrackedPackets(), ullRtp);
    EXPECT_EQ(objCheck.payloadErrors(), ullBad);
}
