// The sender of the burst benchmark: accepts N connections on 127.0.0.1 and,
// once started, writes every 40 ms one burst of 14 RFC 4571 packets to each
// (bench/burst_stream.h), the whole burst in one write, as a camera's sender
// hands a frame's packets to the kernel back to back. The streams' bursts are
// spread evenly over the 40 ms. Stream i (in accept order) carries SSRC i.
#ifndef QW_BENCH_BURST_SENDER_H
#define QW_BENCH_BURST_SENDER_H

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "burst_stream.h"

namespace qwbench {

class BurstSender {
public:
    BurstSender(int lStreams, int lThreads) : m_lStreams(lStreams), m_lThreads(lThreads) {
        m_objListen = listenOn(0, 1024);
        m_usPort = localPort(m_objListen.get());
        for (int i = 0; i < lStreams; ++i) {
            m_vecStreams.emplace_back(new Stream());
            m_vecStreams.back()->vecBurst.resize(kBurstPackets * kBurstFrameLen);
        }
    }
    ~BurstSender() { stop(); }
    BurstSender(const BurstSender&) = delete;
    BurstSender& operator=(const BurstSender&) = delete;

    uint16_t port() const { return m_usPort; }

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
            m_vecStreams[(size_t)i]->dNext = dStart + kBurstInterval * (double)i / (double)m_lStreams;
        }
        for (int t = 0; t < m_lThreads; ++t) m_vecThreads.emplace_back([this, t] { run(t); });
    }
    // Stops after the burst in progress; every burst is sent whole.
    void stop() {
        m_bStop.store(true);
        for (std::thread& t : m_vecThreads) t.join();
        m_vecThreads.clear();
    }
    uint64_t sent(int i) const { return m_vecStreams[(size_t)i]->ullSent.load(); }
    uint64_t sentTotal() const {
        uint64_t ull = 0;
        for (const auto& s : m_vecStreams) ull += s->ullSent.load();
        return ull;
    }
    uint64_t late() const { return m_ullLate.load(); }
    bool failed() const { return m_bFailed.load(); }

private:
    struct Stream {
        Socket objSock;
        std::vector<uint8_t> vecBurst;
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
                if (dNow - s->dNext > kBurstInterval) m_ullLate.fetch_add(1, std::memory_order_relaxed);
                const uint32_t ulFirst = (uint32_t)s->ullSent.load(std::memory_order_relaxed);
                for (uint32_t k = 0; k < kBurstPackets; ++k) {
                    writeBurstFrame(s->vecBurst.data() + k * kBurstFrameLen, m.second, ulFirst + k);
                }
                if (!qwtest::sendAll(s->objSock.get(), s->vecBurst.data(), s->vecBurst.size())) {
                    m_bFailed.store(true);
                    return;
                }
                s->ullSent.fetch_add(kBurstPackets, std::memory_order_relaxed);
                s->dNext += kBurstInterval;
            }
        }
    }

    int m_lStreams;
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
