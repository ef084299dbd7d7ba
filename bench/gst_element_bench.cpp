// qwtcpsrc against GStreamer's own TCP path, side by side in one run:
//   qwtcpsrc ! fakesink                      (the plug-in of this build)
//   qwtcpsrc plugin-path=<old> ! fakesink    (the plug-in built with the old receive bound)
//   tcpclientsrc ! application/x-rtp-stream ! rtpstreamdepay ! fakesink
// on the same RFC 4571 streams of 200, 1400 and 8000-byte RTP packets from the
// fast sender, which sends for a set time and then closes. Both pipelines end
// with EOS when it closes and lose nothing (TCP), so each run counts on the
// sender's side:
//   frames/s  = frames sent / (exit of gst-launch-1.0 - accept of its connection)
//   CPU/frame = CPU of gst-launch-1.0 from the accept to its exit / frames.
// Before the timed runs, both pipelines run in this process once per size,
// counting and hashing the buffers that reach fakesink: both must hand over
// exactly the frames sent, the same buffers, one RTP packet each.
//
//   qw-gst-bench [--short] [--runs N] [--window S] [--out DIR]
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "gst_peer.h"

namespace {

using namespace qwbench;

const size_t kSizes[] = {200, 1400, 8000};

struct Options {
    int lRuns = 5;
    double dWindow = 2.0;
    int lFirstRuns = 20;
    std::string strOut;
};

enum class Receiver { QwTcpSrc, QwTcpSrcOld, TcpClientSrc };

const Receiver kReceivers[] = {Receiver::QwTcpSrc, Receiver::QwTcpSrcOld, Receiver::TcpClientSrc};

const char* receiverName(Receiver e) {
    switch (e) {
        case Receiver::QwTcpSrc: return "qwtcpsrc";
        case Receiver::QwTcpSrcOld: return "qwtcpsrc, old read";
        case Receiver::TcpClientSrc: return "tcpclientsrc+rtpstreamdepay";
    }
    return "?";
}

std::string pipelineText(Receiver e, uint16_t usPort) {
    std::string strPort = std::to_string(usPort);
    if (e == Receiver::QwTcpSrc) return "qwtcpsrc host=127.0.0.1 port=" + strPort;
    if (e == Receiver::QwTcpSrcOld) {
        return "qwtcpsrc host=127.0.0.1 port=" + strPort + " plugin-path=" QW_LEGACY_PLUGIN_PATH;
    }
    return "tcpclientsrc host=127.0.0.1 port=" + strPort + " ! application/x-rtp-stream ! rtpstreamdepay";
}

// One timed run of gst-launch-1.0 with the receiver and fakesink.
GstResult timedRun(Receiver e, size_t ulPayload, double dSendFor) {
    FastSender objSender(Framing::Rfc4571, ulPayload);
    std::vector<std::string> vecArgs = {"gst-launch-1.0", "-q"};
    std::string strText = pipelineText(e, objSender.port()) + " ! fakesink sync=false";
    for (size_t ulStart = 0; ulStart < strText.size();) {
        size_t ulEnd = strText.find(' ', ulStart);
        if (ulEnd == std::string::npos) ulEnd = strText.size();
        vecArgs.push_back(strText.substr(ulStart, ulEnd - ulStart));
        ulStart = ulEnd + 1;
    }
    return runGstLaunch(objSender, ulPayload, dSendFor, std::move(vecArgs));
}

// What reached fakesink in an in-process run.
struct Delivered {
    uint64_t ullBuffers = 0;
    uint64_t ullBytes = 0;
    std::vector<uint64_t> vecHashes;  // FNV-1a of each of the first buffers
    uint64_t ullSent = 0;
    bool bEos = false;
};

void onHandoff(GstElement*, GstBuffer* pBuffer, GstPad*, gpointer pUser) {
    auto* d = static_cast<Delivered*>(pUser);
    GstMapInfo stMap;
    if (!gst_buffer_map(pBuffer, &stMap, GST_MAP_READ)) return;
    ++d->ullBuffers;
    d->ullBytes += stMap.size;
    if (d->vecHashes.size() < 20000) {
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < stMap.size; ++i) h = (h ^ stMap.data[i]) * 1099511628211ull;
        d->vecHashes.push_back(h);
    }
    gst_buffer_unmap(pBuffer, &stMap);
}

