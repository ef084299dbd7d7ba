// The fast in-benchmark sender on 127.0.0.1: it pushes a stream of whole
// frames as fast as the receiver takes it. (Paced streams, many connections
// at a fixed rate each: bench/paced_streams.h.)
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
    // What is sent, pass after pass (framed streams renumbered each pass).
    const FrameStream& stream() const { return m_objStream; }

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

}  // namespace qwbench

#endif
