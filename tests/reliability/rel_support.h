// Helpers of the reliability suites: a source of the loaded plug-in driven
// as a host drives it, the peer end of its connection in either role, streams
// of verifiable RTP frames with the offset of every frame on the wire, and
// the figures (frames sent, delivered, lost) that each case adds to.
#ifndef QW_REL_SUPPORT_H
#define QW_REL_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "peer_end.h"
#include "plugin_source.h"
#include "read_loop.h"
#include "refusing_port.h"
#include "wait_until.h"

namespace qwrel {

using qwtest::Bytes;
using qwtest::Fd;
using qwtest::Listener;
using qwtest::LogCapture;
using qwtest::LogEntry;
using qwtest::natProbe;
using qwtest::unplaceable;
using qwtest::loopbackSettings;
using qwtest::withNatProbe;
using qwtest::withReconnect;
using qwtest::PeerEnd;
using qwtest::RefusingPort;
using qwtest::scaled;
using qwtest::waitUntil;
using std::chrono::milliseconds;

using qwtest::Role;
using qwtest::roleName;
enum class Framing { Dollar, Rfc4571 };

inline const char* framingName(Framing e) { return e == Framing::Dollar ? "Dollar" : "Rfc4571"; }

// ---------------------------------------------------------------------------
// Figures of the whole run, printed when the test program ends.
class Tally {
public:
    static Tally& get() {
        static Tally* p = new Tally();
        return *p;
    }
    // One case: intact frames sent, intact frames delivered, frames lost by
    // design (swallowed by a fake length, cut by a fault).
    void add(uint64_t ulSent, uint64_t ulDelivered, uint64_t ulLost) {
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_ulCases;
        m_ulSent += ulSent;
        m_ulDelivered += ulDelivered;
        m_ulLost += ulLost;
    }
    void print(const char* pszSuite) {
        std::lock_guard<std::mutex> g(m_mutex);
        std::printf("[reliability] %s: cases %llu, intact frames sent %llu, delivered %llu, lost %llu\n",
                    pszSuite, (unsigned long long)m_ulCases, (unsigned long long)m_ulSent,
                    (unsigned long long)m_ulDelivered, (unsigned long long)m_ulLost);
    }

private:
    std::mutex m_mutex;
    uint64_t m_ulCases = 0, m_ulSent = 0, m_ulDelivered = 0, m_ulLost = 0;
};

class TallyPrinter : public ::testing::Environment {
public:
    explicit TallyPrinter(const char* pszSuite) : m_pszSuite(pszSuite) {}
    void TearDown() override { Tally::get().print(m_pszSuite); }

private:
    const char* m_pszSuite;
};

// ---------------------------------------------------------------------------
// Verifiable streams.

// A byte that is neither '$' (0x24) nor 0x80: payloads made of these hold no
// '$' resynchronisation candidate and no RTP candidate, so after a framing
// error the next candidate is always a real frame start.
inline uint8_t cleanByte(std::mt19937& gen) {
    for (;;) {
        uint8_t c = (uint8_t)gen();
        if (c != 0x24 && c != 0x80) return c;
    }
}
inline bool cleanWord(uint32_t ulValue, int iBytes) {
    for (int i = 0; i < iBytes; ++i) {
        uint8_t c = (uint8_t)(ulValue >> (8 * i));
        if (c == 0x24 || c == 0x80) return false;
    }
    return true;
}

struct SentFrame {
    size_t nOffset;   // first byte of the frame header on the wire
    size_t nWireLen;  // header and payload
    Bytes payload;    // the RTP packet, as the host must receive it
};

// A stream of RTP frames of one SSRC, '$'-interleaved on channel 0 or
// RFC 4571 length-prefixed, with raw bytes wherever a case puts them. The
// header fields (sequence, timestamp, SSRC, lengths) and the payload bytes
// avoid 0x24 and 0x80, unless the case injects them.
class Stream {
public:
    Stream(Framing eFraming, uint32_t ulSsrc, uint32_t ulSeed)
        : m_eFraming(eFraming), m_ulSsrc(ulSsrc), m_gen(ulSeed) {
        if (!cleanWord(ulSsrc, 4)) throw std::runtime_error("SSRC holds 0x24 or 0x80");
    }

