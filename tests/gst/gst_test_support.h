// Support for the qwtcpsrc tests: GStreamer with the element loaded from the
// build tree, recorded streams made by real encoders, a loopback sender that
// serves scripted connections, and a pipeline runner that counts decoded
// frames and collects the element's bus messages.
#ifndef QW_TESTS_GST_TEST_SUPPORT_H
#define QW_TESTS_GST_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gst_probe_support.h"
#include "loopback.h"

namespace qwgst {

using Bytes = std::vector<uint8_t>;

// GStreamer, with the element of this build loaded into the process.
inline void initGst() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        gst_init(nullptr, nullptr);
        GError* pError = nullptr;
        GstPlugin* pPlugin = gst_plugin_load_file(QW_GST_PLUGIN_FILE, &pError);
        if (pPlugin == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", QW_GST_PLUGIN_FILE,
                         pError != nullptr ? pError->message : "?");
            std::abort();
        }
        gst_object_unref(pPlugin);
    });
}

inline std::string tempPath(const std::string& strName) {
    const char* pszDir = std::getenv("TMPDIR");
    return std::string(pszDir != nullptr ? pszDir : "/tmp") + "/qwgst_" + std::to_string(getpid()) + "_" + strName;
}

inline Bytes readFile(const std::string& strPath) {
    std::ifstream objIn(strPath, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(objIn), std::istreambuf_iterator<char>());
}

// Runs a pipeline that ends by itself (file sinks) to its end; false on error.
inline bool runToEnd(const std::string& strPipeline, std::string* pstrError = nullptr) {
    initGst();
    GError* pError = nullptr;
    GstElement* pPipeline = gst_parse_launch(strPipeline.c_str(), &pError);
    if (pPipeline == nullptr) {
        if (pstrError != nullptr) *pstrError = pError != nullptr ? pError->message : "parse failed";
        g_clear_error(&pError);
        return false;
    }
    g_clear_error(&pError);
    gst_element_set_state(pPipeline, GST_STATE_PLAYING);
    GstBus* pBus = gst_element_get_bus(pPipeline);
    GstMessage* pMsg = gst_bus_timed_pop_filtered(pBus, 120 * GST_SECOND,
                                                  (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool bOk = pMsg != nullptr && GST_MESSAGE_TYPE(pMsg) == GST_MESSAGE_EOS;
    if (!bOk && pstrError != nullptr) *pstrError = pMsg == nullptr ? "timed out" : "error";
    if (pMsg != nullptr) gst_message_unref(pMsg);
    gst_object_unref(pBus);
    gst_element_set_state(pPipeline, GST_STATE_NULL);
    gst_object_unref(pPipeline);
    return bOk;
}

constexpr int kFrames = 60;       // frames in every recorded stream
constexpr int kKeyInterval = 10;  // a keyframe every this many frames

inline const char* videoSource() {
    return "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
           "x264enc key-int-max=10 bframes=0 speed-preset=ultrafast";
}

// The bytes that the pipeline strHead, ended by a filesink, writes.
inline Bytes recordedBytes(const std::string& strHead, const std::string& strName) {
    initGst();
    std::string strFile = tempPath(strName);
    std::string strError;
    if (!runToEnd(strHead + " ! filesink location=" + strFile, &strError)) {
        std::fprintf(stderr, "recording %s failed: %s\n", strName.c_str(), strError.c_str());
        std::abort();
    }
    Bytes vec = readFile(strFile);
    std::remove(strFile.c_str());
    return vec;
}

// The RTP packets one by one that the payloader chain strHead sends
// (recorded in RFC 4571 framing).
inline std::vector<Bytes> recordedRtpPackets(const std::string& strHead, const std::string& strName) {
    Bytes vecAll = recordedBytes(strHead + " ! rtpstreampay", strName);
    std::vector<Bytes> vecPackets;
    for (size_t i = 0; i + 2 <= vecAll.size();) {
        size_t ulLen = (size_t)vecAll[i] << 8 | vecAll[i + 1];
        if (i + 2 + ulLen > vecAll.size()) break;
        vecPackets.emplace_back(vecAll.begin() + (long)i + 2, vecAll.begin() + (long)(i + 2 + ulLen));
        i += 2 + ulLen;
    }
    return vecPackets;
}

// H.264 in RTP, as the RTP packets one by one.
inline const std::vector<Bytes>& h264RtpPackets() {
    static std::vector<Bytes> s_vecPackets;
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        s_vecPackets = recordedRtpPackets(std::string(videoSource()) + " ! rtph264pay config-interval=-1 mtu=1400",
                                          "h264.rtp");
    });
    return s_vecPackets;
}

