// The receivers compared in the throughput suite, each driven one call at a
// time by the same measuring loop on its own thread:
//   - the plug-in, loaded with dlopen and read through readDataPacket as a
//     host does (client role);
//   - a baseline with the design's system-call pattern: frames already
//     buffered go out first; otherwise a 15 ms poll, then one receive of at
//     most the read length into the end of a 65528-byte buffer, then the
//     copy out and the move to the front (the read length grows to the
//     largest frame, as the product's does);
//   - the same baseline calling recv directly and polling only when the
//     receive would block;
//   - raw loopback: blocking 64 KiB receives, no parsing.
#ifndef QW_BENCH_RECEIVERS_H
#define QW_BENCH_RECEIVERS_H

#include <cstring>
#include <functional>

#include "bench_util.h"
#include "qw_tcp_source/plugin_host.h"
#include "qelm_fault.h"
#include "streams.h"

namespace qwbench {

// What one measured window saw.
struct Measured {
    bool bOk = false;
    std::string strError;
    double dSeconds = 0;
    double dCpu = 0;          // CPU time of the receiving thread in the window
    uint64_t ullFrames = 0;   // packets delivered in the window
    uint64_t ullBytes = 0;    // bytes delivered in the window
    uint64_t ullGaps = 0;     // sequence errors over the whole run
    uint64_t ullBadLen = 0;   // packets of an unexpected length
    uint64_t ullSysCalls = 0; // plug-in only: receives and polls in the window
    uint64_t ullAllPackets = 0;  // packets delivered over the whole run
    uint64_t ullAllBytes = 0;    // bytes delivered over the whole run

