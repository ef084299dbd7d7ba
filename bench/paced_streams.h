// The paced multi-stream sender of the benchmarks: accepts N connections on
// 127.0.0.1 and, once started, writes to each every interval the next
// ulPacketsPerWrite RFC 4571 packets of the camera-like stream
// (bench/burst_stream.h) in one write, the streams' writes spread evenly over
// the interval. Stream i (in accept order) carries SSRC i.
//   - camera-like bursts: 14 packets every 40 ms, as a camera's sender hands
//     a video frame's packets to the kernel back to back;
//   - paced packets: one packet per write at a fixed bit rate.
#ifndef QW_BENCH_PACED_STREAMS_H
#define QW_BENCH_PACED_STREAMS_H

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "burst_stream.h"

namespace qwbench {

class PacedStreams {
public:
    // A write more than dLateAfter seconds behind its time counts as late.
    PacedStreams(int lStreams, uint32_t ulPacketsPerWrite, double dInterval, double dLateAfter, int lThreads)
        : m_lStreams(lStreams),
          m_ulPacketsPerWrite(ulPacketsPerWrite),
          m_dInterval(dInterval),
          m_dLateAfter(dLateAfter),
          m_lThreads(lThreads) {
        m_objListen = listenOn(0, 1024);
        m_usPort = localPort(m_objListen.get());
        for (int i = 0; i < lStreams; ++i) {
            m_vecStreams.emplace_back(new Stream());
            m_vecStreams.back()->vecWrite.resize(ulPacketsPerWrite * kBurstFrameLen);
        }
    }
    // Camera-like bursts: 14 packets of 1400 bytes every 40 ms (about 4 Mbit/s).
    static std::unique_ptr<PacedStreams> bursts(int lStreams, int lThreads) {
        return std::unique_ptr<PacedStreams>(
            new PacedStreams(lStreams, kBurstPackets, kBurstInterval, kBurstInterval, lThreads));
    }
    // One 1400-byte packet per write at dBitsPerSecond (RTP bytes counted).
    static std::unique_ptr<PacedStreams> packets(int lStreams, double dBitsPerSecond, int lThreads) {
        const double dInterval = (double)kBurstRtpSize * 8.0 / dBitsPerSecond;
        return std::unique_ptr<PacedStreams>(new PacedStreams(lStreams, 1, dInterval, 4 * dInterval, lThreads));
    }
    ~PacedStreams() { stop(); }
    PacedStreams(const PacedStreams&) = delete;
    PacedStreams& operator=(const PacedStreams&) = delete;

    uint16_t port() const { return m_usPort; }
    double interval() const { return m_dInterval; }

    // Accepts every stream's receiver within the time-out.
    bool acceptAll(double dTimeout) {
        double dEnd = now() + dTimeout;
        for (std::unique_ptr<Stream>& s : m_vecStreams) {
            s->objSock = acceptWithin(m_objListen.get(), dEnd - now());
            if (!s->objSock.valid()) return false;
            int one = 1;
            ::setsockopt(s->objSock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return true;
    }
    void start() {
        double dStart = now() + 0.01;
        for (int i = 0; i < m_lStreams; ++i) {
            m_vecStreams[(size_t)i]->dNext = dStart + m_dInterval * (double)i / (double)m_lStreams;
        }
        for (int t = 0; t < m_lThreads; ++t) m_vecThreads.emplace_back([this, t] { run(t); });
    }
    // Stops after the writes in progress; every write is sent whole.
    void stop() {
        m_bStop.store(true);
        for (std::thread& t : m_vecThreads) t.join();
        m_vecThreads.clear();
    }
    // Packets sent to stream i.
    uint64_t sent(int i) const { return m_vecStreams[(size_t)i]->ullSent.load(); }
    uint64_t sentTotal() const {
        uint64_t ull = 0;
        for (const auto& s : m_vecStreams) ull += s->ullSent.load();
        return ull;
    }
    // Writes sent more than the late limit behind their time.
    uint64_t late() const { return m_ullLate.load(); }
    bool failed() const { return m_bFailed.load(); }

private:
    struct Stream {
        Socket objSock;
        std::vector<uint8_t> vecWrite;
        double dNext = 0;
        std::atomic<uint64_t> ullSent{0};  // packets
    };

    void run(int t) {
        std::vector<std::pair<Stream*, uint32_t>> vecMine;
        for (int i = t; i < m_lStreams; i += m_lThreads) vecMine.push_back({m_vecStreams[(size_t)i].get(), (uint32_t)i});
        while (!m_bStop.load(std::memory_order_relaxed)) {
            double dEarliest = 1e300;
            for (auto& m : vecMine) dEarliest = m.first->dNext < dEarliest ? m.first->dNext : dEarliest;
            sleepUntil(dEarliest);
            double dNow = now();
            for (auto& m : vecMine) {
                Stream* s = m.first;
                if (s->dNext > dNow) continue;
                if (dNow - s->dNext > m_dLateAfter) m_ullLate.fetch_add(1, std::memory_order_relaxed);
                const uint32_t ulFirst = (uint32_t)s->ullSent.load(std::memory_order_relaxed);
                for (uint32_t k = 0; k < m_ulPacketsPerWrite; ++k) {
                    writeBurstFrame(s->vecWrite.data() + k * kBurstFrameLen, m.second, ulFirst + k);
                }
                if (!qwtest::sendAll(s->objSock.get(), s->vecWrite.data(), s->vecWrite.size())) {
                    m_bFailed.store(true);
                    return;
                }
                s->ullSent.fetch_add(m_ulPacketsPerWrite, std::memory_order_relaxed);
                s->dNext += m_dInterval;
            }
        }
    }

    int m_lStreams;
    uint32_t m_ulPacketsPerWrite;
    double m_dInterval;
    double m_dLateAfter;
    int m_lThreads;
    Socket m_objListen;
    uint16_t m_usPort = 0;
    std::vector<std::unique_ptr<Stream>> m_vecStreams;
    std::vector<std::thread> m_vecThreads;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bFailed{false};
    std::atomic<uint64_t> m_ullLate{0};
};

}  // namespace qwbench

#endif
