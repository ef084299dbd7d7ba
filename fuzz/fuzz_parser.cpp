// Fuzz target: the framing parser and its resynchronisation, fed the way the
// read path feeds them (bytes appended at the end of the parse buffer, then
// the parser called until it gives no packet), with arbitrary bytes, chunk
// sizes and capacities. Every call is checked against the parse buffer's
// invariants and against the bytes it was given. Then the same input, read
// as a recipe (fuzz_model.h), builds a stream of intact frames and clean
// garbage that is fed cut as the recipe says: the packets must be exactly
// the frames sent.
//
// Input layout (missing bytes read as 0):
//
//   byte 0     flags
//                bits 0-1  resync mode at start: 1, 3, otherwise 2 (as built)
//                bits 2-3  stream type at start (0..3), as a reopen may leave it
//                bit 4     format every log level (1 up), not only level 4
//                bit 5     read-path cadence: after a failed parse, parse once
//                          more before the next feed, as the next read does
//                bit 6     clamp each feed to the read size (min of
//                          m_ulReadLen and the free space), as a receive does
//                bit 7     close and reopen the buffer between repetitions
//   bytes 1-4  locked SSRC, big-endian (for resync mode 3)
//   byte 5     low 4 bits: repetitions - 1 (the stream is fed 1..16 times)
//   byte 6     low 2 bits: number of capacities - 1 (1..4)
//   2 each     capacities, big-endian (0 is taken as 1); successive parser
//              calls use them in turn
//   byte       low 4 bits: number of chunk sizes (0: every repetition whole)
//   2 each     chunk sizes, big-endian (0 is taken as 65536), used in turn
//   rest       the stream
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_model.h"
#include "fuzz_support.h"
#include "model_feed.h"
#include "qw_tcp_source.h"
#include "source_test_peer.h"

namespace {

constexpr uint32_t kPortID = 17;
constexpr uint32_t kBufSize = CTcpNetSource::kParserBufSize;
constexpr uint32_t kMaxFeeds = 2048;  // beyond this, what is left goes in large pieces
constexpr uint32_t kLateChunk = 65536;

struct State {
    uint32_t ulMode, ulType, ulPs, ulSsrc, ulReadLen;
};

State stateOf(const CTcpNetSourceTestPeer& peer) {
    return State{peer.resyncMode(), peer.streamType(), peer.psStream(), peer.lockedSsrc(),
                 peer.readLen()};
}

void checkBuffer(const CTcpNetSourceTestPeer& peer) {
    uint8_t* pcBuf = peer.bufStart();
    FUZZ_CHECK(pcBuf != nullptr);
    FUZZ_CHECK(pcBuf <= peer.startAddr());
    FUZZ_CHECK(peer.startAddr() <= peer.endAddr());
    FUZZ_CHECK(peer.endAddr() <= pcBuf + kBufSize);
    FUZZ_CHECK(peer.buffered() == (uint32_t)(peer.endAddr() - pcBuf));
    FUZZ_CHECK(peer.freeLen() == kBufSize - peer.buffered());
}

void checkState(const State& s) {
    FUZZ_CHECK(s.ulMode >= 1 && s.ulMode <= 3);
    FUZZ_CHECK(s.ulType <= 3);
    FUZZ_CHECK(s.ulPs <= 1);
    FUZZ_CHECK(s.ulPs == 0 || s.ulType == 3);  // the flag is only ever set with type 3
    FUZZ_CHECK(s.ulReadLen >= CTcpNetSource::kDefaultReadLen && s.ulReadLen <= kBufSize - 1);
}

// One destination per capacity, each an allocation of exactly that size, so
// that AddressSanitizer sees any byte written past it.
struct Destinations {
    std::vector<std::unique_ptr<uint8_t[]>> vecBufs;
    std::vector<uint32_t> vecCaps;
    size_t ulNext = 0;
};

class ParserRun {
public:
    ParserRun(CTcpNetSourceTestPeer& peer, Destinations& dst, bool bCadence)
        : m_peer(peer), m_dst(dst), m_bCadence(bCadence) {}

