// qw-burst-rx: one receiver process of the burst benchmark, holding one or
// many camera-like streams from 127.0.0.1:PORT, every packet counted and
// checked (bench/burst_stream.h). The receiver is one of:
//   --plugin PATH          the plug-in in a plain host: one host thread per
//                          stream calling readDataPacket in a loop;
//   --qwtcpsrc PATH        qwtcpsrc plugin-path=PATH ! fakesink, per stream;
//   --tcpclientsrc         tcpclientsrc ! application/x-rtp-stream !
//                          rtpstreamdepay ! fakesink, per stream.
// The GStreamer streams are chains of one pipeline; a buffer probe on each
// fakesink counts and checks what reaches it.
//
// The benchmark drives it by lines on stdin, each answered on stdout:
//   count   ->  "<packets> <errors>" summed over the streams
//   quit    ->  "stream <ssrc> <packets>" per stream, then
//               "end <packets> <errors> <log records>" (the plug-in's records
//               at warning level and above), and the process exits.
// It prints "ready" once every stream is opened. Between commands its main
// thread blocks on stdin, so it adds no wake-up of its own to the streams'.
//
//   qw-burst-rx --port P --streams N (--plugin PATH | --qwtcpsrc PATH | --tcpclientsrc) [--full-check]
#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "burst_stream.h"
#include "qw_tcp_source/plugin_host.h"
#include "qw_write_log.h"

namespace {

using namespace qwbench;

// One stream's check, written by the thread that receives it and published
// for the main thread.
struct Slot {
    BurstCheck objCheck;
    std::atomic<uint64_t> ullPackets{0};
    std::atomic<uint64_t> ullErrors{0};
    std::atomic<uint32_t> ulStream{0};

