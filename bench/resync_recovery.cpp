// What resynchronisation recovers, and what it costs: streams as real senders
// produce them (the stream model's payloads, and x264/x265 and mpegpsmux
// output recorded through GStreamer) go through the framing parser of a
// source opened as a host opens it, in the receives the read path would make,
// and what the host gets is counted against what was sent. It prints tables
// of figures and asserts none: docs/reliability.md ("What resynchronisation
// recovers") keeps them as reference.
//
//   qw_resync_recovery [--seeds N]   (default 10 seeds per random case)
//
// Receives: "whole" takes as much as the buffer has room for, "1400" brings
// 1,400 bytes at a time, "random" 1-70,000 bytes drawn from the seed; each
// capped by the free room, and in a pass-through by the read length, as the
// read path caps them. A reconnect is a close and an open of the source,
// which end the connection's parse state as a reconnect does. The host's
// packet area holds 65,536 bytes, so no frame is refused for its size.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frames.h"
#include "media_payloads.h"
#include "qw_write_log.h"
#include "recorded_media.h"
#include "source_test_peer.h"
#include "stream_model.h"

using qwtest::Bytes;
using qwtest::ModelFraming;
using qwtest::ModelStart;
using qwtest::ModelStream;
using qwtest::PayloadKind;

namespace {

constexpr uint32_t kCapacity = 65536;
constexpr uint8_t kStrayByte = 0x7E;
constexpr uint32_t kSsrc = 0x5EED1234;

enum class Cut { Whole, Fixed1400, Random70000 };

const char* cutName(Cut e) { return e == Cut::Whole ? "whole" : e == Cut::Fixed1400 ? "1400" : "random"; }

// One source, opened in the server role with no peer: the parse buffer is
// filled directly where a receive would put the bytes.
class ParserRun {
public:
    ParserRun() : m_peer(m_src) { open(); }
    ~ParserRun() { m_src.closeDestSource(); }
    ParserRun(const ParserRun&) = delete;
    ParserRun& operator=(const ParserRun&) = delete;

    // Ends the connection's parse state as a reconnect does.
    void reconnect() {
        m_src.closeDestSource();
        open();
    }

    // Feeds the bytes as receives of the cut bring them. As the read path
    // does, the parser is asked first, and only when it has nothing is one
    // receive appended and the parser asked again. After the last byte the
    // parser is asked until its state stops changing.
    void feed(const Bytes& wire, Cut eCut, uint32_t ulSeed) {
        std::mt19937 gen(ulSeed);
        size_t nAt = 0;
        while (nAt < wire.size()) {
            if (parse()) continue;
            size_t n = eCut == Cut::Whole ? wire.size() : eCut == Cut::Fixed1400 ? 1400 : 1 + gen() % 70000;
            n = std::min({n, wire.size() - nAt, (size_t)m_peer.freeLen()});
            if (m_peer.psStream() == 1 && m_peer.streamType() == 3) n = std::min(n, (size_t)m_peer.readLen());
            if (n == 0) {
                ++m_nFullReads;  // a read that fails: the buffer is full
                if (m_nFullReads > 1000) return;
                continue;
            }
            m_peer.feed(wire.data() + nAt, (uint32_t)n);
            nAt += n;
            m_nReceived += n;
            parse();
        }
        for (int i = 0; i < 100000; ++i) {
            uint32_t aBefore[] = {m_peer.buffered(), m_peer.streamType(), m_peer.psStream(), m_peer.resyncMode(),
                                  m_peer.lockedSsrc()};
            if (parse()) continue;
            uint32_t aAfter[] = {m_peer.buffered(), m_peer.streamType(), m_peer.psStream(), m_peer.resyncMode(),
                                 m_peer.lockedSsrc()};
            if (std::memcmp(aBefore, aAfter, sizeof aBefore) == 0) return;
        }
    }

    const std::vector<Bytes>& packets() const { return m_vecPackets; }
    // Bytes received in all when the first packet was handed over (0: none).
    size_t firstDeliveryAt() const { return m_nFirstAt; }
    // Reads that found the buffer full.
    size_t fullReads() const { return m_nFullReads; }

private:
    void open() {
        m_src.initSource(PROTOCOL_TCP_SERVER);
        m_src.setLocalAddr("127.0.0.1", 0);
        m_src.setRemoteAddr("", 0);
        if (m_src.openDestSource() != ERR_OK) {
            std::fprintf(stderr, "cannot open a source\n");
            std::exit(1);
        }
    }