// H.264 in an MPEG program stream.
inline const Bytes& h264ProgramStream() {
    static Bytes s_vecStream;
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        s_vecStream = recordedBytes(std::string(videoSource()) + " ! h264parse ! mpegpsmux", "h264.ps");
    });
    return s_vecStream;
}

inline bool rtpMarker(const Bytes& vecPacket) { return vecPacket.size() > 1 && (vecPacket[1] & 0x80) != 0; }

inline void appendRfc4571(Bytes* pvecOut, const Bytes& vecPacket) {
    pvecOut->push_back((uint8_t)(vecPacket.size() >> 8));
    pvecOut->push_back((uint8_t)vecPacket.size());
    pvecOut->insert(pvecOut->end(), vecPacket.begin(), vecPacket.end());
}

// The packets in RFC 4571 framing, one after the other.
inline Bytes rfc4571Stream(const std::vector<Bytes>& vecPackets) {
    Bytes vec;
    for (const Bytes& p : vecPackets) appendRfc4571(&vec, p);
    return vec;
}

inline void appendDollar(Bytes* pvecOut, uint8_t ucChannel, const Bytes& vecPayload) {
    pvecOut->push_back('$');
    pvecOut->push_back(ucChannel);
    pvecOut->push_back((uint8_t)(vecPayload.size() >> 8));
    pvecOut->push_back((uint8_t)vecPayload.size());
    pvecOut->insert(pvecOut->end(), vecPayload.begin(), vecPayload.end());
}

// A 28-byte RTCP sender report (version 2, type 200, one report block's worth
// of header only).
inline Bytes rtcpSenderReport(uint32_t ulSeq) {
    Bytes vec(28, 0);
    vec[0] = 0x80;
    vec[1] = 200;
    vec[3] = 6;
    vec[4] = 0x12; vec[5] = 0x34; vec[6] = 0x56; vec[7] = 0x78;
    vec[20] = (uint8_t)(ulSeq >> 24); vec[21] = (uint8_t)(ulSeq >> 16);
    vec[22] = (uint8_t)(ulSeq >> 8); vec[23] = (uint8_t)ulSeq;
    return vec;
}

// A program stream cut into RTP packets (payload type 96, 90 kHz), as
// GB28181-style cameras send it.
inline std::vector<Bytes> programStreamInRtp(const Bytes& vecStream, size_t ulChunk) {
    std::vector<Bytes> vecPackets;
    uint16_t usSeq = 1000;
    uint32_t ulTs = 0;
    for (size_t i = 0; i < vecStream.size(); i += ulChunk) {
        size_t ulLen = std::min(ulChunk, vecStream.size() - i);
        Bytes vec(12, 0);
        vec[0] = 0x80;
        vec[1] = 96 | (i + ulLen == vecStream.size() ? 0x80 : 0);
        vec[2] = (uint8_t)(usSeq >> 8); vec[3] = (uint8_t)usSeq;
        vec[4] = (uint8_t)(ulTs >> 24); vec[5] = (uint8_t)(ulTs >> 16);
        vec[6] = (uint8_t)(ulTs >> 8); vec[7] = (uint8_t)ulTs;
        vec[8] = 0x0B; vec[9] = 0x28; vec[10] = 0x18; vec[11] = 0x01;
        vec.insert(vec.end(), vecStream.begin() + (long)i, vecStream.begin() + (long)(i + ulLen));
        vecPackets.push_back(std::move(vec));
        ++usSeq;
        ulTs += 3000;
    }
    return vecPackets;
}

inline void writeAll(int fd, const uint8_t* p, size_t ulLen) {
    while (ulLen > 0) {
        ssize_t k = ::send(fd, p, ulLen, MSG_NOSIGNAL);
        if (k <= 0) return;
        p += k;
        ulLen -= (size_t)k;
    }
}

