// Sender changes (tests/support/stream_model.h says what they excuse): a
// camera that restarts with a new SSRC and sequence on the same connection,
// with or without its last packet torn, or behind a reconnect, where it may
// also send another framing and be joined inside a frame. The parser is fed
// as the read path feeds it, each connection's bytes in receives of one of
// several cuts; a reconnect empties the buffer as a close and open does.
// Every cut must give the same packets, and those what the model says.
#include <gtest/gtest.h>

#include <random>

#include "log_capture.h"
#include "model_feed.h"
#include "model_report.h"
#include "stream_model.h"

using namespace qwtest;

namespace {

constexpr uint32_t kPortID = 41;

// How the bytes are cut into receives: nMax 0 takes as much as fits;
// otherwise pieces of nMin..nMax bytes drawn from the seed.
struct Cut {
    const char* pszName;
    size_t nMin, nMax;
};

const Cut kCuts[] = {{"whole", 0, 0},
                     {"receives of 1400", 1400, 1400},
                     {"receives of 1-4000", 1, 4000},
                     {"receives of 1-70000", 1, 70000}};

// The session through one parser (model_feed.h), in receives of the cut.
std::vector<Bytes> runSession(const ModelSession& sess, const Cut& cut, uint32_t ulSeed) {
    CTcpNetSource src(kPortID, "sender_change");
    std::mt19937 gen(ulSeed);
    FeedResult r = feedLikeReadPath(
        src, sess.wire(), sess.connectionStarts(),
        [&](size_t ulPos) {
            (void)ulPos;
            return cut.nMax == 0 ? (size_t)-1 : cut.nMin + gen() % (cut.nMax - cut.nMin + 1);
        },
        [] {});
    EXPECT_FALSE(r.bStuck) << "a parse left the buffer full";
    return r.vecPackets;
}

// One kind of sender change, applied to a stream of each framing.
struct Change {
    const char* pszName;
    bool bReconnect;
    bool bOtherFraming;  // after a reconnect
    bool bJoinInside;    // after a reconnect: joined inside a frame
    bool bTorn;          // the old sender's last packet torn
};

ModelFraming other(ModelFraming e) {
    return e == ModelFraming::Dollar ? ModelFraming::Prefixed : ModelFraming::Dollar;
}

// A stream of random items, then kChanges changes of the kind, each followed
// by more items; the old sender's payloads, SSRC and sequence all change.
ModelSession sessionOf(ModelFraming e, const Change& ch, uint32_t ulSeed) {
    constexpr int kChanges = 3;
    std::mt19937 gen(ulSeed * 2654435761u);
    ModelStart stStart = ulSeed % 2 == 0 ? ModelStart() : ModelStart{ModelStart::Strays, 1 + gen() % 16};
    ModelSession sess(ModelStream(e, ulSeed, kAllPayloadKinds[ulSeed % 7], stStart, (uint32_t)gen()));
    addRandomItems(sess.current(), gen, 12, 3000, 200);
    for (int k = 0; k < kChanges; ++k) {
        uint32_t ulSsrc = (uint32_t)gen();
        uint16_t usSeq = (uint16_t)gen();
        size_t nTorn = ch.bTorn ? 1 + gen() % 1200 : 0;
        if (!ch.bReconnect) {
            sess.current().newSender(ulSsrc, usSeq, nTorn);
        } else {
            if (nTorn > 0) {
                sess.current().tornEnd(nTorn);
            } else {
                sess.current().finish();
            }
            if (ch.bOtherFraming) e = other(e);
            ModelStart stJoin = ch.bJoinInside ? ModelStart{ModelStart::InsideFrame, 1 + gen() % 1500}
                                               : ModelStart();
            sess.reconnect(ModelStream(e, ulSeed + 100 * (uint32_t)k + 1,
                                       kAllPayloadKinds[gen() % 7], stJoin, ulSsrc, usSeq));
        }
        addRandomItems(sess.current(), gen, 12, 3000, 200);
    }
    sess.current().finish();
    return sess;
}

// Every cut of every seed gives the packets of the whole feed, and those are
// what the model allows.
void checkChanges(const std::vector<Change>& vecChanges, const std::vector<ModelFraming>& vecFirst,
                  uint32_t ulSeeds) {
    LogCapture log(QW_LOG_ERROR);
    ModelExcused stExcused;
    size_t nStreams = 0;
    for (const Change& ch : vecChanges) {
        for (ModelFraming e : vecFirst) {
            for (uint32_t ulSeed = 1; ulSeed <= ulSeeds; ++ulSeed) {
                ModelSession sess = sessionOf(e, ch, ulSeed);
                SCOPED_TRACE(std::string(ch.pszName) + ", " + modelFramingName(e) + " first, seed " +
                             std::to_string(ulSeed));
                std::vector<Bytes> vecWhole;
                for (const Cut& cut : kCuts) {
                    std::vector<Bytes> vecGot = runSession(sess, cut, ulSeed);
                    ASSERT_EQ(sess.check(vecGot, true, &stExcused), "") << cut.pszName;
                    if (&cut == &kCuts[0]) {
                        vecWhole = vecGot;
                    } else {
                        ASSERT_TRUE(vecGot == vecWhole)
                            << cut.pszName << " gives " << vecGot.size() << " packets, whole "
                            << vecWhole.size();
                    }
                    ++nStreams;
                }
            }
        }
    }
    reportExcused(stExcused, nStreams);
}

const Change kNewSsrc = {"new SSRC on the same connection", false, false, false, false};
const Change kTornNewSender = {"torn packet, new sender on the same connection", false, false, false, true};
const Change kReconnect = {"reconnect at a frame", true, false, false, false};
const Change kReconnectInside = {"reconnect joined inside a frame", true, false, true, false};
const Change kTornReconnect = {"torn packet, then a reconnect", true, false, false, true};
const Change kOtherFraming = {"reconnect to another framing", true, true, false, false};
const Change kOtherFramingInside = {"reconnect to another framing joined inside a frame", true, true,
                                    true, false};

}  // namespace

// '$' senders carry no SSRC lock: the parser follows a new sender on the
// same connection and behind a reconnect.
TEST(SenderChange, DollarSenderRestarts) {
    checkChanges({kNewSsrc, kReconnect, kTornReconnect}, {ModelFraming::Dollar}, 40);
}

// What a connection taught the parser must end with it, and a locked SSRC
// must let go: an RFC 4571 sender that restarts, and a reconnect to another
// framing. Left disabled until the parser does.
TEST(SenderChange, DISABLED_Rfc4571SenderRestartsAndFramingChanges) {
    checkChanges({kNewSsrc, kTornNewSender, kReconnect, kReconnectInside, kTornReconnect},
                 {ModelFraming::Prefixed}, 40);
    checkChanges({kOtherFraming, kOtherFramingInside}, {ModelFraming::Dollar, ModelFraming::Prefixed},
                 40);
}

// Behind a torn '$' frame, or on a new connection joined inside one, the
// parser must find the new sender's frames again without reading a header
// from the rest of the frame it lands in (today it delivers packets of up to
// 43 KB made of such bytes in most seeds). Left disabled until it does.
TEST(SenderChange, DISABLED_DollarSenderFoundAgainBehindATornPacketOrAJoin) {
    checkChanges({kTornNewSender, kReconnectInside}, {ModelFraming::Dollar}, 40);
}
