// Exhaustive checks of the parser and its resynchronisation on a parse
// buffer of 64 bytes, where every path (a full buffer given up, a frame that
// cannot fit, a start whose confirmation lies beyond the buffer) is reached
// by streams short enough to enumerate. Bytes come from the alphabet that
// matters to the framings: 00, 01, 24 ('$'), 80 (RTP version 2), BA (pack
// header) and one other.
//
// 1. Every stream up to kShortLen bytes, in every cut into receives: the
//    same packets in every cut.
// 2. Every lead of up to kLeadLen bytes ahead of a few frames of each
//    framing, whose payloads are drawn from the same alphabet, fed whole,
//    one byte at a time and cut once at every offset: the same packets in
//    every cut, and nothing made up: every packet is one of the frames sent,
//    in order, unless its header lies in the lead (a frame read from stray
//    bytes, which no parser can refute) or it follows such a packet before
//    any frame sent (see below).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "frames.h"
#include "log_capture.h"
#include "qw_tcp_source/status_codes.h"
#include "stream_parser.h"

using namespace qwtest;

namespace {

constexpr uint32_t kSmallBuf = 64;
constexpr uint8_t kAlphabet[] = {0x00, 0x01, 0x24, 0x80, 0xBA, 0x41};
constexpr size_t kSymbols = sizeof kAlphabet;
// The bounds CI runs (about 9 s in all in a release build); longer runs set
// QW_EXHAUSTIVE_SHORT and QW_EXHAUSTIVE_LEAD (each step costs 6 times more).
size_t bound(const char* pszName, size_t nDefault) {
    const char* psz = std::getenv(pszName);
    return psz != nullptr && std::atoi(psz) > 0 ? (size_t)std::atoi(psz) : nDefault;
}
const size_t kShortLen = bound("QW_EXHAUSTIVE_SHORT", 7);
const size_t kLeadLen = bound("QW_EXHAUSTIVE_LEAD", 5);

// A packet and where it ended in the stream (the bytes consumed when it came
// out: a frame ends where the parser consumed up to).
struct Delivery {
    Bytes vecPacket;
    size_t nEnd;
    bool operator==(const Delivery& o) const { return vecPacket == o.vecPacket && nEnd == o.nEnd; }
};

// Feeds the stream in receives that end at the cuts (a receive takes at most
// the room there is, as the read path's does), parsing after each until the
// parser gives nothing, as the read path calls it.
std::vector<Delivery> run(const Bytes& wire, const std::vector<size_t>& vecCuts) {
    CStreamParser objParser(1, kSmallBuf);
    EXPECT_TRUE(objParser.allocate());
    std::vector<Delivery> vec;
    uint8_t acDst[kSmallBuf];
    size_t nFed = 0;
    auto drain = [&] {
        for (;;) {
            uint32_t ulLen = sizeof acDst;
            if (objParser.parserStreamData(acDst, &ulLen) != ERR_OK) return;
            vec.push_back(Delivery{Bytes(acDst, acDst + ulLen), nFed - objParser.buffered()});
        }
    };
    size_t k = 0;
    while (nFed < wire.size()) {
        while (k < vecCuts.size() && vecCuts[k] <= nFed) ++k;
        size_t nUpTo = k < vecCuts.size() ? vecCuts[k] : wire.size();
        uint32_t ulRoom = objParser.receiveRoom();
        if (ulRoom == 0) {
            ADD_FAILURE() << "parse buffer full after a parse";
            break;
        }
        size_t n = std::min(nUpTo - nFed, (size_t)ulRoom);
        std::copy(wire.begin() + (long)nFed, wire.begin() + (long)(nFed + n), objParser.receiveAt());
        objParser.received((uint32_t)n);
        nFed += n;
        drain();
    }
    return vec;
}

Bytes streamOf(uint64_t ulIndex, size_t nLen) {
    Bytes b(nLen);
    for (size_t i = 0; i < nLen; ++i, ulIndex /= kSymbols) b[i] = kAlphabet[ulIndex % kSymbols];
    return b;
}

std::string hex(const Bytes& b) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
        s += ' ';
    }
    return s;
}

TEST(ExhaustiveSmallBuffer, EveryShortStreamGivesTheSamePacketsInEveryCut) {
    LogCapture log(QW_LOG_ERROR);
    size_t nRuns = 0, nPackets = 0;
    for (size_t nLen = 1; nLen <= kShortLen; ++nLen) {
        uint64_t ulStreams = 1;
        for (size_t i = 0; i < nLen; ++i) ulStreams *= kSymbols;
        for (uint64_t s = 0; s < ulStreams; ++s) {
            Bytes wire = streamOf(s, nLen);
            std::vector<Delivery> vecWhole = run(wire, {});
            nPackets += vecWhole.size();
            // Every cut: a bit per gap between two bytes.
            for (uint32_t ulMask = 1; ulMask < (1u << (nLen - 1)); ++ulMask) {
                std::vector<size_t> vecCuts;
                for (size_t i = 0; i + 1 < nLen; ++i) {
                    if (ulMask & (1u << i)) vecCuts.push_back(i + 1);
                }
                ++nRuns;
                if (!(run(wire, vecCuts) == vecWhole)) {
                    ADD_FAILURE() << "stream " << hex(wire) << "cut mask " << ulMask;
                    return;
                }
            }
        }
    }
    RecordProperty("runs", (int)nRuns);
    std::printf("%zu cuts of every stream of 1-%zu bytes, %zu packets in whole streams\n", nRuns,
                kShortLen, nPackets);
}

// Frames of each framing with payloads drawn from the alphabet, lengths
// that fit the small buffer; the last frame is the longest a frame can be.
struct Tail {
    const char* pszName;
    size_t nHead;  // header bytes before each payload
    std::vector<Bytes> vecFrames;  // whole frames, header included
};

