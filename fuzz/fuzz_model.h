// The fuzz targets' oracle: a stream of intact frames and clean garbage
// (tests/support/stream_model.h) built from the input as a recipe, with the cuts
// at which it arrives. A made-up packet, a lost frame or a pass-through that
// differs from the stream fails the input.
//
// Recipe layout (missing bytes read as 0):
//
//   byte 0     v: framing v % 3 ('$' frames, RFC 4571, program stream);
//              how the stream begins (v / 3) % 2: with a frame, or with
//              bytes no framing can place that fill the parse buffer before
//              anything is recognised; what the frames carry (v / 6 + 6) % 7
//              in PayloadKind order (0: a mix of all, then random bytes,
//              hostile bytes, H.264, program stream packs, PES packets,
//              MPEG-TS packets)
//   bytes 1-2  seed of the frames' and the garbage's bytes
//   2 bytes    only for a full-buffer start: n, for 65528 + n % 4001 bytes
//   byte       low 3 bits: number of cut gaps (0: none)
//   2 each     cut gaps, big-endian (0 is taken as 1): cuts at these
//              distances in turn, all through the stream
//   3 each     items, at most kMaxItems: an operation byte v, then a
//              16-bit length n:
//                v % 8 == 0     a frame of n % 1600 bytes
//                v % 8 == 1     with QW_FUZZ_SENDER_CHANGES=1, in '$' and
//                               RFC 4571 streams: a sender change (n's
//                               bits 0-3: a reconnect, a torn last packet,
//                               another framing behind the reconnect, a
//                               join inside a frame; see buildModel);
//                               otherwise: as 0
//                v % 8 == 2     a frame of n bytes (up to the largest)
//                v % 8 == 3     a burst of n % 700 + 1 garbage bytes
//                v % 8 == 4     a burst of n % 20000 + 1 garbage bytes (a
//                               few fill the parse buffer)
//                v % 8 == 5     '$' streams: RTCP on an odd channel, to be
//                               skipped; others: as 0
//                v % 8 == 6     '$' streams, behind a frame: bad bytes that
//                               begin like an odd-channel frame of about n
//                               bytes, whose first payload byte says
//                               version 2, but that is no RTCP (a parser
//                               that skipped it would lose the frames it
//                               covers); otherwise: as 3
//                v % 8 == 7     '$' streams: a frame of n % 1600 bytes on an
//                               odd channel that is no RTCP (a framing
//                               error); others: as 0
//              and with v >> 3 = k > 0, a cut k bytes into the item
//   then the closing frames
// The stream arrives in pieces that end at the cuts (each as large as the
// buffer's room allows), and again in pieces of kOtherCutPiece: both must
// give the same packets. A reconnect empties the source's buffer between
// connections. The items stop once the stream holds kMaxModelBytes.
// What the model excuses (here: frames that began inside a buffer filled
// before recognition) is counted and printed when the target exits.
//
// The model is built and checked in fuzz_model.cpp, compiled without the
// fuzzer's coverage instrumentation: its branches are not the product's.
#ifndef QW_FUZZ_MODEL_H
#define QW_FUZZ_MODEL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"

namespace qwfuzz {

constexpr int kMaxItems = 40;
// Enough for a parse buffer filled twice over; a longer stream tells the
// oracle nothing new and costs time per input.
constexpr size_t kMaxModelBytes = 160 * 1024;

// The recipe's stream. Every member is defined in fuzz_model.cpp, so that no
// part of the model is compiled into (and instrumented with) a target.
class Model {
public:
    // How the stream is cut into receives: at the recipe's cuts, or in
    // pieces of kOtherCutPiece; either way at every connection's start.
    enum class Cut { Recipe, Other };
    static constexpr size_t kOtherCutPiece = 1400;

    Model(const uint8_t* pData, size_t ulSize);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Every connection's bytes, one after another.
    const qwtest::Bytes& wire() const;
    // The length of the piece from ulPos: up to the next cut, connection
    // start or the end.
    size_t pieceFrom(size_t ulPos, Cut eCut = Cut::Recipe) const;
    // Where each connection begins on the wire (the first at 0): the source
    // reconnects at the others.
    const std::vector<size_t>& connectionStarts() const;
    bool isProgram() const;
    // Frames (a program stream: bytes) a host must get.
    size_t expectedCount() const;
    // Fails the input when the packets are not what a host must get.
    void check(const std::vector<qwtest::Bytes>& vecGot) const;
    // Fails the input when the two cuts gave other packets.
    void checkSameCuts(const std::vector<qwtest::Bytes>& vecRecipeCut,
                       const std::vector<qwtest::Bytes>& vecOtherCut) const;

private:
    void report(const std::string& strWrong) const;

    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

}  // namespace qwfuzz

#endif
