// CStreamResync: what the parser does after a framing error. It owns every
// piece of resynchronisation state and reads the buffered bytes through a
// view; the parser hands it the error and applies the one outcome it returns.
//
// Modes (the numbers are the ones logs, tests and hosts have always seen):
//
//   Redetect (2)   drop nothing; scan the buffered bytes for candidates and
//                  choose a mode from them. A '$' 00 start confirmed by the
//                  two '$' starts behind it (at once on a connection whose
//                  framing is '$') chooses ScanDollar; three RTP
//                  headers of one SSRC (each confirmed by the start behind
//                  it, or where the last counted packet of that SSRC ends)
//                  choose ScanSsrc with that SSRC locked. Before anything was
//                  recognised, a program stream start that no confirmed
//                  frame holds is passed through from there.
//   ScanDollar (1) drop the bytes before the next '$' 00.
//   ScanSsrc (3)   drop the bytes before the next length-prefixed RTP packet
//                  of the locked SSRC.
//
//                      '$' 00 confirmed (the stream
//                      starts at that candidate)
//            +--------+ -----------------------------> +------------+
//   new ---> |Redetect|                                | ScanDollar |--+ framing error:
//   connection   2    | <----------------------------- |     1      |<-+ next '$' 00
//            +--------+   full buffer given up,        +------------+
//             |  ^  ^     reconnect, close
//             |  |  |                                  +------------+
//             |  |  +--------------------------------- |  ScanSsrc  |--+ framing error:
//             |  |    full buffer given up,            |     3      |<-+ next packet of
//             |  |    reconnect, close                 +------------+     the locked SSRC
//             |  |                                            ^
//             |  +-- framing error, nothing decided:          |
//             |      hold, go on when bytes arrive            |
//             +-----------------------------------------------+
//               third vote of one SSRC (locked)
//
//   Before anything was recognised, Redetect may instead find a program
//   stream start that no confirmed frame holds: the bytes before it are
//   dropped and the parser passes the stream through from there, for the
//   object's life.
//
//   In every mode a frame start found at the buffer start is parsed by its
//   framing; a mode stays until a full buffer is given up (back to Redetect,
//   what the scan looked for did not come in a buffer's worth of bytes) or
//   the connection ends.
//
// The held start: a scan that finds a candidate cut by the end of the
// buffered bytes keeps it at the buffer start and holds it there; once its
// bytes have arrived the scan in force examines it again from offset 0
// (ulScanFrom 0), and nothing is cut from it before. A start that a scan left
// in place after it was reported is held as reported (ulScanFrom 1), so that
// the same bytes are never reported twice. A scan that kept nothing marks
// the bytes behind as continuing what it discarded (bScanContinues); bytes
// kept by a give-up count as a frame start only once the start behind
// confirms them (bStartUnconfirmed).
//
// Lifetimes, each cleared by one function:
//   newStart()      the buffer start moved (a delivery, a drop, a skip): the
//                   held start and re-detection's progress, which refer to
//                   offsets from the old start.
//   newConnection() a reconnect or a close: all of the above, the mode
//                   (back to Redetect), the locked SSRC and the framing
//                   recognised on the connection (a frame start whose length
//                   its framing can carry). The next connection's
//                   sender may be another camera, or the same one restarted
//                   with a new SSRC and another framing.
//   The type seen last and a program stream's pass-through live in the
//   parser, for the object.
//
// Same bytes, same outcome: re-detection weighs its candidates as if the
// bytes had arrived one at a time (in the order their deciding bytes arrive),
// so where receives ended, or when the framing error was noticed, decides
// nothing.
#ifndef QW_STREAM_RESYNC_H
#define QW_STREAM_RESYNC_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "frame_starts.h"

// The bytes buffered at the parse buffer's start.
struct ByteView {
    const uint8_t* pcBuf;
    uint32_t ulLen;
};

// What the parser does next. Drop: consume ulCount bytes from the start
// (the start moved: parse again). Hold: nothing changes until more bytes
// arrive. PassFrom: consume ulCount bytes; a program stream starts there.
struct ResyncOutcome {
    enum class Action { Hold, Drop, PassFrom };
    Action eAction;
    uint32_t ulCount;

    static ResyncOutcome hold() { return {Action::Hold, 0}; }
    static ResyncOutcome drop(uint32_t n) { return {Action::Drop, n}; }
    bool movesStart() const { return eAction != Action::Hold; }
};

class CStreamResync {
public:
    enum class Mode : uint32_t { ScanDollar = 1, Redetect = 2, ScanSsrc = 3 };
    enum class Framing : uint32_t { None = 0, Dollar = 1, Prefixed = 2 };

    explicit CStreamResync(uint32_t ulBufSize) : m_ulBufSize(ulBufSize) {}

    // The routine of the mode in force, after a framing error at the start.
    ResyncOutcome onFramingError(ByteView v);
    // The routines by mode, as the tests and the fuzz targets call them.
    ResyncOutcome scanDollar(ByteView v);
    ResyncOutcome redetect(ByteView v);
    ResyncOutcome scanSsrc(ByteView v);
    // A full buffer that nothing placed: what is kept of it (the count to
    // drop is the outcome's).
    ResyncOutcome onFullBuffer(ByteView v);

    void newStart();
    void newConnection();