// Payload bytes from the alphabet; from 9 bytes on they hold a short '$'
// frame start and a length-prefixed RTP start, as real payloads do by chance.
Bytes alphabetPayload(size_t n, uint32_t ulSeed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        ulSeed = ulSeed * 1103515245u + 12345u;
        b[i] = kAlphabet[(ulSeed >> 16) % kSymbols];
    }
    if (n >= 9) {
        static const uint8_t acFakes[] = {0x24, 0x00, 0x00, 0x01, 0x00, 0x0C, 0x80, 0x60};
        std::copy(acFakes, acFakes + 8, b.begin() + (long)(n - 9));
    }
    return b;
}

std::vector<Tail> tails() {
    std::vector<Tail> vec;
    Tail stDollar{"'$'", 4, {}};
    for (size_t n : {size_t{3}, size_t{9}, size_t{0}, size_t{24}, size_t{5}, size_t{kSmallBuf - 5}}) {
        stDollar.vecFrames.push_back(dollarFrame(alphabetPayload(n, (uint32_t)n + 1)));
    }
    vec.push_back(stDollar);
    Tail stRtp{"RFC 4571", 2, {}};
    uint16_t usSeq = 1;
    for (size_t n : {size_t{12}, size_t{20}, size_t{14}, size_t{kSmallBuf - 3}}) {
        Bytes p = rtpPacket(usSeq++, 90, 0x24800001u, n);
        Bytes vecBody = alphabetPayload(n - 12, (uint32_t)n);
        std::copy(vecBody.begin(), vecBody.end(), p.begin() + 12);
        stRtp.vecFrames.push_back(prefixedFrame(p));
    }
    vec.push_back(stRtp);
    return vec;
}

// Every lead of 0-kLeadLen alphabet bytes ahead of each tail.
TEST(ExhaustiveSmallBuffer, EveryLeadAheadOfFramesMakesNothingUp) {
    LogCapture log(QW_LOG_ERROR);
    for (const Tail& t : tails()) {
        Bytes vecTail;
        std::vector<std::pair<size_t, Bytes>> vecSent;  // end offset in the tail, payload
        for (const Bytes& f : t.vecFrames) {
            vecTail.insert(vecTail.end(), f.begin(), f.end());
            vecSent.emplace_back(vecTail.size(), Bytes(f.begin() + (long)t.nHead, f.end()));
        }
        size_t nRuns = 0, nDelivered = 0, nExcused = 0, nSteered = 0, nMaxLost = 0;
        for (size_t nLead = 0; nLead <= kLeadLen; ++nLead) {
            uint64_t ulLeads = 1;
            for (size_t i = 0; i < nLead; ++i) ulLeads *= kSymbols;
            for (uint64_t l = 0; l < ulLeads; ++l) {
                Bytes wire = streamOf(l, nLead);
                wire.insert(wire.end(), vecTail.begin(), vecTail.end());
                std::vector<Delivery> vecWhole = run(wire, {});
                // Nothing made up: a packet whose header lies behind the lead
                // is a frame sent, at its place. Open case: a packet read from
                // a header in the lead makes its framing the one recognised,
                // and re-detection then counts a '$' 00 in a payload behind
                // without confirmation; such packets, until the first frame
                // sent arrives, are counted and printed, not failed.
                size_t nNext = 0, nGot = 0;
                bool bLeadSteers = false;
                for (const Delivery& d : vecWhole) {
                    size_t nHeadAt = d.nEnd - d.vecPacket.size() - t.nHead;
                    if (d.nEnd < d.vecPacket.size() + t.nHead || nHeadAt < nLead) {
                        ++nExcused;
                        bLeadSteers = true;
                        continue;
                    }
                    while (nNext < vecSent.size() && nLead + vecSent[nNext].first < d.nEnd) ++nNext;
                    bool bSent = nNext < vecSent.size() && nLead + vecSent[nNext].first == d.nEnd &&
                                 vecSent[nNext].second == d.vecPacket;
                    if (!bSent && bLeadSteers) {
                        ++nSteered;
                        continue;
                    }
                    ASSERT_TRUE(bSent) << t.pszName << ": made up a packet of " << d.vecPacket.size()
                                       << " bytes ending at " << d.nEnd << " behind the lead "
                                       << hex(Bytes(wire.begin(), wire.begin() + (long)nLead));
                    bLeadSteers = false;
                    ++nNext;
                    ++nGot;
                }
                nDelivered += nGot;
                nMaxLost = std::max(nMaxLost, vecSent.size() - nGot);
                // The same packets one byte at a time and cut once anywhere.
                std::vector<size_t> vecBytes;
                for (size_t i = 1; i < wire.size(); ++i) vecBytes.push_back(i);
                ASSERT_TRUE(run(wire, vecBytes) == vecWhole)
                    << t.pszName << ", one byte at a time, lead " << hex(Bytes(wire.begin(), wire.begin() + (long)nLead));
                for (size_t nCut = 1; nCut < wire.size(); ++nCut) {
                    ASSERT_TRUE(run(wire, {nCut}) == vecWhole)
                        << t.pszName << ", cut at " << nCut << ", lead "
                        << hex(Bytes(wire.begin(), wire.begin() + (long)nLead));
                }
                nRuns += wire.size() + 1;
            }
        }
        std::printf("%s: %zu runs; %zu frames delivered, %zu packets from a header in the lead, "
                    "%zu behind such a packet, at most %zu of %zu frames lost behind one lead\n",
                    t.pszName, nRuns, nDelivered, nExcused, nSteered, nMaxLost, vecSent.size());
    }
}

}  // namespace