// Sends the RTP packets in RFC 4571 framing on fd as a camera does: each
// frame (up to its marker bit) at its time on a fixed schedule of lFps
// frames a second, late by up to ulJitterMs at random (the network), never
// before the frame ahead of it. lFps 0: as fast as possible, as a recorded
// stream replayed.
inline void sendAsCamera(int fd, const std::vector<Bytes>& vecPackets, int lFps, uint32_t ulJitterMs = 0,
                         uint32_t ulSeed = 1) {
    std::mt19937 objRandom(ulSeed);
    const auto tStart = std::chrono::steady_clock::now();
    int lFrame = 0;
    Bytes vecFrame;
    for (const Bytes& p : vecPackets) {
        appendRfc4571(&vecFrame, p);
        if (!rtpMarker(p)) continue;
        if (lFps > 0) {
            auto tDue = tStart + std::chrono::microseconds(1000000LL * lFrame / lFps);
            if (ulJitterMs > 0) tDue += std::chrono::milliseconds(objRandom() % (ulJitterMs + 1));
            std::this_thread::sleep_until(tDue);
        }
        writeAll(fd, vecFrame.data(), vecFrame.size());
        vecFrame.clear();
        ++lFrame;
    }
    writeAll(fd, vecFrame.data(), vecFrame.size());
}

// A socket listening on 127.0.0.1:usPort (0: any port), with SO_REUSEADDR so
// that a port just given up can be taken again; -1 when that fails.
inline int listenOnLoopback(uint16_t usPort, int lBacklog) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int lOne = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &lOne, sizeof lOne);
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons(usPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr) != 0 || ::listen(fd, lBacklog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback sender: connection i gets vecScripts[i] (in chunks of random
// sizes) and is then closed. With bRepeat the last script is served again
// and again, to every further connection, until the sender is destroyed;
// without, the sender stops listening once its last connection is closed,
// as a sender process that has served its stream and exited (connects are
// refused from then on).
class ScriptedSender {
public:
    explicit ScriptedSender(std::vector<Bytes> vecScripts, bool bRepeat = false, bool bStreamForever = false)
        : m_vecScripts(std::move(vecScripts)), m_bRepeat(bRepeat), m_bForever(bStreamForever) {
        m_fdListen = listenOnLoopback(0, 8);
        sockaddr_in stAddr{};
        socklen_t ulLen = sizeof stAddr;
        ::getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&stAddr), &ulLen);
        m_usPort = ntohs(stAddr.sin_port);
        m_objThread = std::thread([this] { run(); });
    }
    ~ScriptedSender() {
        m_bStop = true;
        ::shutdown(m_fdListen, SHUT_RDWR);
        m_objThread.join();
        ::close(m_fdListen);
    }
    uint16_t port() const { return m_usPort; }
    int connections() const { return m_lConnections.load(); }

private:
    void run() {
        std::mt19937 objRandom(7);
        for (size_t ulIndex = 0; !m_bStop; ++ulIndex) {
            if (ulIndex >= m_vecScripts.size() && !m_bRepeat) return;
            int fd = ::accept(m_fdListen, nullptr, nullptr);
            if (fd < 0) return;
            ++m_lConnections;
            timeval stTimeout{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stTimeout, sizeof stTimeout);
            const Bytes& vecScript = m_vecScripts[std::min(ulIndex, m_vecScripts.size() - 1)];
            do {
                for (size_t i = 0; i < vecScript.size() && !m_bStop;) {
                    size_t ulChunk = std::min<size_t>(1 + objRandom() % 6000, vecScript.size() - i);
                    ssize_t k = ::send(fd, vecScript.data() + i, ulChunk, MSG_NOSIGNAL);
                    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
                    if (k > 0) i += (size_t)k;
                }
            } while (m_bForever && !m_bStop && peerAlive(fd));
            if (ulIndex + 1 >= m_vecScripts.size() && !m_bRepeat) {
                ::shutdown(m_fdListen, SHUT_RDWR);  // listens no more; closed by the destructor
            }
            ::close(fd);
        }
    }
    static bool peerAlive(int fd) {
        char c;
        ssize_t k = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return k != 0;
    }

    std::vector<Bytes> m_vecScripts;
    bool m_bRepeat;
    bool m_bForever;
    int m_fdListen = -1;
    uint16_t m_usPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_lConnections{0};
    std::thread m_objThread;
};