    bool parse() {
        uint32_t ulLen = kCapacity;
        if (m_peer.parse(m_vecDst.data(), &ulLen) != ERR_OK) return false;
        if (m_nFirstAt == 0) m_nFirstAt = m_nReceived;
        m_vecPackets.emplace_back(m_vecDst.begin(), m_vecDst.begin() + ulLen);
        return true;
    }

    CTcpNetSource m_src{7, "resync-recovery"};
    CTcpNetSourceTestPeer m_peer;
    Bytes m_vecDst = Bytes(kCapacity);
    std::vector<Bytes> m_vecPackets;
    size_t m_nReceived = 0;
    size_t m_nFirstAt = 0;
    size_t m_nFullReads = 0;
};

// What the host got of the frames sent: each packet matched to the next
// sent frame it equals, in order; a packet that equals none is made up.
struct Tally {
    std::vector<bool> vecGot;
    size_t nDelivered = 0;
    size_t nMadeUp = 0;

    Tally(const std::vector<Bytes>& vecSent, const std::vector<Bytes>& vecPackets) : vecGot(vecSent.size()) {
        size_t j = 0;
        for (const Bytes& p : vecPackets) {
            size_t k = j;
            while (k < vecSent.size() && vecSent[k] != p) ++k;
            if (k == vecSent.size()) {
                ++nMadeUp;
                continue;
            }
            vecGot[k] = true;
            ++nDelivered;
            j = k + 1;
        }
    }
    size_t lost() const { return vecGot.size() - nDelivered; }
    size_t lostBytes(const std::vector<Bytes>& vecSent) const {
        size_t n = 0;
        for (size_t k = 0; k < vecSent.size(); ++k) {
            if (!vecGot[k]) n += vecSent[k].size();
        }
        return n;
    }
};

// The packets a connection gets from the wire, one run.
std::vector<Bytes> run(const Bytes& wire, Cut eCut, uint32_t ulSeed) {
    ParserRun objRun;
    objRun.feed(wire, eCut, ulSeed);
    return objRun.packets();
}

// Median and maximum of counts.
struct Spread {
    std::vector<size_t> vec;
    void add(size_t n) { vec.push_back(n); }
    size_t median() {
        if (vec.empty()) return 0;
        std::sort(vec.begin(), vec.end());
        return vec[vec.size() / 2];
    }
    size_t max() const { return vec.empty() ? 0 : *std::max_element(vec.begin(), vec.end()); }
    std::string str() { return std::to_string(median()) + " / " + std::to_string(max()); }
};

// A table printed with its columns aligned.
class Table {
public:
    Table(const char* pszTitle, std::vector<std::string> vecHead) : m_strTitle(pszTitle) {
        m_vecRows.push_back(std::move(vecHead));
    }
    void row(std::vector<std::string> vecCells) { m_vecRows.push_back(std::move(vecCells)); }
    void print() const {
        std::vector<size_t> vecWidth;
        for (const auto& r : m_vecRows) {
            if (vecWidth.size() < r.size()) vecWidth.resize(r.size());
            for (size_t i = 0; i < r.size(); ++i) vecWidth[i] = std::max(vecWidth[i], r[i].size());
        }
        std::printf("\n== %s ==\n", m_strTitle.c_str());
        for (size_t k = 0; k < m_vecRows.size(); ++k) {
            std::string strLine;
            for (size_t i = 0; i < m_vecRows[k].size(); ++i) {
                std::string strCell = m_vecRows[k][i];
                strLine += "| " + strCell + std::string(vecWidth[i] - strCell.size() + 1, ' ');
            }
            std::printf("%s|\n", strLine.c_str());
            if (k == 0) {
                std::string strRule;
                for (size_t w : vecWidth) strRule += "|" + std::string(w + 2, '-');
                std::printf("%s|\n", strRule.c_str());
            }
        }
        std::fflush(stdout);
    }

private:
    std::string m_strTitle;
    std::vector<std::vector<std::string>> m_vecRows;
};

std::string num(size_t n) {
    std::string s = std::to_string(n);
    for (int i = (int)s.size() - 3; i > 0; i -= 3) s.insert((size_t)i, ",");
    return s;
}

std::string ofSent(const Tally& t) {
    std::string s = std::to_string(t.nDelivered) + " of " + std::to_string(t.vecGot.size());
    if (t.nMadeUp != 0) s += ", " + std::to_string(t.nMadeUp) + " made up";
    return s;
}

Bytes framed(ModelFraming e, const Bytes& packet, uint8_t ucChannel = 0) {
    return e == ModelFraming::Dollar ? qwtest::dollarFrame(packet, ucChannel) : qwtest::prefixedFrame(packet);
}

Bytes wireOf(ModelFraming e, const std::vector<Bytes>& vecPackets, uint8_t ucChannel = 0) {
    Bytes wire;
    for (const Bytes& p : vecPackets) {
        Bytes f = framed(e, p, ucChannel);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    return wire;
}

// nCount RTP packets of nLen bytes carrying H.264 NAL units.
std::vector<Bytes> h264Packets(size_t nCount, size_t nLen, uint32_t ulSeed) {
    qwtest::MediaBytes objMedia(ulSeed);
    std::vector<Bytes> vec;
    for (size_t k = 0; k < nCount; ++k) {
        Bytes p = qwtest::rtpPacket((uint16_t)(k + 1), (uint32_t)(k * 3600), kSsrc, 12);
        Bytes vecPayload = objMedia.make(PayloadKind::H264, nLen - 12);
        p.insert(p.end(), vecPayload.begin(), vecPayload.end());
        vec.push_back(std::move(p));
    }
    return vec;
}

const char* framingName(ModelFraming e) { return e == ModelFraming::Dollar ? "'$'" : "RFC 4571"; }

const Cut kCuts[] = {Cut::Whole, Cut::Fixed1400, Cut::Random70000};
const ModelFraming kFramed[] = {ModelFraming::Dollar, ModelFraming::Prefixed};

// 40 frames of one length behind one stray byte: how many arrive.
void longFramesBehindOneStrayByte() {
    Table t("Long frames behind one stray byte: frames delivered of 40",
            {"framing", "frame length", "whole", "1400", "random"});
    const size_t aLengths[] = {16000, 20000, 22000, 24000, 28000, 32000, 32700,
                               33000, 36000, 40000, 48000, 56000, 65000};
    for (ModelFraming e : kFramed) {
        for (size_t nLen : aLengths) {
            Bytes wire = qwtest::concat({Bytes{kStrayByte}, wireOf(e, h264Packets(40, nLen, (uint32_t)nLen))});
            std::vector<std::string> vecRow{framingName(e), num(nLen)};
            for (Cut c : kCuts)
                vecRow.push_back(ofSent(Tally(h264Packets(40, nLen, (uint32_t)nLen), run(wire, c, 1))));
            t.row(vecRow);
        }
    }
    t.print();

    // Where it begins to fail: lengths 16,000-65,000 in steps of 250, then
    // the edge to the byte. A length whose low byte is 80 gives, behind the
    // stray byte 7E, the bytes 7E xx 80: a plausible RFC 4571 start in the
    // stray byte, whose frame (excused as garbage read as a frame) swallows
    // the first frames; such lengths are counted apart.
    Table tEdge("Long frames behind one stray byte: where recovery ends (every 250 bytes, then to the byte)",
                {"framing", "receives", "40 of 40 up to", "fewer from", "all fewer from", "fewer below that"});
    for (ModelFraming e : kFramed) {
        for (Cut c : {Cut::Whole, Cut::Fixed1400}) {
            auto tally = [&](size_t nLen) {
                std::vector<Bytes> vecSent = h264Packets(40, nLen, (uint32_t)nLen);
                return Tally(vecSent, run(qwtest::concat({Bytes{kStrayByte}, wireOf(e, vecSent)}), c, 1));
            };
            auto recovered = [&](size_t nLen) {
                Tally r = tally(nLen);
                return r.nDelivered == 40 && r.nMadeUp == 0;
            };
            std::vector<size_t> vecBad;
            size_t nAllBadFrom = 0;
            for (size_t nLen = 16000; nLen <= 65000; nLen += 250) {
                if (recovered(nLen)) {
                    nAllBadFrom = 0;
                } else {
                    vecBad.push_back(nLen);
                    if (nAllBadFrom == 0) nAllBadFrom = nLen;
                }
            }
            std::string strBelow;
            for (size_t n : vecBad) {
                if (n >= nAllBadFrom) continue;
                strBelow += (strBelow.empty() ? "" : ", ") + num(n) + ((n & 0xFF) == 0x80 ? " (low byte 80)" : "");
            }
            // The edge to the byte, taking the lengths below it as recovered.
            size_t nGood = nAllBadFrom - 250, nBad = nAllBadFrom;
            while (nBad - nGood > 1) {
                size_t nMid = (nGood + nBad) / 2;
                ((nMid & 0xFF) != 0x80 && recovered(nMid) ? nGood : nBad) = nMid;
            }
            tEdge.row({framingName(e), cutName(c), num(nGood), num(nBad) + " (" + ofSent(tally(nBad)) + ")",
                       num(nAllBadFrom), strBelow.empty() ? "none" : strBelow});
        }
    }
    tEdge.print();
}

// One garbage byte between two packets of a recognised stream of recorded
// encoder output, at 40 places: packets and bytes lost.
void garbageByteAfterRecognition(int iSeeds) {
    Table t("One garbage byte (7E) after recognition: lost per byte (median / max of 40 places)",
            {"stream", "framing", "receives", "packets sent", "packets lost", "bytes lost", "made up"});
    struct Source {
        const char* pszName;
        bool bH265;
        uint32_t ulMtu;  // 0: ulLen-byte packets of the model's H.264 payloads
        size_t nLen;
    };
    const Source aSources[] = {{"x264 mtu 1,400", false, 1400, 0},
                               {"x264 mtu 33,000", false, 33000, 0},
                               {"x264 mtu 64,000", false, 64000, 0},
                               {"x265 mtu 33,000", true, 33000, 0},
                               {"all packets 20,000 (model)", false, 0, 20000},
                               {"all packets 32,000 (model)", false, 0, 32000},
                               {"all packets 33,000 (model)", false, 0, 33000},
                               {"all packets 64,000 (model)", false, 0, 64000}};
    for (const Source& s : aSources) {
        std::vector<Bytes> vecSent = s.ulMtu != 0 ? qwbench::recordedRtpPackets(s.bH265, s.ulMtu, 100)
                                                  : h264Packets(100, s.nLen, (uint32_t)s.nLen);
        if (vecSent.size() < 100) {
            t.row({s.pszName, "-", "-", "no recording (GStreamer missing?)"});
            continue;
        }
        for (ModelFraming e : kFramed) {
            for (Cut c : {Cut::Fixed1400, Cut::Random70000}) {
                Spread stLost, stBytes;
                size_t nMadeUp = 0;
                for (int k = 0; k < 40; ++k) {
                    size_t nAfter = 10 + (size_t)k * (vecSent.size() - 20) / 40;
                    Bytes wire = wireOf(e, std::vector<Bytes>(vecSent.begin(), vecSent.begin() + (long)nAfter));
                    wire.push_back(kStrayByte);
                    wire = qwtest::concat(
                        {wire, wireOf(e, std::vector<Bytes>(vecSent.begin() + (long)nAfter, vecSent.end()))});
                    Tally r(vecSent, run(wire, c, (uint32_t)(k % iSeeds + 1)));
                    stLost.add(r.lost());
                    stBytes.add(r.lostBytes(vecSent));
                    nMadeUp += r.nMadeUp;
                }
                t.row({s.pszName, framingName(e), cutName(c), num(vecSent.size()), stLost.str(),
                       num(stBytes.median()) + " / " + num(stBytes.max()), num(nMadeUp)});
            }
        }
    }
    t.print();
}

// A recorded program stream cut into RTP packets of nLen bytes (PT 96, one
// SSRC), as cameras carry it.
std::vector<Bytes> programStreamInRtp(const Bytes& vecPs, size_t nLen) {
    std::vector<Bytes> vec;
    for (size_t nAt = 0, k = 0; nAt < vecPs.size(); nAt += nLen - 12, ++k) {
        Bytes p = qwtest::rtpPacket((uint16_t)(k + 1), (uint32_t)(k * 3600), kSsrc, 12);
        p.insert(p.end(), vecPs.begin() + (long)nAt, vecPs.begin() + (long)std::min(vecPs.size(), nAt + nLen - 12));
        vec.push_back(std::move(p));
    }
    return vec;
}

// Recorded encoder output, and a recorded program stream in RTP, behind one
// stray byte and behind stray bytes that hold a pack header: packets
// delivered of those sent.
void recordedStreamsBehindStrayBytes() {
    Table t("Recorded streams behind stray bytes: packets delivered",
            {"stream", "framing", "stray bytes", "whole", "1400", "random"});
    struct Source {
        std::string strName;
        std::vector<Bytes> vecPackets;
    };
    std::vector<Source> vecSources;
    for (uint32_t ulMtu : {1400u, 33000u, 64000u}) {
        vecSources.push_back({"x264 mtu " + num(ulMtu), qwbench::recordedRtpPackets(false, ulMtu, 100)});
    }
    vecSources.push_back({"x265 mtu 33,000", qwbench::recordedRtpPackets(true, 33000, 100)});
    Bytes vecPs = qwbench::recordedProgramStream(100);
    for (size_t nLen : {1412, 20012, 33012, 65000}) {
        vecSources.push_back({"mpegpsmux in RTP of " + num(nLen), programStreamInRtp(vecPs, nLen)});
    }
    const Bytes aStrays[] = {{kStrayByte}, {0x41, 0x42, 0x43, 0x00, 0x00, 0x01, 0xBA, 0x44, 0x00}};
    for (const Source& src : vecSources) {
        if (src.vecPackets.size() < 20) {
            t.row({src.strName, "-", "-", "no recording (GStreamer missing?)"});
            continue;
        }
        for (ModelFraming e : kFramed) {
            for (const Bytes& vecStray : aStrays) {
                Bytes wire = qwtest::concat({vecStray, wireOf(e, src.vecPackets)});
                std::vector<std::string> vecRow{src.strName, framingName(e),
                                                vecStray.size() == 1 ? "7E" : "41 42 43 00 00 01 BA 44 00"};
                for (Cut c : kCuts) vecRow.push_back(ofSent(Tally(src.vecPackets, run(wire, c, 1))));
                t.row(vecRow);
            }
        }
    }
    t.print();
}

// '$' media on one even channel, joined 700 bytes into a frame (or at a
// frame): how many of the 300 whole frames behind arrive.
void dollarOnOtherChannels() {
    Table t("'$' media on one channel, 300 frames of recorded x264 mtu 1,400: frames delivered of 300",
            {"channel", "start", "whole", "1400", "random"});
    std::vector<Bytes> vecAll = qwbench::recordedRtpPackets(false, 1400, 100);
    if (vecAll.size() < 1000) {
        t.row({"-", "no recording (GStreamer missing?)"});
        t.print();
        return;
    }
    // The stream is joined inside its first packet of full size.
    size_t nFirst = 0;
    while (nFirst + 301 < vecAll.size() && vecAll[nFirst].size() < 1000) ++nFirst;
    std::vector<Bytes> vecSent(vecAll.begin() + (long)nFirst + 1, vecAll.begin() + (long)nFirst + 301);
    for (uint8_t ucChannel : {0, 2, 4}) {
        for (bool bJoined : {false, true}) {
            Bytes vecFirst = framed(ModelFraming::Dollar, vecAll[nFirst], ucChannel);
            Bytes wire = bJoined ? Bytes(vecFirst.begin() + 700, vecFirst.end()) : vecFirst;
            wire = qwtest::concat({wire, wireOf(ModelFraming::Dollar, vecSent, ucChannel)});
            std::vector<std::string> vecRow{std::to_string(ucChannel),
                                            bJoined ? "700 bytes into a frame" : "at a frame"};
            for (Cut c : kCuts) {
                std::vector<Bytes> vecGot = run(wire, c, 1);
                if (!bJoined && !vecGot.empty() && vecGot.front() == vecAll[nFirst]) vecGot.erase(vecGot.begin());
                vecRow.push_back(ofSent(Tally(vecSent, vecGot)));
            }
            t.row(vecRow);
        }
    }
    t.print();
}

// How a pass-through went: where the bytes handed over lie in the wire.
struct PassThrough {
    size_t nFirstAt = 0;      // bytes received when the first packet came
    long lHeadLost = 0;       // stream bytes before the first handed over (negative: leading bytes handed over)
    size_t nTail = 0;         // stream bytes at the end never handed over
    bool bContiguous = true;  // the packets are one run of the wire's bytes
};

PassThrough passThrough(const Bytes& wire, size_t nStreamStart, Cut eCut, uint32_t ulSeed) {
    ParserRun objRun;
    objRun.feed(wire, eCut, ulSeed);
    PassThrough r;
    r.nFirstAt = objRun.firstDeliveryAt();
    Bytes vecGot;
    for (const Bytes& p : objRun.packets()) vecGot.insert(vecGot.end(), p.begin(), p.end());
    if (vecGot.empty()) {
        r.lHeadLost = (long)(wire.size() - nStreamStart);
        return r;
    }
    // The first 64 bytes handed over, looked for in the wire.
    size_t nProbe = std::min(vecGot.size(), (size_t)64);
    auto it = std::search(wire.begin(), wire.end(), vecGot.begin(), vecGot.begin() + (long)nProbe);
    size_t nAt = (size_t)(it - wire.begin());
    r.bContiguous =
        it != wire.end() && nAt + vecGot.size() <= wire.size() && std::equal(vecGot.begin(), vecGot.end(), it);
    r.lHeadLost = (long)nAt - (long)nStreamStart;
    r.nTail = r.bContiguous ? wire.size() - nAt - vecGot.size() : 0;
    return r;
}

void passRow(std::vector<PassThrough>& vec, std::vector<std::string>& vecRow) {
    Spread stFirst, stTail;
    long lHeadMin = 0, lHeadMax = 0;
    bool bAll = true, bFirst = true;
    for (const PassThrough& r : vec) {
        stFirst.add(r.nFirstAt);
        stTail.add(r.nTail);
        lHeadMin = bFirst ? r.lHeadLost : std::min(lHeadMin, r.lHeadLost);
        lHeadMax = bFirst ? r.lHeadLost : std::max(lHeadMax, r.lHeadLost);
        bFirst = false;
        bAll = bAll && r.bContiguous;
    }
    vecRow.push_back(num(stFirst.median()) + " / " + num(stFirst.max()));
    vecRow.push_back(lHeadMin == lHeadMax ? std::to_string(lHeadMin)
                                          : std::to_string(lHeadMin) + " .. " + std::to_string(lHeadMax));
    vecRow.push_back(num(stTail.median()) + " / " + num(stTail.max()));
    vecRow.push_back(bAll ? "yes" : "NO");
}

// A recorded program stream behind stray bytes, and joined inside a PES
// packet at a distance from its next pack.
void recordedProgramStreams(Table& t, int iSeeds) {
    Bytes vecPs = qwbench::recordedProgramStream(100);
    std::vector<size_t> vecPacks;
    for (size_t i = 0; i + 4 <= vecPs.size(); ++i) {
        if (vecPs[i] == 0 && vecPs[i + 1] == 0 && vecPs[i + 2] == 1 && vecPs[i + 3] == 0xBA) vecPacks.push_back(i);
    }
    if (vecPacks.size() < 2 || vecPacks[0] != 0) {
        t.row({"no recording (GStreamer missing?)"});
        return;
    }
    for (size_t nStray : {1, 100, 1000, 4000}) {
        for (Cut c : {Cut::Fixed1400, Cut::Random70000}) {
            std::vector<PassThrough> vec;
            for (int s = 0; s < iSeeds; ++s) {
                std::mt19937 gen((uint32_t)(s * 7919 + nStray));
                Bytes wire(nStray);
                for (uint8_t& b : wire) b = (uint8_t)gen();
                vec.push_back(passThrough(qwtest::concat({wire, vecPs}), nStray, c, (uint32_t)s + 1));
            }
            std::vector<std::string> vecRow{num(nStray) + (nStray == 1 ? " stray byte" : " stray bytes"),
                                            cutName(c)};
            passRow(vec, vecRow);
            t.row(vecRow);
        }
    }
    // Joined inside the PES packets before the second pack.
    size_t nPack = vecPacks[1];
    for (size_t nBefore : {1000, 4000, 8193, 16000, 32000, 60000, 64000, 70000}) {
        Bytes wire(vecPs.begin() + (long)(nPack - nBefore), vecPs.end());
        for (Cut c : {Cut::Fixed1400, Cut::Random70000}) {
            std::vector<PassThrough> vec;
            for (int s = 0; s < (c == Cut::Fixed1400 ? 1 : iSeeds); ++s) {
                vec.push_back(passThrough(wire, nBefore, c, (uint32_t)s + 1));
            }
            std::vector<std::string> vecRow{"mid-PES, first pack at " + num(nBefore), cutName(c)};
            passRow(vec, vecRow);
            t.row(vecRow);
        }
    }
}

// The model's program stream joined inside its PES packets: nBefore bytes of
// PES packets, then packs from a pack header on.
void modelProgramStreams(Table& t, int iSeeds) {
    for (size_t nBefore : {4000, 8193, 16000, 60000}) {
        for (Cut c : {Cut::Fixed1400, Cut::Random70000}) {
            std::vector<PassThrough> vec;
            for (int s = 0; s < iSeeds; ++s) {
                qwtest::MediaBytes objMedia((uint32_t)s + 77);
                Bytes wire(nBefore + 1000000);
                objMedia.pesStream(wire.data(), nBefore);
                objMedia.startPack();
                objMedia.programStream(wire.data() + nBefore, wire.size() - nBefore);
                vec.push_back(passThrough(wire, nBefore, c, (uint32_t)s + 1));
            }
            std::vector<std::string> vecRow{"model, mid-PES, first pack at " + num(nBefore), cutName(c)};
            passRow(vec, vecRow);
            t.row(vecRow);
        }
    }
}

void programStreams(int iSeeds) {
    Table t("Program streams (recorded mpegpsmux output, the model's): bytes received before the first delivery",
            {"start", "receives", "received before first delivery (median / max)", "stream bytes lost at the head",
             "tail never delivered (median / max)", "in order, unchanged"});
    recordedProgramStreams(t, iSeeds);
    modelProgramStreams(t, iSeeds);
    t.print();
}

// Frames of 200 to nMaxFrame bytes of the model's payloads, with 30 bursts
// mid-stream.
ModelStream burstStream(ModelFraming e, uint32_t ulSeed, bool bAnyByte, size_t nMaxFrame) {
    ModelStream s(e, ulSeed, PayloadKind::Mixed);
    std::mt19937 gen(ulSeed * 2654435761u);
    for (int i = 0; i < 20; ++i) s.frame(200 + gen() % (nMaxFrame - 199));
    for (int b = 0; b < 30; ++b) {
        size_t nLen = 1 + gen() % 4000;
        if (bAnyByte) {
            Bytes vecGarbage(nLen);
            for (uint8_t& c : vecGarbage) c = (uint8_t)gen();
            s.raw(vecGarbage);
        } else {
            s.burst(nLen);
        }
        for (int i = 0; i < 20; ++i) s.frame(200 + gen() % (nMaxFrame - 199));
    }
    s.finish();
    return s;
}

// Frames lost behind each burst of garbage mid-stream.
void burstsMidStream(int iSeeds) {
    Table t("Bursts of 1-4,000 garbage bytes mid-stream, 20 frames between: frames lost per burst",
            {"framing", "frames", "garbage", "receives", "bursts", "lost per burst (median / max)", "lost in all",
             "lost beyond the bound", "farthest lost", "made up"});
    // The bound: a header read in the garbage announces at most 65,523 bytes
    // of payload, and a frame that begins behind that and its header is
    // never lost.
    constexpr size_t kBound = 65523 + 12;
    struct Kind {
        size_t nMaxFrame;
        bool bAnyByte;
    };
    const Kind aKinds[] = {{1400, false}, {1400, true}, {20000, false}, {20000, true}};
    for (ModelFraming e : kFramed) {
        for (const Kind& k : aKinds) {
            for (Cut c : {Cut::Fixed1400, Cut::Random70000}) {
                Spread stLost;
                size_t nLost = 0, nMadeUp = 0, nBeyond = 0, nFarthest = 0;
                for (int iSeed = 1; iSeed <= iSeeds; ++iSeed) {
                    ModelStream s = burstStream(e, (uint32_t)iSeed, k.bAnyByte, k.nMaxFrame);
                    Tally r(s.frames(), run(s.wire(), c, (uint32_t)iSeed));
                    nLost += r.lost();
                    nMadeUp += r.nMadeUp;
                    // Each lost frame counts against the last burst before it.
                    const auto& vecBursts = s.bursts();
                    const auto& vecStarts = s.frameStarts();
                    for (size_t b = 0; b < vecBursts.size(); ++b) {
                        size_t nFrom = vecBursts[b].second;
                        size_t nTo = b + 1 < vecBursts.size() ? vecBursts[b + 1].first : s.size();
                        size_t n = 0;
                        for (size_t i = 0; i < vecStarts.size(); ++i) {
                            if (vecStarts[i] >= nFrom && vecStarts[i] < nTo && !r.vecGot[i]) {
                                ++n;
                                if (vecStarts[i] > nFrom + kBound) ++nBeyond;
                                nFarthest = std::max(nFarthest, vecStarts[i] - nFrom);
                            }
                        }
                        stLost.add(n);
                    }
                }
                t.row({framingName(e), "200-" + num(k.nMaxFrame), k.bAnyByte ? "any byte" : "no 00/24/80",
                       cutName(c), num(stLost.vec.size()), stLost.str(), num(nLost), num(nBeyond), num(nFarthest),
                       num(nMadeUp)});
            }
        }
    }
    t.print();
}

// A sender behind one stray byte, then a reconnect to another sender (new
// SSRC and sequence, perhaps the other framing) joined inside a frame: what
// the second sender loses.
void reconnectToAnotherSender(int iSeeds) {
    Table t(
        "Reconnect to another sender joined 1-2,000 bytes into a frame (new SSRC and sequence): its frames lost",
        {"first", "next", "receives", "runs", "lost (median / max)", "runs losing any", "made up"});
    for (ModelFraming eFirst : kFramed) {
        for (ModelFraming eNext : kFramed) {
            for (Cut c : {Cut::Fixed1400, Cut::Random70000}) {
                Spread stLost;
                size_t nLosing = 0, nMadeUp = 0;
                for (int iSeed = 1; iSeed <= 2 * iSeeds; ++iSeed) {
                    std::mt19937 gen((uint32_t)iSeed * 40503u);
                    ModelStream a(eFirst, (uint32_t)iSeed, PayloadKind::Mixed, ModelStart{ModelStart::Strays, 1});
                    for (int i = 0; i < 40; ++i) a.frame(200 + gen() % 1201);
                    a.finish();
                    ModelStream b(eNext, (uint32_t)iSeed + 1000, PayloadKind::Mixed,
                                  ModelStart{ModelStart::InsideFrame, 1 + gen() % 2000}, kSsrc ^ 0xFFFFu,
                                  (uint16_t)gen());
                    b.followsReconnect();
                    for (int i = 0; i < 200; ++i) b.frame(200 + gen() % 1201);
                    b.finish();
                    ParserRun objRun;
                    objRun.feed(a.wire(), c, (uint32_t)iSeed);
                    size_t nBefore = objRun.packets().size();
                    objRun.reconnect();
                    objRun.feed(b.wire(), c, (uint32_t)iSeed + 1);
                    std::vector<Bytes> vecSecond(objRun.packets().begin() + (long)nBefore, objRun.packets().end());
                    Tally r(b.frames(), vecSecond);
                    stLost.add(r.lost());
                    nLosing += r.lost() != 0 ? 1 : 0;
                    nMadeUp += r.nMadeUp;
                }
                t.row({framingName(eFirst), framingName(eNext), cutName(c), num(stLost.vec.size()), stLost.str(),
                       num(nLosing), num(nMadeUp)});
            }
        }
    }
    t.print();
}

// A buffer's worth and more of bytes no framing can place, then frames:
// what is lost behind them.
void fullBufferOfGarbage(int iSeeds) {
    Table t(
        "A full buffer of garbage (65,528-69,527 bytes), then 100 frames of 200-1,400 bytes: frames lost behind "
        "it",
        {"framing", "receives", "runs", "lost (median / max)", "full reads (max)", "made up"});
    for (ModelFraming e : kFramed) {
        for (Cut c : {Cut::Fixed1400, Cut::Random70000}) {
            Spread stLost;
            size_t nMadeUp = 0, nFullReads = 0;
            for (int iSeed = 1; iSeed <= iSeeds; ++iSeed) {
                std::mt19937 gen((uint32_t)iSeed * 69069u);
                ModelStream s(e, (uint32_t)iSeed, PayloadKind::Mixed,
                              ModelStart{ModelStart::FullBuffer, ModelStream::kParseBuffer + gen() % 4000});
                for (int i = 0; i < 100; ++i) s.frame(200 + gen() % 1201);
                s.finish();
                ParserRun objRun;
                objRun.feed(s.wire(), c, (uint32_t)iSeed);
                Tally r(s.frames(), objRun.packets());
                stLost.add(r.lost());
                nMadeUp += r.nMadeUp;
                nFullReads = std::max(nFullReads, objRun.fullReads());
            }
            t.row(
                {framingName(e), cutName(c), num(stLost.vec.size()), stLost.str(), num(nFullReads), num(nMadeUp)});
        }
    }
    t.print();
}

}  // namespace

int main(int argc, char** argv) {
    int iSeeds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc) {
            iSeeds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: qw_resync_recovery [--seeds N]\n");
            return 2;
        }
    }
    CQWWriteLog::setMinLevel(QW_LOG_ERROR);
    CQWWriteLog::setStderr(false);
    std::printf("What resynchronisation recovers: %d seeds per random case; packet area %u bytes\n", iSeeds,
                kCapacity);
    longFramesBehindOneStrayByte();
    recordedStreamsBehindStrayBytes();
    garbageByteAfterRecognition(iSeeds);
    dollarOnOtherChannels();
    programStreams(iSeeds);
    burstsMidStream(iSeeds);
    reconnectToAnotherSender(iSeeds);
    fullBufferOfGarbage(iSeeds);
    return 0;
}