    // One parser call, checked. Returns true when a packet came out.
    bool parseOnce() {
        size_t ulIdx = m_dst.ulNext++ % m_dst.vecCaps.size();
        uint32_t ulCap = m_dst.vecCaps[ulIdx];
        uint8_t* pcDst = m_dst.vecBufs[ulIdx].get();

        uint32_t ulBefore = m_peer.buffered();
        State stPre = stateOf(m_peer);

        uint32_t ulLen = ulCap;
        uint32_t ulResult = m_peer.parse(pcDst, &ulLen);

        checkBuffer(m_peer);
        State stPost = stateOf(m_peer);
        checkState(stPost);
        FUZZ_CHECK(ulResult == ERR_OK || ulResult == ERR_FAIL);

        // Bytes leave only from the front: what stays is a suffix of what was
        // there (its bytes are compared with what was fed after each drain).
        uint32_t ulAfter = m_peer.buffered();
        FUZZ_CHECK(ulAfter <= ulBefore);
        uint32_t ulDropped = ulBefore - ulAfter;
        const uint8_t* pcGone = m_vecFed.data() + m_ulHead;  // the bytes buffered before the call
        m_ulHead += ulDropped;

        // Modes 1 and 3 are final; the SSRC is locked only with mode 3; the
        // program-stream flag never clears; the read size only grows.
        if (stPre.ulMode != 2) FUZZ_CHECK(stPost.ulMode == stPre.ulMode);
        if (stPost.ulSsrc != stPre.ulSsrc) FUZZ_CHECK(stPre.ulMode == 2 && stPost.ulMode == 3);
        if (stPre.ulPs == 1) FUZZ_CHECK(stPost.ulPs == 1 && stPost.ulType == 3);
        FUZZ_CHECK(stPost.ulReadLen >= stPre.ulReadLen);

        if (ulBefore <= 4) {
            // Nothing is parsed before 5 bytes are buffered.
            FUZZ_CHECK(ulResult == ERR_FAIL && ulAfter == ulBefore);
            FUZZ_CHECK(std::memcmp(&stPre, &stPost, sizeof stPre) == 0);
        }
        bool bPassThrough = stPost.ulPs == 1 && stPost.ulType == 3;
        bool bWasPassThrough = stPre.ulPs == 1 && stPre.ulType == 3;
        if (bWasPassThrough && ulBefore > 4) {
            // Pass-through hands over what fits, from the front, in order.
            uint32_t ulFit = ulBefore < ulCap ? ulBefore : ulCap;
            FUZZ_CHECK(ulResult == ERR_OK && ulLen == ulFit && ulDropped == ulFit);
            FUZZ_CHECK(stPost.ulReadLen == stPre.ulReadLen);
        } else if (bPassThrough && ulResult == ERR_OK) {
            // Recognised in this call, after a resynchronisation dropped what
            // came before the stream's start: within the capacity, and (as
            // every packet, below) the bytes right before what stays.
            FUZZ_CHECK(ulLen <= ulCap && ulLen <= ulDropped);
        }

        if (ulResult != ERR_OK) {
            FUZZ_CHECK(ulLen == ulCap);  // the length value is left alone
            ++m_ulFailed;
            return false;
        }
        // A packet: never above the capacity, its bytes those that lay just
        // before the bytes that stay, behind a header of 2 or 4 (or more when
        // skipped frames went with it); at least one byte leaves.
        FUZZ_CHECK(ulLen <= ulCap);
        FUZZ_CHECK(ulDropped >= 1 && ulDropped >= ulLen);
        FUZZ_CHECK(std::memcmp(pcDst, pcGone + (ulDropped - ulLen), ulLen) == 0);
        if (!bPassThrough) {
            FUZZ_CHECK(ulDropped - ulLen >= 2);
            FUZZ_CHECK(stPost.ulReadLen >= ulLen + 2);
        }
        ++m_ulDelivered;
        return true;
    }

    // As the read path does after each receive: parse until no packet comes.
    void drain() {
        // Every packet removes at least one byte, so this ends; the bound
        // only turns a broken guarantee into a report instead of a hang.
        uint32_t ulBound = m_peer.buffered() + 2;
        while (parseOnce()) {
            FUZZ_CHECK(ulBound-- > 0);
        }
        m_bLastFailed = true;
        checkContents();
    }

