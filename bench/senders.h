// In-benchmark senders on 127.0.0.1: a fast sender that pushes a stream of
// whole frames as fast as the receiver takes it, and a paced sender that
// feeds many connections at a fixed bit rate each.
#ifndef QW_BENCH_SENDERS_H
#define QW_BENCH_SENDERS_H

#include <atomic>
#include <memory>
#include <thread>

#include "bench_util.h"
#include "streams.h"

namespace qwbench {

// Listens on 127.0.0.1, accepts one receiver and sends whole frames in large
// writes (ulChunk bytes, cut on frame boundaries) until stopped, or for a
// given time and then closes, so that a receiver sees the end of the stream.
class FastSender {
public:
    FastSender(Framing e, size_t ulPayload, size_t ulChunk = 256 * 1024)
        : m_objStream(buildFrames(e, ulPayload, 4u << 20)), m_ulChunk(ulChunk) {
        m_objListen = listenOn(0, 4);
        m_usPort = localPort(m_objListen.get());
        if (m_objStream.ulFrameLen != 0) {
            size_t ulPerChunk = m_ulChunk / m_objStream.ulFrameLen;
            m_ulChunk = (ulPerChunk == 0 ? 1 : ulPerChunk) * m_objStream.ulFrameLen;
        }
    }
    ~FastSender() { stop(); }
    FastSender(const FastSender&) = delete;
    FastSender& operator=(const FastSender&) = delete;

    uint16_t port() const { return m_usPort; }

    // dSendFor > 0: send for that long after the accept, then close.
    // Otherwise send until stop().
    void start(double dSendFor = 0) {
        m_dSendFor = dSendFor;
        m_objThread = std::thread([this] { run(); });
    }
    void stop() {
        m_bStop.store(true);
        if (m_objThread.joinable()) m_objThread.join();
    }
    // Waits until the sender has closed by itself (timed mode).
    void join() {
        if (m_objThread.joinable()) m_objThread.join();
    }
    bool accepted() const { return m_bAccepted.load(); }
    double acceptTime() const { return m_dAcceptTime.load(); }
    uint64_t bytesSent() const { return m_ullBytes.load(); }
    // Whole frames handed to the kernel (timed mode: all of them).
    uint64_t framesSent() const {
        return m_objStream.ulFrameLen == 0 ? 0 : m_ullBytes.load() / m_objStream.ulFrameLen;
    }
    bool failed() const { return m_bFailed.load(); }

private:
    void run() {
        Socket objPeer = acceptWithin(m_objListen.get(), 20.0);
        if (!objPeer.valid()) {
            m_bFailed.store(true);
            return;
        }
        m_dAcceptTime.store(now());
        m_bAccepted.store(true);
        setSendTimeout(objPeer.get(), 0.05);  // notice stop() while the receiver stalls
        double dEnd = m_dSendFor > 0 ? now() + m_dSendFor : 0;
        while (!m_bStop.load(std::memory_order_relaxed)) {
            m_objStream.renumber();
            const uint8_t* p = m_objStream.vecBytes.data();
            size_t ulLeft = m_objStream.vecBytes.size();
            while (ulLeft > 0) {
                size_t ulWant = ulLeft < m_ulChunk ? ulLeft : m_ulChunk;
                // A chunk is sent whole, so that a timed run stops on a frame boundary.
                size_t ulDone = 0;
                while (ulDone < ulWant) {
                    ssize_t k = ::send(objPeer.get(), p + ulDone, ulWant - ulDone, MSG_NOSIGNAL);
                    if (k > 0) {
                        ulDone += (size_t)k;
                        m_ullBytes.fetch_add((uint64_t)k, std::memory_order_relaxed);
                        continue;
                    }
                    if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
                        if (m_bStop.load(std::memory_order_relaxed) && m_dSendFor <= 0) return;
                        continue;
                    }
                    m_bFailed.store(!m_bStop.load());
                    return;  // the receiver went away
                }
                p += ulWant;
                ulLeft -= ulWant;
                if (dEnd > 0 && now() >= dEnd) {
                    ::shutdown(objPeer.get(), SHUT_WR);
                    drainUntilClosed(objPeer.get());
                    return;
                }
                if (m_bStop.load(std::memory_order_relaxed)) return;
            }
        }
    }