    void see(const uint8_t* p, uint32_t ulLen) {
        objCheck.see(p, ulLen);
        ulStream.store(objCheck.ulStream, std::memory_order_relaxed);
        ullErrors.store(objCheck.ullErrors, std::memory_order_relaxed);
        ullPackets.store(objCheck.ullPackets, std::memory_order_release);
    }
};

std::atomic<uint64_t> g_ullFailures{0};    // read failures, pipeline errors
std::atomic<uint64_t> g_ullLogRecords{0};  // records the plug-in logged at warning level and above

// Counts what the plug-in logs; the records still go to stderr, the
// benchmark's log file, where a failed run's reason can be read.
void onLogRecord(const QwLogRecord* pstRecord, void*) {
    g_ullLogRecords.fetch_add(1, std::memory_order_relaxed);
    std::fprintf(stderr, "qw-burst-rx: plug-in record, level %d: %s\n", (int)pstRecord->eLevel, pstRecord->pszText);
}

// ---- the plug-in in a plain host -------------------------------------------------

class PluginStreams {
public:
    PluginStreams(const std::string& strPath, uint16_t usPort, std::vector<std::unique_ptr<Slot>>& vecSlots)
        : m_objPlugin(strPath) {
        if (!m_objPlugin.loaded()) throw std::runtime_error(m_objPlugin.error());
        qwhost::SourceSettings stSettings;
        stSettings.strRemoteIp = "127.0.0.1";
        stSettings.usRemotePort = usPort;
        for (size_t i = 0; i < vecSlots.size(); ++i) {
            m_vecSources.push_back(m_objPlugin.createSource(5000 + (uint32_t)i, "qw-burst-rx"));
            qwhost::Source& objSource = m_vecSources.back();
            if (!objSource.valid() || objSource.configure(stSettings) != qwhost::Status::Ok) {
                throw std::runtime_error("cannot create a source");
            }
            if (objSource.open() != qwhost::Status::Ok) throw std::runtime_error("openDestSource failed");
        }
        for (size_t i = 0; i < vecSlots.size(); ++i) {
            qwhost::Source* pSource = &m_vecSources[i];
            Slot* pSlot = vecSlots[i].get();
            m_vecThreads.emplace_back([this, pSource, pSlot] {
                // The packet area is left uninitialised, as a host's pool
                // memory is: only the pages a packet is written to count in
                // the process's resident memory.
                constexpr uint32_t kCapacity = 65536;
                std::unique_ptr<uint8_t[]> pDst(new uint8_t[kCapacity]);
                while (!m_bQuit.load(std::memory_order_relaxed)) {
                    uint32_t ulLen = 0;
                    qwhost::Status eResult = pSource->read(pDst.get(), kCapacity, ulLen);
                    if (eResult == qwhost::Status::Ok) {
                        pSlot->see(pDst.get(), ulLen);
                    } else if (eResult != qwhost::Status::Timeout) {
                        g_ullFailures.fetch_add(1);
                    }
                }
            });
        }
    }
    ~PluginStreams() {
        m_bQuit.store(true);
        for (std::thread& t : m_vecThreads) t.join();
        for (qwhost::Source& objSource : m_vecSources) objSource.close();
        m_vecSources.clear();  // deleted before the library unloads
    }

private:
    qwhost::PluginLibrary m_objPlugin;
    std::vector<qwhost::Source> m_vecSources;
    std::vector<std::thread> m_vecThreads;
    std::atomic<bool> m_bQuit{false};
};

// ---- GStreamer -------------------------------------------------------------------

GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* pInfo, gpointer pUser) {
    Slot* pSlot = static_cast<Slot*>(pUser);
    auto seeBuffer = [pSlot](GstBuffer* pBuffer) {
        GstMapInfo stMap;
        if (!gst_buffer_map(pBuffer, &stMap, GST_MAP_READ)) return;
        pSlot->see(stMap.data, (uint32_t)stMap.size);
        gst_buffer_unmap(pBuffer, &stMap);
    };
    if (GST_PAD_PROBE_INFO_TYPE(pInfo) & GST_PAD_PROBE_TYPE_BUFFER) {
        seeBuffer(GST_PAD_PROBE_INFO_BUFFER(pInfo));
    } else if (GST_PAD_PROBE_INFO_TYPE(pInfo) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* pList = GST_PAD_PROBE_INFO_BUFFER_LIST(pInfo);
        for (guint i = 0; i < gst_buffer_list_length(pList); ++i) seeBuffer(gst_buffer_list_get(pList, i));
    }
    return GST_PAD_PROBE_OK;
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* pMsg, gpointer) {
    if (GST_MESSAGE_TYPE(pMsg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(pMsg) == GST_MESSAGE_EOS) {
        GError* pError = nullptr;
        if (GST_MESSAGE_TYPE(pMsg) == GST_MESSAGE_ERROR) gst_message_parse_error(pMsg, &pError, nullptr);
        std::fprintf(stderr, "qw-burst-rx: %s from %s\n", pError != nullptr ? pError->message : "end of stream",
                     GST_OBJECT_NAME(GST_MESSAGE_SRC(pMsg)));
        if (pError != nullptr) g_error_free(pError);
        g_ullFailures.fetch_add(1);
    }
    gst_message_unref(pMsg);
    return GST_BUS_DROP;
}

class GstStreams {
public:
    GstStreams(const std::string& strSource, std::vector<std::unique_ptr<Slot>>& vecSlots) {
        std::string strText;
        for (size_t i = 0; i < vecSlots.size(); ++i) {
            strText += strSource + " ! fakesink name=sink" + std::to_string(i) + " sync=false async=false ";
        }
        GError* pError = nullptr;
        m_pPipeline = gst_parse_launch(strText.c_str(), &pError);
        if (m_pPipeline == nullptr || pError != nullptr) {
            throw std::runtime_error(std::string("pipeline: ") + (pError != nullptr ? pError->message : "?"));
        }
        for (size_t i = 0; i < vecSlots.size(); ++i) {
            GstElement* pSink = gst_bin_get_by_name(GST_BIN(m_pPipeline), ("sink" + std::to_string(i)).c_str());
            GstPad* pPad = gst_element_get_static_pad(pSink, "sink");
            gst_pad_add_probe(pPad, (GstPadProbeType)(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              &onBuffer, vecSlots[i].get(), nullptr);
            gst_object_unref(pPad);
            gst_object_unref(pSink);
        }
        GstBus* pBus = gst_element_get_bus(m_pPipeline);
        gst_bus_set_sync_handler(pBus, &onBusMessage, nullptr, nullptr);
        gst_object_unref(pBus);
        if (gst_element_set_state(m_pPipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            throw std::runtime_error("the pipeline does not start");
        }
    }
    ~GstStreams() {
        gst_element_set_state(m_pPipeline, GST_STATE_NULL);
        gst_object_unref(m_pPipeline);
    }

private:
    GstElement* m_pPipeline = nullptr;
};

void usage() {
    std::fprintf(stderr, "usage: qw-burst-rx --port P --streams N (--plugin PATH | --qwtcpsrc PATH | --tcpclientsrc) "
                         "[--full-check]\n");
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t usPort = 0;
    int lStreams = 1;
    std::string strPlugin, strElementPlugin;
    bool bTcpClientSrc = false, bFull = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool bHasValue = i + 1 < argc;
        if (a == "--port" && bHasValue) usPort = (uint16_t)std::atoi(argv[++i]);
        else if (a == "--streams" && bHasValue) lStreams = std::atoi(argv[++i]);
        else if (a == "--plugin" && bHasValue) strPlugin = argv[++i];
        else if (a == "--qwtcpsrc" && bHasValue) strElementPlugin = argv[++i];
        else if (a == "--tcpclientsrc") bTcpClientSrc = true;
        else if (a == "--full-check") bFull = true;
        else {
            usage();
            return 2;
        }
    }
    if (usPort == 0 || lStreams < 1 || (strPlugin.empty() && strElementPlugin.empty() && !bTcpClientSrc)) {
        usage();
        return 2;
    }
    std::vector<std::unique_ptr<Slot>> vecSlots;
    for (int i = 0; i < lStreams; ++i) {
        vecSlots.emplace_back(new Slot());
        vecSlots.back()->objCheck.bFull = bFull;
    }
    // What a host keeps: warnings and worse, on stderr (the benchmark's log file).
    CQWWriteLog::setMinLevel(QW_LOG_WARNING);
    CQWWriteLog::setFoldWindow(0);
    CQWWriteLog::setStderr(false);
    CQWWriteLog::setSink(&onLogRecord, nullptr);
    std::unique_ptr<PluginStreams> pPlugin;
    std::unique_ptr<GstStreams> pGst;
    try {
        if (!strPlugin.empty()) {
            pPlugin.reset(new PluginStreams(strPlugin, usPort, vecSlots));
        } else {
            gst_init(nullptr, nullptr);
            std::string strHost = " host=127.0.0.1 port=" + std::to_string(usPort);
            pGst.reset(new GstStreams(bTcpClientSrc ? "tcpclientsrc" + strHost +
                                                          " ! application/x-rtp-stream ! rtpstreamdepay"
                                                    : "qwtcpsrc" + strHost + " plugin-path=" + strElementPlugin,
                                      vecSlots));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qw-burst-rx: %s\n", e.what());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto totals = [&vecSlots](uint64_t& ullPackets, uint64_t& ullErrors) {
        ullPackets = 0;
        ullErrors = g_ullFailures.load();
        for (auto& p : vecSlots) {
            ullPackets += p->ullPackets.load(std::memory_order_acquire);
            ullErrors += p->ullErrors.load(std::memory_order_relaxed);
        }
    };
    char szLine[64];
    while (std::fgets(szLine, sizeof szLine, stdin) != nullptr) {
        uint64_t ullPackets = 0, ullErrors = 0;
        if (std::strncmp(szLine, "count", 5) == 0) {
            totals(ullPackets, ullErrors);
            std::printf("%llu %llu\n", (unsigned long long)ullPackets, (unsigned long long)ullErrors);
            std::fflush(stdout);
        } else if (std::strncmp(szLine, "quit", 4) == 0) {
            break;
        }
    }
    pPlugin.reset();
    pGst.reset();
    uint64_t ullPackets = 0, ullErrors = 0;
    totals(ullPackets, ullErrors);
    for (auto& p : vecSlots) {
        std::printf("stream %u %llu\n", p->ulStream.load(), (unsigned long long)p->ullPackets.load());
    }
    std::printf("end %llu %llu %llu\n", (unsigned long long)ullPackets, (unsigned long long)ullErrors,
                (unsigned long long)g_ullLogRecords.load());
    std::fflush(stdout);
    return 0;
}
