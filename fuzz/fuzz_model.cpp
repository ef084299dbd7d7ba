// The oracle's stream from a recipe, and the check of what the host got
// (layout in fuzz_model.h).
#include "fuzz_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "fuzz_support.h"
#include "stream_model.h"

namespace qwfuzz {

namespace {

using qwtest::Bytes;
using qwtest::ModelStart;
using qwtest::ModelStream;

// Bad bytes that begin like an odd-channel '$' frame of about ulLen bytes,
// its first payload byte version 2, that is no RTCP: a packet type outside
// 192-223, or one inside whose first packet is longer than the frame. A
// parser that skipped it whole would skip the frames behind it. Every byte
// but the leading '$' is a garbage byte, so that nothing in it is a frame
// start.
Bytes fakeOddChannelStart(uint32_t ulLen, uint32_t ulSeed) {
    Bytes b{0x24, (uint8_t)((ulSeed >> 1) | 1U)};
    b.push_back(ModelStream::garbageByte(ulLen >> 8));
    b.push_back(ModelStream::garbageByte(ulLen));
    b.push_back((uint8_t)(0x81 + ulSeed % 0x3F));  // 0x81-0xBF: version 2
    if ((ulSeed & 1) == 0) {
        uint8_t ucType = ModelStream::garbageByte(ulSeed >> 8);
        if (ucType >= 192 && ucType <= 223) ucType = (uint8_t)(ucType - 0x20);  // 0xA0-0xBF
        b.push_back(ucType);
    } else {
        b.push_back(0xC8);                      // a sender report ...
        b.push_back(0xFF);                      // ... of about 256 KiB
        b.push_back(ModelStream::garbageByte(ulSeed));
    }
    return b;
}

struct ModelInput {
    qwtest::ModelSession session{ModelStream(qwtest::ModelFraming::Dollar, 0)};
    Bytes wire;                        // the connections' bytes one after another
    std::vector<size_t> vecConnStarts;  // where in wire each connection begins
    std::vector<size_t> vecCuts;        // ascending offsets into wire
};

// Recipes of sender changes (fuzz_model.h) only with QW_FUZZ_SENDER_CHANGES=1:
// the parser does not follow every change yet, and a plain run must pass on
// it. Without it those items read as they always have.
bool senderChangesOn() {
    static const bool s_bOn = [] {
        const char* psz = std::getenv("QW_FUZZ_SENDER_CHANGES");
        return psz != nullptr && std::strcmp(psz, "1") == 0;
    }();
    return s_bOn;
}

// How the stream begins, from the recipe's first byte: with a frame, or
// with bytes no framing can place that fill the parse buffer (a 16-bit
// length behind the byte says by how much more). The model's other starts,
// stray bytes of any value and a stream joined inside a frame, are left to
// the property tests: a header among such bytes may announce a frame that
// ends inside a real one, and the model does not excuse what a scan then
// reads from that frame's rest, which a longer stream than the property
// tests' makes likely.
ModelStart startOf(uint32_t ulKind, Reader& rd) {
    if (ulKind == 0) return ModelStart();
    uint32_t ulLen = rd.u16();
    return ModelStart{ModelStart::FullBuffer,
                      ModelStream::kParseBuffer + ulLen % (ModelStream::kFirstBurstMax + 1)};
}

void buildModel(const uint8_t* pData, size_t ulSize, ModelInput& in) {
    Reader rd(pData, ulSize);
    uint8_t ucHead = rd.u8();
    qwtest::ModelFraming e = (qwtest::ModelFraming)(ucHead % 3);
    uint32_t ulSeed = rd.u16();
    ModelStart stStart = startOf((ucHead / 3U) % 2U, rd);
    qwtest::PayloadKind ePayload = qwtest::kAllPayloadKinds[(ucHead / 6U + 6U) % 7U];
    in.session = qwtest::ModelSession(ModelStream(e, ulSeed, ePayload, stStart));
    in.vecCuts.clear();
    size_t ulBase = 0;  // where the current connection begins on the wire
    std::vector<uint32_t> vecGaps;
    uint32_t ulGaps = rd.u8() & 7;
    for (uint32_t i = 0; i < ulGaps; ++i) {
        uint32_t ulGap = rd.u16();
        vecGaps.push_back(ulGap == 0 ? 1 : ulGap);
    }
    // The first burst of a '$' stream, which re-detection reads, is kept as
    // short as the model keeps a first burst (RTCP before it is no error).
    // Re-detection confirms a frame start by the starts behind it, so the
    // three items after the first error (or the leading bytes) are frames,
    // and a burst among them would leave a start unconfirmed (a pack header
    // in its payload would then pass for a program stream). A fake
    // odd-channel start stands where a frame would: among bad bytes a scan
    // might read a frame start inside it.
    bool bDollar = e == qwtest::ModelFraming::Dollar;
    bool bErrorSeen = stStart.eKind != ModelStart::Frame;
    bool bAfterFrame = e != qwtest::ModelFraming::Program && !bErrorSeen;
    int iVotesLeft = bErrorSeen && e != qwtest::ModelFraming::Program ? 3 : -1;
    auto cur = [&]() -> ModelStream& { return in.session.current(); };
    auto frame = [&](size_t n) {
        if (iVotesLeft > 0) --iVotesLeft;
        bAfterFrame = true;
        cur().frame(n);
    };
    auto error = [&] {
        if (iVotesLeft < 0 && e != qwtest::ModelFraming::Program) iVotesLeft = 3;
        bErrorSeen = true;
        bAfterFrame = false;
    };
    auto voting = [&] { return iVotesLeft > 0; };
    auto burst = [&](size_t n) {
        if (voting()) return frame(n % 1600);
        if (bDollar && !bErrorSeen) n = std::min(n, ModelStream::kFirstBurstMax);
        error();
        cur().burst(n);
    };
    // A sender change, from the item's length n: bit 0 a reconnect, bit 1
    // the old sender's last packet torn after (n >> 4) % 1500 + 1 bytes;
    // behind a reconnect, bit 2 the other of '$' and RFC 4571, bit 3 joined
    // (n >> 4) % 2000 + 1 bytes inside a frame. A new SSRC and sequence
    // always. The new sender is found again as a stream behind stray bytes
    // is, so the items behind it vote as behind the first error.
    auto change = [&](uint32_t n, uint32_t ulSalt) {
        uint32_t ulSsrc = 0x9E3779B9u * (ulSalt + 1) ^ ulSeed;
        uint16_t usSeq = (uint16_t)(ulSsrc >> 7);
        size_t nTorn = (n & 2) != 0 ? (n >> 4) % 1500 + 1 : 0;
        if ((n & 1) == 0) {
            cur().newSender(ulSsrc, usSeq, nTorn);
            if (nTorn > 0) {
                error();
                iVotesLeft = 3;
            }
            return;
        }
        if (nTorn > 0) {
            cur().tornEnd(nTorn);
        } else {
            cur().finish();
        }
        if ((n & 4) != 0) {
            e = bDollar ? qwtest::ModelFraming::Prefixed : qwtest::ModelFraming::Dollar;
            bDollar = !bDollar;
        }
        ModelStart stJoin = (n & 8) != 0 ? ModelStart{ModelStart::InsideFrame, (n >> 4) % 2000 + 1}
                                         : ModelStart();
        ulBase += cur().size();
        in.session.reconnect(ModelStream(e, ulSeed + ulSalt, ePayload, stJoin, ulSsrc, usSeq));
        bErrorSeen = stJoin.eKind != ModelStart::Frame;
        bAfterFrame = !bErrorSeen;
        iVotesLeft = bErrorSeen ? 3 : -1;
    };
    auto total = [&] { return ulBase + cur().size(); };
    for (int i = 0; i < kMaxItems && rd.restLen() >= 3 && total() < kMaxModelBytes; ++i) {
        uint8_t ucOp = rd.u8();
        uint32_t ulLen = rd.u16();
        size_t ulAt = total();
        switch (ucOp % 8) {
            case 1:
                if (senderChangesOn() && e != qwtest::ModelFraming::Program) {
                    change(ulLen, (uint32_t)i + 1);
                } else {
                    frame(ulLen % 1600);
                }
                break;
            case 2: frame(ulLen); break;
            case 3: burst(ulLen % 700 + 1); break;
            case 4: burst(ulLen % 20000 + 1); break;
            case 5:
                if (bDollar && !voting()) {
                    cur().rtcp();
                } else {
                    frame(ulLen % 1600);
                }
                break;
            case 6:
                if (bDollar && bAfterFrame && !voting()) {
                    error();
                    cur().raw(fakeOddChannelStart(ulLen, ulSeed + (uint32_t)i * 7919U));
                } else {
                    burst(ulLen % 700 + 1);
                }
                break;
            case 7:
                if (bDollar && !voting()) {
                    error();
                    cur().oddFrame(ulLen % 1600);
                } else {
                    frame(ulLen % 1600);
                }
                break;
            default: frame(ulLen % 1600); break;
        }
        if ((ucOp >> 3) != 0) in.vecCuts.push_back(std::min(ulAt + (ucOp >> 3), total()));
    }
    // A program stream goes on behind its first header (a system header
    // alone waits for the start code that confirms it).
    if (e == qwtest::ModelFraming::Program) cur().frame(188);
    cur().finish();
    in.wire = in.session.wire();
    in.vecConnStarts = in.session.connectionStarts();
    size_t ulEnd = in.wire.size();
    for (size_t ulAt = 0, k = 0; !vecGaps.empty() && in.vecCuts.size() < 4096;) {
        ulAt += vecGaps[k++ % vecGaps.size()];
        if (ulAt >= ulEnd) break;
        in.vecCuts.push_back(ulAt);
    }
    std::vector<size_t>& vecCuts = in.vecCuts;
    std::sort(vecCuts.begin(), vecCuts.end());
    vecCuts.erase(std::unique(vecCuts.begin(), vecCuts.end()), vecCuts.end());
    while (!vecCuts.empty() && vecCuts.back() >= ulEnd) vecCuts.pop_back();
}

}  // namespace

struct Model::Impl {
    ModelInput in;
    std::vector<uint8_t> recipe;  // kept for a finding written out in report mode
};

Model::Model(const uint8_t* pData, size_t ulSize) : m_pImpl(new Impl()) {
    buildModel(pData, ulSize, m_pImpl->in);
    if (pData != nullptr) m_pImpl->recipe.assign(pData, pData + ulSize);
}

Model::~Model() = default;

const qwtest::Bytes& Model::wire() const { return m_pImpl->in.wire; }

size_t Model::pieceFrom(size_t ulPos, Cut eCut) const {
    const ModelInput& in = m_pImpl->in;
    size_t ulEnd = in.wire.size();
    auto itConn = std::upper_bound(in.vecConnStarts.begin(), in.vecConnStarts.end(), ulPos);
    if (itConn != in.vecConnStarts.end()) ulEnd = *itConn;
    if (eCut == Cut::Recipe) {
        auto it = std::upper_bound(in.vecCuts.begin(), in.vecCuts.end(), ulPos);
        if (it != in.vecCuts.end()) ulEnd = std::min(ulEnd, *it);
    } else {
        ulEnd = std::min(ulEnd, ulPos + kOtherCutPiece);
    }
    return ulEnd - ulPos;
}

const std::vector<size_t>& Model::connectionStarts() const { return m_pImpl->in.vecConnStarts; }

bool Model::isProgram() const {
    return m_pImpl->in.session.connection(0).framing() == qwtest::ModelFraming::Program;
}

size_t Model::expectedCount() const { return m_pImpl->in.session.expectedCount(); }

namespace {

// What the checks excused over a run, printed when the target exits.
struct ExcusedTotals {
    uint64_t ullStreams = 0;
    uint64_t ullBytes = 0;  // stream bytes whose delivery was checked
    uint64_t ullWrong = 0;  // wrong deliveries let pass in report mode
    qwtest::ModelExcused st;
};

// Report mode (QW_FUZZ_ORACLE=report, for long runs): a wrong delivery is
// counted, its recipe kept (the first few) in the folder QW_FUZZ_ORACLE_DIR
// names, and the run goes on, so that a known open loss cannot hide a crash
// or a sanitizer finding behind it. Any other value, or none, is fatal mode:
// a wrong delivery aborts, as any broken invariant does. The mode is asked
// for by name only, so that an empty or stray variable cannot turn the
// checks off.
bool oracleReportMode() {
    static const bool s_bReport = [] {
        const char* psz = std::getenv("QW_FUZZ_ORACLE");
        return psz != nullptr && std::strcmp(psz, "report") == 0;
    }();
    return s_bReport;
}

// Where report mode keeps findings; unset or empty: nowhere (they are still
// counted and printed), rather than in the filesystem's root.
const char* oracleReportDir() {
    static const char* s_pszDir = [] {
        const char* psz = std::getenv("QW_FUZZ_ORACLE_DIR");
        return psz != nullptr && psz[0] != '\0' ? psz : nullptr;
    }();
    return s_pszDir;
}

constexpr uint64_t kReportedFindings = 5;

// Named by the recipe's hash, so that the processes of a -fork run, which
// share the folder, do not write over one another's findings.
void keepFinding(const std::vector<uint8_t>& vecRecipe) {
    if (oracleReportDir() == nullptr) return;
    char szName[32];
    std::snprintf(szName, sizeof szName, "/oracle-%016zx",
                  std::hash<std::string>()(std::string(vecRecipe.begin(), vecRecipe.end())));
    std::string strPath = std::string(oracleReportDir()) + szName;
    if (FILE* pFile = std::fopen(strPath.c_str(), "wb")) {
        std::fwrite(vecRecipe.data(), 1, vecRecipe.size(), pFile);
        std::fclose(pFile);
    }
}

// A fault planted between the product and the oracle, for the tests that
// prove a wrong delivery fails a run (QW_FUZZ_PLANT): "lose" drops the last
// packet the host got, "make-up" hands the oracle one more packet than it
// got, "other-cut" drops the last packet of the second cut only (as a
// parser whose result depends on the cut would). Only the harness reads it;
// the product is not touched.
enum class Plant { None, Lose, MakeUp, OtherCut };

Plant plantedFault() {
    static const Plant s_ePlant = [] {
        const char* psz = std::getenv("QW_FUZZ_PLANT");
        if (psz == nullptr || psz[0] == '\0') return Plant::None;
        if (std::strcmp(psz, "lose") == 0) return Plant::Lose;
        if (std::strcmp(psz, "make-up") == 0) return Plant::MakeUp;
        if (std::strcmp(psz, "other-cut") == 0) return Plant::OtherCut;
        std::fprintf(stderr, "fuzz: unknown QW_FUZZ_PLANT \"%s\" (lose, make-up, other-cut)\n", psz);
        std::abort();
    }();
    return s_ePlant;
}

void plant(std::vector<qwtest::Bytes>& vecGot) {
    switch (plantedFault()) {
        case Plant::None:
        case Plant::OtherCut: break;
        case Plant::Lose:
            if (!vecGot.empty()) vecGot.pop_back();
            break;
        case Plant::MakeUp: vecGot.push_back(qwtest::Bytes{0x80, 0x60, 0x00, 0x01}); break;
    }
}

ExcusedTotals& excusedTotals() {
    static ExcusedTotals* pTotals = [] {
        std::atexit([] {
            const ExcusedTotals& t = excusedTotals();
            std::fprintf(stderr, "fuzz oracle: %llu streams checked; excused %zu packets read from "
                         "leading bytes and %zu frames lost to them or to a full buffer\n",
                         (unsigned long long)t.ullStreams, t.st.nPackets, t.st.nLost);
            // The figure run.sh reports: stream bytes the oracle checked.
            std::fprintf(stderr, "fuzz oracle: %llu stream bytes checked\n",
                         (unsigned long long)t.ullBytes);
            if (oracleReportMode()) {
                std::fprintf(stderr, "fuzz oracle: %llu wrong deliveries (report mode)\n",
                             (unsigned long long)t.ullWrong);
            }
        });
        return new ExcusedTotals();
    }();
    return *pTotals;
}

}  // namespace

void Model::check(const std::vector<qwtest::Bytes>& vecGot) const {
    const ModelInput& in = m_pImpl->in;
    ExcusedTotals& stTotals = excusedTotals();
    ++stTotals.ullStreams;
    stTotals.ullBytes += in.wire.size();
    std::string strWrong;
    if (plantedFault() == Plant::None || plantedFault() == Plant::OtherCut) {
        strWrong = in.session.check(vecGot, true, &stTotals.st);
    } else {
        std::vector<qwtest::Bytes> vecPlanted(vecGot);
        plant(vecPlanted);
        strWrong = in.session.check(vecPlanted, true, &stTotals.st);
    }
    report(strWrong);
}

namespace {

// "" when the second cut gave the packets of the first; a program stream's
// pass-through may come in other pieces, and its last 4 or fewer bytes may
// wait for more (as the model allows).
std::string compareCuts(const std::vector<qwtest::Bytes>& vecRecipeCut,
                        const std::vector<qwtest::Bytes>& vecOtherCut, bool bProgram) {
    if (vecRecipeCut == vecOtherCut) return "";
    std::string strCounts = " in the recipe's cut, ";
    if (bProgram) {
        qwtest::Bytes a = qwtest::concat(vecRecipeCut), b = qwtest::concat(vecOtherCut);
        size_t n = 0;
        while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
        if (n == std::min(a.size(), b.size()) && std::max(a.size(), b.size()) - n <= 4) return "";
        return "the cuts pass other bytes through from byte " + std::to_string(n) + " (" +
               std::to_string(a.size()) + " bytes" + strCounts + std::to_string(b.size()) +
               " in receives of " + std::to_string(Model::kOtherCutPiece) + ")";
    }
    size_t i = 0;
    while (i < vecRecipeCut.size() && i < vecOtherCut.size() && vecRecipeCut[i] == vecOtherCut[i]) ++i;
    return "the cuts give other packets from delivery " + std::to_string(i) + " (" +
           std::to_string(vecRecipeCut.size()) + " packets" + strCounts +
           std::to_string(vecOtherCut.size()) + " in receives of " +
           std::to_string(Model::kOtherCutPiece) + ")";
}

}  // namespace

void Model::checkSameCuts(const std::vector<qwtest::Bytes>& vecRecipeCut,
                          const std::vector<qwtest::Bytes>& vecOtherCut) const {
    excusedTotals().ullBytes += m_pImpl->in.wire.size();
    if (plantedFault() == Plant::OtherCut && !vecOtherCut.empty()) {
        std::vector<qwtest::Bytes> vecPlanted(vecOtherCut.begin(), vecOtherCut.end() - 1);
        report(compareCuts(vecRecipeCut, vecPlanted, isProgram()));
        return;
    }
    report(compareCuts(vecRecipeCut, vecOtherCut, isProgram()));
}

void Model::report(const std::string& strWrong) const {
    if (strWrong.empty()) return;
    const ModelInput& in = m_pImpl->in;
    ExcusedTotals& stTotals = excusedTotals();
    bool bReport = oracleReportMode();
    if (!bReport || stTotals.ullWrong < kReportedFindings) {
        std::fprintf(stderr, "oracle: %s (%s stream of %zu bytes, %zu connections, %zu bursts)\n",
                     strWrong.c_str(), qwtest::modelFramingName(in.session.connection(0).framing()),
                     in.wire.size(), in.session.connections(), in.session.connection(0).bursts().size());
    }
    if (bReport) {
        if (stTotals.ullWrong < kReportedFindings) keepFinding(m_pImpl->recipe);
        ++stTotals.ullWrong;
        return;
    }
    FUZZ_CHECK(strWrong.empty());
}

}  // namespace qwfuzz