    double framesPerSecond() const { return dSeconds > 0 ? (double)ullFrames / dSeconds : 0; }
    double bytesPerSecond() const { return dSeconds > 0 ? (double)ullBytes / dSeconds : 0; }
    double cpuPerFrame() const { return ullFrames > 0 ? dCpu / (double)ullFrames : 0; }
};

// One host call: the length of the packet delivered, or -1 for none.
using CallFn = std::function<int64_t(uint8_t* pcDst, uint32_t ulCap)>;

// What a measuring loop does with each packet: the check (SeqCheck,
// DeliveryCheck, or nothing) and the run's totals.
template <typename Check>
struct PacketSink {
    Check* pCheck;
    Measured& m;
    void see(const uint8_t* p, int64_t n) {
        if (pCheck != nullptr) pCheck->see(p, (uint32_t)n);
        ++m.ullAllPackets;
        m.ullAllBytes += (uint64_t)n;
    }
};

// Calls until a first packet arrives, then for dWarm seconds, then measures
// dWindow seconds. Runs on the calling thread, whose CPU time it reads. The
// clock is read once per 64 calls, or when a call delivers nothing, so that
// the window measures the receiver rather than the clock.
// fnSysCalls, when set, counts system calls: its growth over the window is
// reported.
template <typename Check>
inline Measured measureWindow(const CallFn& fnCall, Check* pCheck, double dWarm, double dWindow,
                              const std::function<uint64_t()>& fnSysCalls = nullptr) {
    Measured m;
    PacketSink<Check> objSink{pCheck, m};
    std::vector<uint8_t> vecDst(65536);
    uint8_t* pcDst = vecDst.data();
    uint32_t ulCap = (uint32_t)vecDst.size();
    double dDeadline = now() + 20.0;
    for (;;) {
        int64_t n = fnCall(pcDst, ulCap);
        if (n >= 0) {
            objSink.see(pcDst, n);
            break;
        }
        if (now() > dDeadline) {
            m.strError = "no packet within 20 s";
            return m;
        }
    }
    double dWarmEnd = now() + dWarm;
    while (now() < dWarmEnd) {
        for (int i = 0; i < 64; ++i) {
            int64_t n = fnCall(pcDst, ulCap);
            if (n < 0) break;
            objSink.see(pcDst, n);
        }
    }
    uint64_t ullFrames0 = m.ullAllPackets, ullBytes0 = m.ullAllBytes;
    uint64_t ullCalls0 = fnSysCalls ? fnSysCalls() : 0;
    double t0 = now();
    double c0 = threadCpu();
    double dEnd = t0 + dWindow;
    double t1 = t0;
    for (;;) {
        for (int lCalls = 0; lCalls < 64; ++lCalls) {
            int64_t n = fnCall(pcDst, ulCap);
            if (n < 0) break;  // nothing now: look at the clock
            objSink.see(pcDst, n);
        }
        t1 = now();
        if (t1 >= dEnd) break;
    }
    m.dCpu = threadCpu() - c0;
    m.dSeconds = t1 - t0;
    if (fnSysCalls) m.ullSysCalls = fnSysCalls() - ullCalls0;
    m.ullFrames = m.ullAllPackets - ullFrames0;
    m.ullBytes = m.ullAllBytes - ullBytes0;
    m.bOk = true;
    return m;
}

// After the sender stopped: calls on until the stream bytes delivered
// (payload plus ulHeaderLen per packet) reach ullWant, or nothing has come
// for dQuiet seconds. The packets go through the same check and totals.
template <typename Check>
inline void drainTo(const CallFn& fnCall, Check* pCheck, Measured& m, size_t ulHeaderLen, uint64_t ullWant,
                    double dQuiet = 2.0) {
    PacketSink<Check> objSink{pCheck, m};
    std::vector<uint8_t> vecDst(65536);
    // The clock is read only when a call delivers nothing: the quiet time
    // runs from the first such call after a packet.
    double dQuietSince = -1;
    while (m.ullAllBytes + m.ullAllPackets * ulHeaderLen < ullWant) {
        int64_t n = fnCall(vecDst.data(), (uint32_t)vecDst.size());
        if (n >= 0) {
            objSink.see(vecDst.data(), n);
            dQuietSince = -1;
        } else if (dQuietSince < 0) {
            dQuietSince = now();
        } else if (now() - dQuietSince >= dQuiet) {
            break;
        }
    }
}

// ---- the plug-in -------------------------------------------------------------

// Receives and polls the plug-in has made so far (the system-service
// library counts its calls, in every process that loads it).
inline uint64_t pluginSysCalls() {
    return (uint64_t)QELM_fault_calls(QELM_FAULT_RECV) + QELM_fault_calls(QELM_FAULT_POLL);
}

// A client-role source of the plug-in connected to 127.0.0.1:port.
class PluginClient {
public:
    PluginClient(const qwhost::PluginLibrary& objPlugin, uint32_t ulPortID, uint16_t usPort) {
        m_objSource = objPlugin.createSource(ulPortID, "qw-bench");
        if (!m_objSource.valid()) throw std::runtime_error("createSourceFilter failed");
        qwhost::SourceSettings stSettings;
        stSettings.strRemoteIp = "127.0.0.1";
        stSettings.usRemotePort = usPort;
        if (m_objSource.configure(stSettings) != qwhost::Status::Ok) throw std::runtime_error("initSource failed");
        if (m_objSource.open() != qwhost::Status::Ok) throw std::runtime_error("openDestSource failed");
    }
    ~PluginClient() { m_objSource.close(); }
    PluginClient(const PluginClient&) = delete;
    PluginClient& operator=(const PluginClient&) = delete;

    int64_t call(uint8_t* pcDst, uint32_t ulCap) {
        uint32_t ulLen = 0;
        if (m_objSource.read(pcDst, ulCap, ulLen) != qwhost::Status::Ok) return -1;
        return ulLen;
    }

private:
    qwhost::Source m_objSource;
};

// ---- the baselines -----------------------------------------------------------

class PatternReceiver {
public:
    static constexpr uint32_t kBufSize = 65528;

    PatternReceiver(uint16_t usPort, bool bPollFirst) : m_bPollFirst(bPollFirst), m_vecBuf(kBufSize) {
        m_objSock = connectLoopback(usPort);
        if (!m_objSock.valid()) throw std::runtime_error("baseline connect failed");
        setNonBlocking(m_objSock.get());
    }