Delivered deliveredInProcess(Receiver e, size_t ulPayload) {
    Delivered d;
    FastSender objSender(Framing::Rfc4571, ulPayload);
    std::string strText = pipelineText(e, objSender.port()) + " ! fakesink name=sink sync=false signal-handoffs=true";
    GstElement* pPipeline = gst_parse_launch(strText.c_str(), nullptr);
    if (pPipeline == nullptr) return d;
    GstElement* pSink = gst_bin_get_by_name(GST_BIN(pPipeline), "sink");
    g_signal_connect(pSink, "handoff", G_CALLBACK(onHandoff), &d);
    gst_object_unref(pSink);
    objSender.start(0.2);
    gst_element_set_state(pPipeline, GST_STATE_PLAYING);
    GstBus* pBus = gst_element_get_bus(pPipeline);
    GstMessage* pMsg = gst_bus_timed_pop_filtered(pBus, 60 * GST_SECOND,
                                                  (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    d.bEos = pMsg != nullptr && GST_MESSAGE_TYPE(pMsg) == GST_MESSAGE_EOS;
    if (pMsg != nullptr) gst_message_unref(pMsg);
    gst_object_unref(pBus);
    gst_element_set_state(pPipeline, GST_STATE_NULL);
    gst_object_unref(pPipeline);
    objSender.join();
    d.ullSent = objSender.framesSent();
    return d;
}

bool checkIdenticalBuffers(Receiver eQw, size_t ulPayload) {
    Delivered q = deliveredInProcess(eQw, ulPayload);
    Delivered g = deliveredInProcess(Receiver::TcpClientSrc, ulPayload);
    size_t ulCommon = std::min(q.vecHashes.size(), g.vecHashes.size());
    bool bSame = ulCommon > 0 && std::equal(q.vecHashes.begin(), q.vecHashes.begin() + (long)ulCommon, g.vecHashes.begin());
    bool bOk = q.bEos && g.bEos && q.ullBuffers == q.ullSent && g.ullBuffers == g.ullSent &&
               q.ullBytes == q.ullSent * ulPayload && g.ullBytes == g.ullSent * ulPayload && bSame;
    std::printf("check %5zu B: %s %llu of %llu frames, tcpclientsrc %llu of %llu, first %zu buffers %s: %s\n",
                ulPayload, receiverName(eQw), (unsigned long long)q.ullBuffers, (unsigned long long)q.ullSent,
                (unsigned long long)g.ullBuffers, (unsigned long long)g.ullSent, ulCommon,
                bSame ? "identical" : "DIFFER", bOk ? "ok" : "FAILED");
    return bOk;
}

// Time to the first buffer: the peer listens and sends one RTP packet as
// soon as it has accepted; the time runs from the pipeline's change to
// PLAYING to the first buffer at fakesink (the element's open and connect,
// its first receive, and the push through the pipeline).
struct FirstBuffer {
    std::atomic<double> dAt{0};
};

void onFirstHandoff(GstElement*, GstBuffer*, GstPad*, gpointer pUser) {
    auto* p = static_cast<FirstBuffer*>(pUser);
    if (p->dAt.load() == 0) p->dAt.store(now());
}

// Seconds to the first buffer, or a negative value when none came.
double firstBufferOnce(Receiver e) {
    Socket objListen = listenOn(0, 4);
    const uint16_t usPort = localPort(objListen.get());
    std::string strText = pipelineText(e, usPort) + " ! fakesink name=sink sync=false signal-handoffs=true";
    GstElement* pPipeline = gst_parse_launch(strText.c_str(), nullptr);
    if (pPipeline == nullptr) return -1;
    FirstBuffer stFirst;
    GstElement* pSink = gst_bin_get_by_name(GST_BIN(pPipeline), "sink");
    g_signal_connect(pSink, "handoff", G_CALLBACK(onFirstHandoff), &stFirst);
    gst_object_unref(pSink);
    std::atomic<bool> bDone{false};
    std::thread objPeer([&] {
        Socket s = acceptWithin(objListen.get(), 10);
        if (!s.valid()) return;
        uint8_t acFrame[2 + 100];
        writeFrameHeader(acFrame, Framing::Rfc4571, 100);
        writeRtp(acFrame + 2, 100, 1, 0, 7);
        qwtest::sendAll(s.get(), acFrame, sizeof acFrame);
        while (!bDone.load()) sleepFor(0.001);
    });
    const double t0 = now();
    gst_element_set_state(pPipeline, GST_STATE_PLAYING);
    while (stFirst.dAt.load() == 0 && now() - t0 < 10) sleepFor(0.0001);
    const double dAt = stFirst.dAt.load();
    bDone.store(true);
    objPeer.join();
    gst_element_set_state(pPipeline, GST_STATE_NULL);
    gst_object_unref(pPipeline);
    return dAt == 0 ? -1 : dAt - t0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--short") {
            o.lRuns = 3;
            o.dWindow = 0.5;
            o.lFirstRuns = 10;
        } else if (a == "--runs" && i + 1 < argc) {
            o.lRuns = std::atoi(argv[++i]);
        } else if (a == "--window" && i + 1 < argc) {
            o.dWindow = std::atof(argv[++i]);
        } else if (a == "--out" && i + 1 < argc) {
            o.strOut = argv[++i];
        } else {
            std::fprintf(stderr, "usage: qw-gst-bench [--short] [--runs N] [--window S] [--out DIR]\n");
            return 2;
        }
    }
    // The element of this build tree, unless the caller points elsewhere.
    setenv("GST_PLUGIN_PATH", QW_GST_PLUGIN_DIR, 0);
    gst_init(nullptr, nullptr);
    if (!gstAvailable()) {
        std::printf("gst-launch-1.0 not found: nothing measured\n");
        return 0;
    }

    int lStatus = 0;
    for (size_t ul : kSizes) {
        for (Receiver e : {Receiver::QwTcpSrc, Receiver::QwTcpSrcOld}) {
            if (!checkIdenticalBuffers(e, ul)) lStatus = 1;
        }
    }

    std::FILE* pFigures = o.strOut.empty() ? nullptr : std::fopen((o.strOut + "/figures-qw-gst-bench.tsv").c_str(), "w");
    std::printf("time to the first buffer from PLAYING (peer listening, sends at once), %d tries each:\n",
                o.lFirstRuns);
    for (Receiver e : {Receiver::QwTcpSrc, Receiver::TcpClientSrc}) {
        std::vector<double> vecT;
        for (int i = 0; i < o.lFirstRuns; ++i) {
            double d = firstBufferOnce(e);
            if (d < 0) {
                std::printf("first buffer: %s: no buffer within 10 s\n", receiverName(e));
                lStatus = 1;
                break;
            }
            vecT.push_back(d);
        }
        if (vecT.empty()) continue;
        std::printf("first buffer %-28s median %.3f ms, worst %.3f ms\n", receiverName(e), median(vecT) * 1e3,
                    *std::max_element(vecT.begin(), vecT.end()) * 1e3);
    }

    std::FILE* pTsv = o.strOut.empty() ? nullptr : std::fopen((o.strOut + "/gst_element.tsv").c_str(), "w");
    if (pTsv != nullptr) std::fprintf(pTsv, "size\treceiver\tframes_per_s\tcpu_us_per_frame\tratio_fps\n");
    std::printf("%-6s %-28s %14s %14s %10s\n", "size", "receiver", "frames/s", "CPU us/frame", "runs");
    for (size_t ul : kSizes) {
        // Runs alternate between the receivers, so that all see the same
        // machine; each figure is the median, a ratio the median of the
        // ratios within the runs.
        std::map<Receiver, std::vector<double>> mapFps, mapCpu, mapRatio;
        for (int lRun = 0; lRun < o.lRuns; ++lRun) {
            std::map<Receiver, GstResult> mapRun;
            bool bAllOk = true;
            for (Receiver e : kReceivers) {
                GstResult r = timedRun(e, ul, o.dWindow);
                if (!r.bOk) {
                    std::printf("run failed: %s: %s\n", receiverName(e), r.strError.c_str());
                    lStatus = 1;
                    bAllOk = false;
                }
                mapRun[e] = r;
            }
            if (!bAllOk) continue;
            const double dGstFps = mapRun[Receiver::TcpClientSrc].framesPerSecond();
            for (Receiver e : kReceivers) {
                mapFps[e].push_back(mapRun[e].framesPerSecond());
                mapCpu[e].push_back(mapRun[e].cpuPerFrame() * 1e6);
                if (dGstFps > 0) mapRatio[e].push_back(mapRun[e].framesPerSecond() / dGstFps);
            }
        }
        for (Receiver e : kReceivers) {
            if (mapFps[e].empty()) continue;
            double dRatio = mapRatio[e].empty() ? 0 : median(mapRatio[e]);
            std::printf("%-6zu %-28s %14.0f %14.3f %10zu%s\n", ul, receiverName(e), median(mapFps[e]),
                        median(mapCpu[e]), mapFps[e].size(),
                        e != Receiver::TcpClientSrc ? fmt("   %.2fx the frames/s of tcpclientsrc", dRatio).c_str() : "");
            if (pFigures != nullptr && e != Receiver::TcpClientSrc && !mapRatio[e].empty()) {
                std::fprintf(pFigures, "gst-element %zu %s / tcpclientsrc fr/s\t%.3f\thigher\t2\n", ul, receiverName(e),
                             dRatio);
            }
            if (pTsv != nullptr) {
                std::fprintf(pTsv, "%zu\t%s\t%.0f\t%.3f\t%.3f\n", ul, receiverName(e), median(mapFps[e]),
                             median(mapCpu[e]), dRatio);
            }
        }
        const std::vector<double>& vecRatio = mapRatio[Receiver::QwTcpSrc];
        if ((ul == 1400 || ul == 200) && !vecRatio.empty()) {
            const double dGoal = ul == 1400 ? 1.8 : 1.0;
            double dRatio = median(vecRatio);
            std::printf("goal at %zu B: qwtcpsrc at least %.1fx the frames/s of tcpclientsrc ! rtpstreamdepay: %s (%.2fx)\n",
                        ul, dGoal, dRatio >= dGoal ? "met" : "MISSED", dRatio);
        }
    }
    if (pTsv != nullptr) std::fclose(pTsv);
    if (pFigures != nullptr) std::fclose(pFigures);
    return lStatus;
}