    // The held start, as the parser consults it at the buffer start.
    // Whether the start is held and no byte arrived since.
    bool heldAsItWas(uint32_t ulBuffered);
    // Whether the start was reported already (nothing is logged for it again).
    bool reported() const { return m_stHeld.ulHeldLen != 0; }
    // Whether a scan must examine the start before the parser reads it.
    bool scanFirst() const { return m_stHeld.bScanContinues || (m_stHeld.ulHeldLen != 0 && m_stHeld.ulScanFrom == 0); }
    bool scanContinues() const { return m_stHeld.bScanContinues; }
    bool startUnconfirmed() const { return m_stHeld.bStartUnconfirmed; }

    // A framing recognised at the buffer start on this connection.
    void recognised(Framing e) { m_eLastFraming = e; }
    Framing lastFraming() const { return m_eLastFraming; }
    // The framing that reads a start both could read, given the stream type.
    uint32_t preferredFraming(uint32_t ulStreamType) const;

    Mode mode() const { return m_eMode; }
    uint32_t lockedSsrc() const { return m_ulLockedSsrc; }
    void setMode(Mode e) { m_eMode = e; }
    void setLockedSsrc(uint32_t ul) { m_ulLockedSsrc = ul; }

private:
    friend class CTcpNetSourceTestPeer;

    struct HeldStart {
        // The bytes buffered when the start was last scanned and kept
        // without a frame cut there (0: the start is fresh), and the first
        // offset the next scan examines.
        uint32_t ulHeldLen = 0;
        uint32_t ulScanFrom = 1;
        bool bStartUnconfirmed = false;
        bool bScanContinues = false;
        void reset() { *this = HeldStart(); }
    };

    // A candidate whose deciding bytes have not arrived: the bytes from the
    // start that decide its next step, and its offset (kPendingRtp set for
    // the length-prefixed reading).
    struct PendingCandidate {
        uint32_t ulNeed;
        uint32_t ulEntry;
    };
    static constexpr uint32_t kPendingRtp = 0x10000;
    static bool laterDecided(const PendingCandidate& a, const PendingCandidate& b);

    struct SsrcVotes {
        uint16_t usVotes;
        uint32_t ulEnd;  // where the last packet counted ends
    };

    // Re-detection's progress over the bytes from the start. Every pending
    // candidate is kept (at most one per reading and offset), so which
    // candidates decide does not depend on where receives end.
    struct Redetection {
        uint32_t ulFrom = 1;      // the next offset the scan examines
        uint32_t ulScanNeed = 0;  // the bytes that offset needs (0: none yet)
        uint32_t ulPackWaitFor = 0;
        // Once a framing was recognised, the end of the last RTP packet whose
        // start was counted: an RTP header inside it votes only once the
        // start behind it confirms it, or where the last packet counted of
        // its SSRC ends.
        uint32_t ulVotedTo = 0;
        std::map<uint32_t, SsrcVotes> mapVotes;
        std::vector<PendingCandidate> vecPending;
        // The pack header being decided (0: none) and the frames before it
        // still undecided whether they hold it (entry: their offset).
        uint32_t ulPackClaimAt = 0;
        std::vector<PendingCandidate> vecPackClaims;
        void reset();
    };

    ResyncOutcome dropTo(uint32_t ulOffset);
    ResyncOutcome keepTail(uint32_t ulOffset, uint32_t ulBuffered);
    ResyncOutcome dropAllScanContinues(uint32_t ulBuffered);
    ResyncOutcome holdStart(uint32_t ulBuffered, uint32_t ulScanFrom);
    void restartRecovery();
    uint32_t scanFrom() const;
    bool beyondBuffer(uint32_t ulNeed) const { return ulNeed > m_ulBufSize; }

    void decidePending(const uint8_t* pcBuf, uint32_t ulAt);
    uint32_t scanCandidates(const uint8_t* pcBuf, uint32_t ulAt, class CandidateFinder& objFinder);
    bool countCandidate(const uint8_t* pcBuf, uint32_t ulOffset, bool bRtp);
    bool continuesVotedChain(const uint8_t* pcBuf, uint32_t ulOffset) const;
    void addPending(uint32_t ulEntry, uint32_t ulNeed);
    bool packClaimed(const uint8_t* pcBuf, uint32_t ulPackAt, uint32_t ulBuffered, bool* pbPending);
    framestarts::Verdict claimVerdict(const uint8_t* pcBuf, uint32_t k, uint32_t ulPackAt,
                                      uint32_t ulBuffered, uint32_t* pulNeed);
    bool reachedByChain(const uint8_t* pcBuf, uint32_t ulAt, uint32_t ulPackAt);

    uint32_t m_ulBufSize;
    // Per connection.
    Mode m_eMode = Mode::Redetect;
    uint32_t m_ulLockedSsrc = 0;
    Framing m_eLastFraming = Framing::None;
    // Per buffer start.
    HeldStart m_stHeld;
    uint32_t m_ulChosenAt = 0;  // the '$' candidate re-detection chose mode 1 at
    Redetection m_stRedetect;
    // Scratch of one pack header's question (see reachedByChain), 16 KB,
    // allocated the first time a pack header is asked about.
    std::unique_ptr<framestarts::FrameEnds> m_pstEnds;
};

#endif