    // Waits (bounded) for the receiver to close its end after the last byte.
    static void drainUntilClosed(int fd) {
        uint8_t acBuf[256];
        double dEnd = now() + 60.0;
        while (now() < dEnd) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) < 0) return;
            if (p.revents != 0 && ::recv(fd, acBuf, sizeof acBuf, MSG_DONTWAIT) <= 0) return;
        }
    }

    FrameStream m_objStream;
    size_t m_ulChunk;
    Socket m_objListen;
    uint16_t m_usPort = 0;
    double m_dSendFor = 0;
    std::thread m_objThread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bAccepted{false};
    std::atomic<bool> m_bFailed{false};
    std::atomic<double> m_dAcceptTime{0};
    std::atomic<uint64_t> m_ullBytes{0};
};

// Feeds N connections with RFC 4571 RTP at a fixed rate each, one packet per
// write, spread evenly over the packet interval. Stream i carries SSRC i, so
// a receiver can tell which stream it reads.
class PacedSender {
public:
    PacedSender(int lStreams, double dBitsPerSecond, size_t ulRtpSize, int lThreads)
        : m_lStreams(lStreams), m_lThreads(lThreads) {
        m_dInterval = (double)ulRtpSize * 8.0 / dBitsPerSecond;
        m_objListen = listenOn(0, 1024);
        m_usPort = localPort(m_objListen.get());
        for (int i = 0; i < lStreams; ++i) {
            m_vecStreams.emplace_back(new Stream());
            Stream& s = *m_vecStreams.back();
            s.vecFrame.resize(2 + ulRtpSize);
            writeFrameHeader(s.vecFrame.data(), Framing::Rfc4571, ulRtpSize);
            writeRtp(s.vecFrame.data() + 2, ulRtpSize, 0, 0, (uint32_t)i);
        }
    }
    ~PacedSender() { stop(); }
    PacedSender(const PacedSender&) = delete;
    PacedSender& operator=(const PacedSender&) = delete;

    uint16_t port() const { return m_usPort; }

    // Accepts every stream's receiver (within the time-out), then paces.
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
        for (int t = 0; t < m_lThreads; ++t) {
            m_vecThreads.emplace_back([this, t] { run(t); });
        }
    }
    void stop() {
        m_bStop.store(true);
        for (std::thread& t : m_vecThreads) t.join();
        m_vecThreads.clear();
    }
    uint64_t sent(int i) const { return m_vecStreams[(size_t)i]->ullSent.load(); }
    uint64_t late() const { return m_ullLate.load(); }
    bool failed() const { return m_bFailed.load(); }
    double interval() const { return m_dInterval; }

private:
    struct Stream {
        Socket objSock;
        std::vector<uint8_t> vecFrame;
        double dNext = 0;
        uint16_t usSeq = 0;
        uint32_t ulTs = 0;
        std::atomic<uint64_t> ullSent{0};
    };

    void run(int t) {
        std::vector<Stream*> vecMine;
        for (int i = t; i < m_lStreams; i += m_lThreads) vecMine.push_back(m_vecStreams[(size_t)i].get());
        while (!m_bStop.load(std::memory_order_relaxed)) {
            double dEarliest = 1e300;
            for (Stream* s : vecMine) dEarliest = s->dNext < dEarliest ? s->dNext : dEarliest;
            sleepUntil(dEarliest);
            double dNow = now();
            for (Stream* s : vecMine) {
                if (s->dNext > dNow) continue;
                if (dNow - s->dNext > 4 * m_dInterval) m_ullLate.fetch_add(1, std::memory_order_relaxed);
                uint8_t* p = s->vecFrame.data() + 2;
                p[2] = (uint8_t)(s->usSeq >> 8);
                p[3] = (uint8_t)s->usSeq;
                for (int k = 0; k < 4; ++k) p[4 + k] = (uint8_t)(s->ulTs >> (24 - 8 * k));
                if (!qwtest::sendAll(s->objSock.get(), s->vecFrame.data(), s->vecFrame.size())) {
                    m_bFailed.store(true);
                    return;
                }
                ++s->usSeq;
                s->ulTs += 3000;
                s->ullSent.fetch_add(1, std::memory_order_relaxed);
                s->dNext += m_dInterval;
            }
        }
    }

    int m_lStreams;
    int m_lThreads;
    double m_dInterval = 0;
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