// A sender on a fixed port that the test takes down and brings back. serve()
// listens and gives connection i script i; each connection but the last is
// closed once its script is sent, the last is kept open. takeDown() closes
// the listening socket and then the connection, so that connects are
// refused until the next serve().
class RestartableSender {
public:
    explicit RestartableSender(uint16_t usPort) : m_usPort(usPort) {}
    ~RestartableSender() { takeDown(); }
    RestartableSender(const RestartableSender&) = delete;
    RestartableSender& operator=(const RestartableSender&) = delete;

    uint16_t port() const { return m_usPort; }

    bool serve(const Bytes& vecScript) { return serve(std::vector<Bytes>{vecScript}); }

    bool serve(const std::vector<Bytes>& vecScripts) {
        m_fdListen = listenOnLoopback(m_usPort, 1);
        if (m_fdListen < 0) {
            return false;
        }
        m_bDown = false;
        m_objThread = std::thread([this, vecScripts] {
            int fd = -1;
            for (const Bytes& vecScript : vecScripts) {
                if (fd >= 0) ::close(fd);
                fd = ::accept(m_fdListen, nullptr, nullptr);
                if (fd < 0) return;
                writeAll(fd, vecScript.data(), vecScript.size());
            }
            std::unique_lock<std::mutex> objLock(m_objLock);
            m_objDown.wait(objLock, [this] { return m_bDown; });
            ::close(fd);
        });
        return true;
    }

    void takeDown() {
        if (!m_objThread.joinable()) return;
        ::shutdown(m_fdListen, SHUT_RDWR);  // wakes an accept still waiting
        ::close(m_fdListen);
        m_fdListen = -1;
        {
            std::lock_guard<std::mutex> objLock(m_objLock);
            m_bDown = true;
        }
        m_objDown.notify_all();
        m_objThread.join();
    }

private:
    uint16_t m_usPort;
    int m_fdListen = -1;
    std::mutex m_objLock;
    std::condition_variable m_objDown;
    bool m_bDown = false;
    std::thread m_objThread;
};

// A port where nothing listens (connects are refused), for a source to
// listen on or to be refused by; from below the ephemeral range, where
// parallel tests' outgoing connections cannot take it meanwhile.
inline uint16_t refusedPort() { return qwtest::freePort(); }

// Replaces every "{PORT}" in strText.
inline std::string withPort(std::string strText, uint16_t usPort) {
    const std::string strKey = "{PORT}";
    for (size_t i = strText.find(strKey); i != std::string::npos; i = strText.find(strKey)) {
        strText.replace(i, strKey.size(), std::to_string(usPort));
    }
    return strText;
}