    int64_t call(uint8_t* pcDst, uint32_t ulCap) {
        uint32_t ulLen = 0;
        if (parse(pcDst, ulCap, ulLen)) return ulLen;
        uint32_t ulFree = kBufSize - m_ulBuffered;
        uint32_t ulWant = ulFree < m_ulReadLen ? ulFree : m_ulReadLen;
        if (ulWant == 0) return -1;
        ssize_t n;
        if (m_bPollFirst) {
            pollfd p{m_objSock.get(), POLLIN, 0};
            if (::poll(&p, 1, 15) <= 0) return -1;
            n = ::recv(m_objSock.get(), m_vecBuf.data() + m_ulBuffered, ulWant, 0);
        } else {
            n = ::recv(m_objSock.get(), m_vecBuf.data() + m_ulBuffered, ulWant, 0);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{m_objSock.get(), POLLIN, 0};
                if (::poll(&p, 1, 15) <= 0) return -1;
                n = ::recv(m_objSock.get(), m_vecBuf.data() + m_ulBuffered, ulWant, 0);
            }
        }
        if (n <= 0) return -1;
        m_ulBuffered += (uint32_t)n;
        if (parse(pcDst, ulCap, ulLen)) return ulLen;
        return -1;
    }

private:
    // The frame at the buffer start, as the product's parser cuts it (no
    // resynchronisation: the benchmark streams are clean).
    bool parse(uint8_t* pcDst, uint32_t ulCap, uint32_t& ulLen) {
        if (m_ulBuffered <= 4) return false;
        const uint8_t* p = m_vecBuf.data();
        if (!m_bPassThrough && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01 && p[3] == 0xBA) {
            m_bPassThrough = true;
        }
        if (m_bPassThrough) {
            uint32_t ulCount = m_ulBuffered < ulCap ? m_ulBuffered : ulCap;
            std::memcpy(pcDst, p, ulCount);
            remove(ulCount);
            ulLen = ulCount;
            return true;
        }
        uint32_t ulHead, ulPayload;
        if (p[0] == 0x24 && (p[1] & 1) == 0) {
            ulHead = 4;
            ulPayload = ((uint32_t)p[2] << 8) | p[3];
        } else if (p[2] == 0x80) {
            ulHead = 2;
            ulPayload = ((uint32_t)p[0] << 8) | p[1];
        } else {
            m_ulBuffered = 0;  // not a stream of this benchmark
            return false;
        }
        if (m_ulBuffered < ulHead + ulPayload || ulCap < ulPayload) return false;
        std::memcpy(pcDst, p + ulHead, ulPayload);
        remove(ulHead + ulPayload);
        if (ulHead + ulPayload > m_ulReadLen) m_ulReadLen = ulHead + ulPayload;
        ulLen = ulPayload;
        return true;
    }
    void remove(uint32_t ulCount) {
        std::memmove(m_vecBuf.data(), m_vecBuf.data() + ulCount, m_ulBuffered - ulCount);
        m_ulBuffered -= ulCount;
    }

    bool m_bPollFirst;
    Socket m_objSock;
    std::vector<uint8_t> m_vecBuf;
    uint32_t m_ulBuffered = 0;
    uint32_t m_ulReadLen = 1320;
    bool m_bPassThrough = false;
};

// 64 KiB receives and nothing else: the machine's loopback limit for one
// reader. Blocking receives, or (bNonBlocking) non-blocking receives with a
// poll only when one would block.
class RawReceiver {
public:
    RawReceiver(uint16_t usPort, bool bNonBlocking) : m_bNonBlocking(bNonBlocking) {
        m_objSock = connectLoopback(usPort);
        if (!m_objSock.valid()) throw std::runtime_error("raw connect failed");
        if (bNonBlocking) {
            setNonBlocking(m_objSock.get());
        } else {
            timeval tv{0, 100000};
            ::setsockopt(m_objSock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    int64_t call(uint8_t* pcDst, uint32_t ulCap) {
        ssize_t n = ::recv(m_objSock.get(), pcDst, ulCap, 0);
        if (n < 0 && m_bNonBlocking && errno == EAGAIN) {
            pollfd p{m_objSock.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) return -1;
            n = ::recv(m_objSock.get(), pcDst, ulCap, 0);
        }
        return n > 0 ? n : -1;
    }

private:
    bool m_bNonBlocking;
    Socket m_objSock;
};

}  // namespace qwbench

#endif