    // Bytes appended at the end of the buffer, as a receive does.
    uint32_t feed(const uint8_t* p, uint32_t ulWant) {
        uint32_t ulFed = m_peer.feed(p, ulWant);
        m_vecFed.insert(m_vecFed.end(), p, p + ulFed);
        return ulFed;
    }

    // The buffer came back empty (a close and open).
    void reopened() {
        m_vecFed.clear();
        m_ulHead = 0;
    }

    // Before a feed, with the read-path cadence, the next read's first parse.
    void beforeFeed() {
        if (m_bCadence && m_bLastFailed) {
            if (parseOnce()) drain();
        }
        m_bLastFailed = false;
    }

    uint32_t delivered() const { return m_ulDelivered; }

private:
    // What the buffer holds is always the bytes fed from m_ulHead on: the
    // parser drops bytes from the front and changes none.
    void checkContents() const {
        FUZZ_CHECK(m_ulHead + m_peer.buffered() == m_vecFed.size());
        FUZZ_CHECK(std::memcmp(m_peer.bufStart(), m_vecFed.data() + m_ulHead, m_peer.buffered()) == 0);
    }

    CTcpNetSourceTestPeer& m_peer;
    Destinations& m_dst;
    bool m_bCadence;
    bool m_bLastFailed = false;
    std::vector<uint8_t> m_vecFed;  // every byte fed since the buffer was allocated
    size_t m_ulHead = 0;            // where in it the buffered bytes begin
    uint32_t m_ulDelivered = 0;
    uint32_t m_ulFailed = 0;
};

// The oracle: the recipe's stream through a fresh parser called as the read
// path calls it, once at the recipe's cuts and once in other pieces; a
// reconnect empties the buffer between connections. Both cuts must give the
// same packets, and those the model's.
void runModel(const uint8_t* pData, size_t ulSize) {
    qwfuzz::Model model(pData, ulSize);
    std::vector<qwtest::Bytes> vecGot[2];
    for (int k = 0; k < 2; ++k) {
        qwfuzz::Model::Cut eCut = k == 0 ? qwfuzz::Model::Cut::Recipe : qwfuzz::Model::Cut::Other;
        CTcpNetSource src(kPortID, "fuzz_parser");
        CTcpNetSourceTestPeer peer(src);
        qwtest::FeedResult r = qwtest::feedLikeReadPath(
            src, model.wire(), model.connectionStarts(), [&](size_t ulPos) { return model.pieceFrom(ulPos, eCut); },
            [&] { checkBuffer(peer); });
        FUZZ_CHECK(!r.bStuck);  // a parse never leaves the buffer full
        vecGot[k] = std::move(r.vecPackets);
    }
    model.check(vecGot[0]);
    model.checkSameCuts(vecGot[0], vecGot[1]);
}

void checkClosed(CTcpNetSourceTestPeer& peer, Destinations& dst) {
    // Without a buffer the parser refuses and changes nothing.
    State stPre = stateOf(peer);
    uint32_t ulLen = dst.vecCaps[0];
    FUZZ_CHECK(peer.parse(dst.vecBufs[0].get(), &ulLen) == ERR_INVALID_PARAM);
    FUZZ_CHECK(ulLen == dst.vecCaps[0]);
    FUZZ_CHECK(peer.bufStart() == nullptr && peer.buffered() == 0);
    State stPost = stateOf(peer);
    FUZZ_CHECK(std::memcmp(&stPre, &stPost, sizeof stPre) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qwfuzz::installLogSink(kPortID);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t ulSize) {
    qwfuzz::Reader rd(pData, ulSize);
    uint8_t ucFlags = rd.u8();
    uint32_t ulMode = ucFlags & 3;
    if (ulMode != 1 && ulMode != 3) ulMode = 2;
    uint32_t ulType = (ucFlags >> 2) & 3;
    bool bVerbose = (ucFlags & 0x10) != 0;
    bool bCadence = (ucFlags & 0x20) != 0;
    bool bClamp = (ucFlags & 0x40) != 0;
    bool bReopen = (ucFlags & 0x80) != 0;
    uint32_t ulSsrc = rd.u32();
    uint32_t ulReps = (rd.u8() & 0x0F) + 1U;

    Destinations dst;
    uint32_t ulCaps = (rd.u8() & 3) + 1U;
    for (uint32_t i = 0; i < ulCaps; ++i) {
        uint32_t ulCap = rd.u16();
        if (ulCap == 0) ulCap = 1;  // the read path refuses a capacity of 0 before parsing
        dst.vecCaps.push_back(ulCap);
        dst.vecBufs.emplace_back(new uint8_t[ulCap]);
    }
    std::vector<uint32_t> vecChunks;
    uint32_t ulChunks = rd.u8() & 0x0F;
    for (uint32_t i = 0; i < ulChunks; ++i) {
        uint32_t ulChunk = rd.u16();
        vecChunks.push_back(ulChunk == 0 ? 65536U : ulChunk);
    }
    const uint8_t* pcStream = rd.rest();
    size_t ulStreamLen = rd.restLen();

    qwfuzz::quietLog(bVerbose);
    runModel(pData, ulSize);

    CTcpNetSource src(kPortID, "fuzz_parser");
    CTcpNetSourceTestPeer peer(src);
    if (bVerbose) {
        // The null-buffer paths, once per verbose input: each logs and changes nothing.
        checkClosed(peer, dst);
        peer.resetParserStreamBuf();
        peer.resetParserType();
        peer.resetParserNoDollarStreamBuf();
        checkClosed(peer, dst);
    }
    FUZZ_CHECK(peer.allocParserBuf());
    peer.setResyncMode(ulMode);
    peer.setStreamType(ulType);
    peer.setLockedSsrc(ulSsrc);
    checkBuffer(peer);
    checkState(stateOf(peer));

    ParserRun run(peer, dst, bCadence);
    std::vector<uint8_t> vecChunk;
    uint32_t ulFeeds = 0;
    size_t ulChunkIdx = 0;
    for (uint32_t ulRep = 0; ulRep < ulReps; ++ulRep) {
        if (ulRep > 0 && bReopen) {
            // Close and open again: the buffer goes and comes back empty,
            // the recovery ends with the connection (re-detection, nothing
            // locked), the type seen last and pass-through stay.
            State stPre = stateOf(peer);
            src.closeDestSource();
            checkClosed(peer, dst);
            FUZZ_CHECK(peer.allocParserBuf());
            run.reopened();
            checkBuffer(peer);
            State stPost = stateOf(peer);
            FUZZ_CHECK(peer.buffered() == 0 && stPost.ulReadLen == CTcpNetSource::kDefaultReadLen);
            FUZZ_CHECK(stPost.ulMode == 2 && stPost.ulSsrc == 0 && stPost.ulType == stPre.ulType &&
                       stPost.ulPs == stPre.ulPs);
        }
        size_t ulPos = 0;
        while (ulPos < ulStreamLen) {
            run.beforeFeed();
            uint32_t ulWant;
            if (vecChunks.empty()) {
                ulWant = (uint32_t)(ulStreamLen - ulPos);
            } else if (ulFeeds >= kMaxFeeds) {
                ulWant = kLateChunk;
            } else {
                ulWant = vecChunks[ulChunkIdx++ % vecChunks.size()];
            }
            if (ulWant > ulStreamLen - ulPos) ulWant = (uint32_t)(ulStreamLen - ulPos);
            if (bClamp && ulWant > peer.readLen()) ulWant = peer.readLen();
            uint32_t ulFree = peer.freeLen();
            uint32_t ulFed = run.feed(pcStream + ulPos, ulWant);
            FUZZ_CHECK(ulFed == (ulWant < ulFree ? ulWant : ulFree));
            checkBuffer(peer);
            ++ulFeeds;
            ulPos += ulFed;
            run.drain();
            // A full buffer that yields nothing is given up: the next
            // receive always has room.
            FUZZ_CHECK(peer.freeLen() > 0);
        }
    }
    return 0;
}