// A pipeline that ends in "fakesink name=sink": counts the buffers that reach
// the sink and collects the bus's element messages, EOS and errors.
class CountingPipeline {
public:
    explicit CountingPipeline(const std::string& strDescription) {
        initGst();
        GError* pError = nullptr;
        m_pPipeline = gst_parse_launch(strDescription.c_str(), &pError);
        if (pError != nullptr) {
            m_strParseError = pError->message;
            g_clear_error(&pError);
        }
        if (m_pPipeline == nullptr) return;
        GstElement* pSink = gst_bin_get_by_name(GST_BIN(m_pPipeline), "sink");
        if (pSink != nullptr) {
            g_object_set(pSink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
            g_signal_connect(pSink, "handoff", G_CALLBACK(&CountingPipeline::onHandoff), this);
            gst_object_unref(pSink);
        }
        GstBus* pBus = gst_element_get_bus(m_pPipeline);
        gst_bus_set_sync_handler(pBus, &CountingPipeline::onMessage, this, nullptr);
        gst_object_unref(pBus);
    }
    ~CountingPipeline() {
        if (m_pPipeline != nullptr) {
            gst_element_set_state(m_pPipeline, GST_STATE_NULL);
            gst_object_unref(m_pPipeline);
        }
    }
    CountingPipeline(const CountingPipeline&) = delete;
    CountingPipeline& operator=(const CountingPipeline&) = delete;

    bool valid() const { return m_pPipeline != nullptr; }
    const std::string& parseError() const { return m_strParseError; }
    GstElement* pipeline() const { return m_pPipeline; }
    GstElement* element(const char* pszName) const {
        GstElement* p = gst_bin_get_by_name(GST_BIN(m_pPipeline), pszName);
        if (p != nullptr) gst_object_unref(p);  // the bin keeps its reference
        return p;
    }

    GstStateChangeReturn play() { return gst_element_set_state(m_pPipeline, GST_STATE_PLAYING); }
    GstStateChangeReturn stop() { return gst_element_set_state(m_pPipeline, GST_STATE_NULL); }

    uint64_t frames() const { return m_ullFrames.load(); }

    // Waits until EOS or an error (true when either came), or the deadline.
    bool waitForEnd(double dSeconds = 90) {
        return waitFor([this] { return m_bEos || m_bError; }, dSeconds);
    }
    // fnDone is evaluated without the pipeline's lock, so it may use any
    // accessor; it is checked at each frame or message and at least every 50 ms.
    bool waitFor(const std::function<bool()>& fnDone, double dSeconds) {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(dSeconds);
        while (!fnDone()) {
            if (std::chrono::steady_clock::now() >= tEnd) return false;
            std::unique_lock<std::mutex> objLock(m_objLock);
            m_objChanged.wait_for(objLock, std::chrono::milliseconds(50));
        }
        return true;
    }
    bool waitForFrames(uint64_t ullFrames, double dSeconds) {
        return waitFor([&] { return m_ullFrames.load() >= ullFrames || m_bError; }, dSeconds);
    }

    bool eos() const { return m_bEos; }
    bool error() const { return m_bError; }
    std::string errorText() const {
        std::lock_guard<std::mutex> objLock(m_objLock);
        return m_strError;
    }
    GQuark errorDomain() const { return m_ulErrorDomain; }
    int errorCode() const { return m_lErrorCode; }
    // Names of the element messages, in order, each with the frame count
    // that had reached the sink when it was posted.
    std::vector<std::pair<std::string, uint64_t>> elementMessages() const {
        std::lock_guard<std::mutex> objLock(m_objLock);
        return m_vecMessages;
    }

    std::string describeMessages() const {
        std::string strText;
        for (const auto& m : elementMessages()) strText += m.first + "@" + std::to_string(m.second) + " ";
        return strText;
    }

private:
    static void onHandoff(GstElement*, GstBuffer*, GstPad*, gpointer pUser) {
        auto* self = static_cast<CountingPipeline*>(pUser);
        self->m_ullFrames.fetch_add(1);
        std::lock_guard<std::mutex> objLock(self->m_objLock);
        self->m_objChanged.notify_all();
    }
    static GstBusSyncReply onMessage(GstBus*, GstMessage* pMsg, gpointer pUser) {
        auto* self = static_cast<CountingPipeline*>(pUser);
        std::lock_guard<std::mutex> objLock(self->m_objLock);
        switch (GST_MESSAGE_TYPE(pMsg)) {
            case GST_MESSAGE_EOS: self->m_bEos = true; break;
            case GST_MESSAGE_ERROR: {
                GError* pError = nullptr;
                gchar* pszDebug = nullptr;
                gst_message_parse_error(pMsg, &pError, &pszDebug);
                if (!self->m_bError) {
                    self->m_ulErrorDomain = pError->domain;
                    self->m_lErrorCode = pError->code;
                    self->m_strError = std::string(pError->message) + " | " + (pszDebug != nullptr ? pszDebug : "");
                }
                self->m_bError = true;
                g_clear_error(&pError);
                g_free(pszDebug);
                break;
            }
            case GST_MESSAGE_ELEMENT: {
                const GstStructure* pst = gst_message_get_structure(pMsg);
                if (pst != nullptr) self->m_vecMessages.emplace_back(gst_structure_get_name(pst), self->m_ullFrames.load());
                break;
            }
            default: break;
        }
        self->m_objChanged.notify_all();
        return GST_BUS_DROP;
    }

    GstElement* m_pPipeline = nullptr;
    std::string m_strParseError;
    std::atomic<uint64_t> m_ullFrames{0};
    mutable std::mutex m_objLock;
    std::condition_variable m_objChanged;
    std::atomic<bool> m_bEos{false};
    std::atomic<bool> m_bError{false};
    std::string m_strError;
    GQuark m_ulErrorDomain = 0;
    int m_lErrorCode = 0;
    std::vector<std::pair<std::string, uint64_t>> m_vecMessages;
};

}  // namespace qwgst

#endif