    // One frame carrying an RTP packet of about nRtpLen bytes (adjusted so
    // that no length byte is 0x24 or 0x80); the injected bytes are placed
    // right behind the 12-byte RTP header. Returns the frame's index.
    size_t frame(size_t nRtpLen, const Bytes& inject = Bytes()) {
        if (nRtpLen < 12 + inject.size()) nRtpLen = 12 + inject.size();
        while (!cleanWord((uint32_t)nRtpLen, 2)) ++nRtpLen;
        while (!cleanWord(m_usSeq, 2)) ++m_usSeq;
        uint32_t ulTs = 0x01010101u + (uint32_t)m_usSeq * 0x10u;
        while (!cleanWord(ulTs, 4)) ++ulTs;
        Bytes rtp(nRtpLen);
        rtp[0] = 0x80;
        rtp[1] = 0x60;
        rtp[2] = (uint8_t)(m_usSeq >> 8);
        rtp[3] = (uint8_t)m_usSeq;
        for (int i = 0; i < 4; ++i) rtp[4 + i] = (uint8_t)(ulTs >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) rtp[8 + i] = (uint8_t)(m_ulSsrc >> (24 - 8 * i));
        for (size_t i = 12; i < nRtpLen; ++i) rtp[i] = cleanByte(m_gen);
        std::copy(inject.begin(), inject.end(), rtp.begin() + 12);
        ++m_usSeq;
        Bytes wire = m_eFraming == Framing::Dollar ? qwtest::dollarFrame(rtp, 0) : qwtest::prefixedFrame(rtp);
        m_vecFrames.push_back(SentFrame{m_wire.size(), wire.size(), rtp});
        m_wire.insert(m_wire.end(), wire.begin(), wire.end());
        return m_vecFrames.size() - 1;
    }
    // n frames of random sizes between nMin and nMax bytes.
    void frames(size_t n, size_t nMin, size_t nMax) {
        for (size_t i = 0; i < n; ++i) frame(nMin + m_gen() % (nMax - nMin + 1));
    }
    void raw(const Bytes& b) { m_wire.insert(m_wire.end(), b.begin(), b.end()); }

