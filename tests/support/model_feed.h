// Feeds a model stream's bytes to one source's parser the way the read path
// does: a parse, and when it gives nothing one receive (the next piece, as
// much as the buffer has room for) and another parse. At a connection's end
// everything is parsed that can be; a new connection then begins on an
// empty buffer, as after a reconnect (a close and open clears at least what
// a reconnect clears). Used by the sender-change suite and the parser's
// fuzz target, so that both feed the same way.
#ifndef QW_TEST_MODEL_FEED_H
#define QW_TEST_MODEL_FEED_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "frames.h"
#include "source_test_peer.h"

namespace qwtest {

struct FeedResult {
    std::vector<Bytes> vecPackets;
    bool bStuck = false;  // a parse left the buffer full (or it could not be allocated)
};

// wire: every connection's bytes; vecConnStarts: where each connection
// begins (ascending, the first at 0); piece(ulPos): the length of the next
// receive from ulPos, which ends at the next connection start at the
// latest; afterParse(): called after every parser call.
template <class PieceFn, class AfterParseFn>
FeedResult feedLikeReadPath(CTcpNetSource& src, const Bytes& wire,
                            const std::vector<size_t>& vecConnStarts, PieceFn piece,
                            AfterParseFn afterParse) {
    CTcpNetSourceTestPeer peer(src);
    FeedResult r;
    std::vector<uint8_t> vecDst(65536);
    auto parse = [&] {
        uint32_t ulLen = (uint32_t)vecDst.size();
        bool bGot = peer.parse(vecDst.data(), &ulLen) == ERR_OK;
        if (bGot) r.vecPackets.emplace_back(vecDst.begin(), vecDst.begin() + ulLen);
        afterParse();
        return bGot;
    };
    if (!peer.allocParserBuf()) {
        r.bStuck = true;
        return r;
    }
    size_t ulPos = 0, ulPieceLeft = 0;
    for (size_t c = 0; c < vecConnStarts.size(); ++c) {
        size_t ulEnd = c + 1 < vecConnStarts.size() ? vecConnStarts[c + 1] : wire.size();
        if (c > 0) {
            src.closeDestSource();
            if (!peer.allocParserBuf()) {
                r.bStuck = true;
                return r;
            }
        }
        for (;;) {
            if (parse()) continue;
            if (ulPos == ulEnd) {
                uint32_t ulBefore = peer.buffered();
                if (parse() || peer.buffered() != ulBefore) continue;
                break;
            }
            if (ulPieceLeft == 0) ulPieceLeft = std::min(piece(ulPos), ulEnd - ulPos);
            if (peer.freeLen() == 0) {
                r.bStuck = true;
                return r;
            }
            uint32_t ulFed = peer.feed(wire.data() + ulPos, (uint32_t)ulPieceLeft);
            ulPos += ulFed;
            ulPieceLeft -= ulFed;
            parse();
        }
    }
    return r;
}

}  // namespace qwtest

#endif