    const Bytes& wire() const { return m_wire; }
    const std::vector<SentFrame>& sent() const { return m_vecFrames; }
    // Payloads of the frames [nFrom, nTo).
    std::vector<Bytes> payloads(size_t nFrom = 0, size_t nTo = SIZE_MAX) const {
        std::vector<Bytes> v;
        for (size_t i = nFrom; i < m_vecFrames.size() && i < nTo; ++i) v.push_back(m_vecFrames[i].payload);
        return v;
    }
    // Index of the first frame that starts at or after the wire offset.
    size_t firstFrameFrom(size_t nOffset) const {
        size_t i = 0;
        while (i < m_vecFrames.size() && m_vecFrames[i].nOffset < nOffset) ++i;
        return i;
    }
    std::mt19937& gen() { return m_gen; }
    Framing framing() const { return m_eFraming; }
    uint32_t ssrc() const { return m_ulSsrc; }

private:
    Framing m_eFraming;
    uint32_t m_ulSsrc;
    std::mt19937 m_gen;
    uint16_t m_usSeq = 1;
    Bytes m_wire;
    std::vector<SentFrame> m_vecFrames;
};

// Compares the packets delivered with the expected ones, in order; reports
// the first difference.
inline ::testing::AssertionResult sameSequence(const std::vector<Bytes>& got,
                                               const std::vector<Bytes>& expected) {
    size_t n = std::min(got.size(), expected.size());
    for (size_t i = 0; i < n; ++i) {
        if (got[i] != expected[i]) {
            return ::testing::AssertionFailure()
                   << "packet " << i << " differs: " << got[i].size() << " bytes delivered, "
                   << expected[i].size() << " expected";
        }
    }
    if (got.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << got.size() << " packets delivered, " << expected.size() << " expected";
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// A source of the loaded plug-in.

inline uint32_t nextPortId() {
    static std::atomic<uint32_t> s_ulNext{7000};
    return s_ulNext++;
}

class Source : public qwtest::PluginSource {
public:
    explicit Source(uint32_t ulPortID = nextPortId()) : PluginSource(ulPortID, "reliability") {}
};

// The host's read loop on one source: every result is counted, every packet
// kept (20 s deadline by default).
class Host : public qwtest::PacketReader {
public:
    explicit Host(Source& objSource, uint32_t ulCapacity = 65536)
        : PacketReader(objSource, ulCapacity, milliseconds(20000)) {}

    bool untilPackets(size_t n, milliseconds deadline = milliseconds(20000)) {
        return until([&] { return got().size() >= n; }, deadline);
    }
    // Exactly n reads.
    void steps(int n) {
        for (int i = 0; i < n; ++i) step();
    }
    // Results other than the ones listed.
    uint32_t countOther(std::initializer_list<uint32_t> allowed) const {
        uint32_t n = 0;
        for (const auto& kv : results()) {
            if (std::find(allowed.begin(), allowed.end(), kv.first) == allowed.end()) n += kv.second;
        }
        return n;
    }
    uint32_t last() const { return lastResult(); }
};

// Opens the source against a new peer end of the role, with the settings
// of PeerEnd::setup() as fnSet changes them; up to five times, since a free
// port may be taken by another process before the source binds it. The
// result of the last open.
inline uint32_t openWithPeer(Source& objSource, Role eRole, std::unique_ptr<PeerEnd>& pPeer,
                             const std::function<void(qwhost::SourceSettings&)>& fnSet) {
    uint32_t ulOpen = ERR_FAIL;
    for (int iTry = 0; iTry < 5 && ulOpen != ERR_OK; ++iTry) {
        pPeer.reset(new PeerEnd(eRole));
        qwhost::SourceSettings stSettings = pPeer->setup();
        fnSet(stSettings);
        ulOpen = objSource.open(stSettings);
    }
    return ulOpen;
}

// Reads the probe at the peer while the host keeps reading (in the server
// role the source sends it from the read that accepts).
inline Bytes readProbe(Host& objHost, int iPeer) {
    Bytes out;
    objHost.until([&] {
        if (qwtest::pollOne(iPeer, POLLIN, 0) <= 0) return false;
        uint8_t acBuf[28];
        long k = qwtest::recvSome(iPeer, acBuf, sizeof acBuf - out.size());
        if (k <= 0) return true;
        out.insert(out.end(), acBuf, acBuf + k);
        return out.size() >= 28;
    });
    return out;
}

// The plug-in's end of the peer's connection, and the bytes on it that the
// plug-in has not yet taken from the kernel (loopback.h).
inline int pluginEndOf(int iPeerFd) { return qwtest::otherEndOf(iPeerFd); }
using qwtest::unreadBytes;

// ---------------------------------------------------------------------------
// Logged records.

inline std::string connText(const Source& s, const char* pszMethod, const std::string& strText) {
    return std::string("[CTcpConnectObj::") + pszMethod + "] " + s.prefix() + " " + strText;
}
inline std::string sourceText(const Source& s, const char* pszMethod, const std::string& strText) {
    return std::string("[CTcpNetSource::") + pszMethod + "] " + s.prefix() + " " + strText;
}
// The four framing messages put the port prefix in a second pair of brackets.
inline std::string framingText(const Source& s, const std::string& strText) {
    return "[CTcpNetSource::parserStreamData] [" + s.prefix() + "] " + strText;
}

// Records whose text begins with the given one.
inline std::vector<LogEntry> startingWith(const LogCapture& objLog, const std::string& strText) {
    std::vector<LogEntry> v;
    for (const LogEntry& e : objLog.entries()) {
        if (e.text.compare(0, strText.size(), strText) == 0) v.push_back(e);
    }
    return v;
}

// At least iMin records begin with the text; each has the level, the code
// and the file given.
inline ::testing::AssertionResult logged(const LogCapture& objLog, const std::string& strText,
                                         int iLevel, unsigned long ulCode, size_t nMin = 1) {
    std::vector<LogEntry> v = startingWith(objLog, strText);
    if (v.size() < nMin) {
        return ::testing::AssertionFailure() << v.size() << " records of \"" << strText << "\", "
                                             << nMin << " or more expected";
    }
    const char* pszFile = strText.compare(0, 16, "[CTcpConnectObj:") == 0 ? "tcp_connect_obj"
                                                                          : "qw_tcp_source";
    for (const LogEntry& e : v) {
        if (e.level != iLevel || e.code != ulCode || e.file != pszFile ||
            e.module != QW_LOG_MODULE_TCP_SOURCE) {
            return ::testing::AssertionFailure()
                   << "\"" << e.text << "\": level " << e.level << ", code " << e.code << ", file "
                   << e.file << "; expected level " << iLevel << ", code " << ulCode;
        }
    }
    return ::testing::AssertionSuccess();
}


// ---------------------------------------------------------------------------
// Peers that send from their own thread while the host reads.

// Sends the bytes in pieces of nPiece bytes, nGapUs microseconds apart
// (0: no pause), then keeps the connection open until joined.
class Sender {
public:
    Sender(int iFd, Bytes bytes, size_t nPiece = 65536, unsigned nGapUs = 0)
        : m_thread([=] {
              int one = 1;
              qwtest::setIntOption(iFd, IPPROTO_TCP, TCP_NODELAY, one);
              size_t nAt = 0;
              while (nAt < bytes.size()) {
                  size_t n = std::min(nPiece, bytes.size() - nAt);
                  if (!qwtest::sendAll(iFd, bytes.data() + nAt, n)) break;
                  nAt += n;
                  if (nGapUs != 0) std::this_thread::sleep_for(std::chrono::microseconds(nGapUs));
              }
              m_nSent = nAt;
          }) {}
    ~Sender() { join(); }
    size_t join() {
        if (m_thread.joinable()) m_thread.join();
        return m_nSent;
    }

private:
    std::atomic<size_t> m_nSent{0};
    std::thread m_thread;
};

// True in a build with AddressSanitizer or ThreadSanitizer, where the load
// and cycle suites run shorter.
inline bool builtWithSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// An unsigned setting from the environment, or the default.
inline unsigned envSetting(const char* pszName, unsigned uDefault) {
    const char* psz = std::getenv(pszName);
    if (psz == nullptr || *psz == '\0') return uDefault;
    char* pEnd = nullptr;
    unsigned long ul = std::strtoul(psz, &pEnd, 10);
    return (pEnd != psz && *pEnd == '\0') ? (unsigned)ul : uDefault;
}

// Counts the library's log records by level, without keeping them (the
// long suites log too much to keep), and keeps the first few texts of the
// records that no case expects. Folding of repeats is off meanwhile, so that
// every record the plug-in hands over is counted.
class LogCounter {
public:
    explicit LogCounter(tagQwLogLevel eMinLevel, std::vector<std::string> vecExpected = {})
        : m_vecExpected(std::move(vecExpected)),
          m_objSink(&LogCounter::onRecord, this, eMinLevel, 0) {}
    LogCounter(const LogCounter&) = delete;
    LogCounter& operator=(const LogCounter&) = delete;

    uint64_t expected() const { return m_ulExpected.load(); }
    uint64_t unexpected() const { return m_ulUnexpected.load(); }
    std::vector<std::string> samples() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_vecSamples;
    }

private:
    static void onRecord(const QwLogRecord* pstRecord, void* pUser) {
        LogCounter* pSelf = static_cast<LogCounter*>(pUser);
        std::string strText = pstRecord->pszText;
        for (const std::string& strFragment : pSelf->m_vecExpected) {
            if (strText.find(strFragment) != std::string::npos) {
                ++pSelf->m_ulExpected;
                return;
            }
        }
        ++pSelf->m_ulUnexpected;
        std::lock_guard<std::mutex> g(pSelf->m_mutex);
        if (pSelf->m_vecSamples.size() < 10) pSelf->m_vecSamples.push_back(strText);
    }

    std::vector<std::string> m_vecExpected;
    std::atomic<uint64_t> m_ulExpected{0}, m_ulUnexpected{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_vecSamples;
    qwtest::ScopedLogSink m_objSink;  // last: installed once the members above exist
};

}  // namespace qwrel

#endif
