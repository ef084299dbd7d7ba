// qw-bench: memory per open source, in this process for the plug-in with the
// new and the old read pattern, and per stream of a whole receiver process
// (qw-burst-rx) for the plug-in, qwtcpsrc and tcpclientsrc ! rtpstreamdepay.
#include "bench_suite.h"
#include "paced_streams.h"
#include "rx_process.h"

namespace qwbench {

namespace {

constexpr int kSources = 256;
constexpr int kBurstFrames = 40;  // one write of 40 '$' frames of 1400 bytes: 56 KiB

struct MemoryStages {
    long long allRss[4] = {0, 0, 0, 0};    // before, open, after the burst, after close
    long long allAlloc[4] = {0, 0, 0, 0};
    bool bDelivered = false;
};

// kSources client-role sources of one plug-in: opened, then connected and
// handed one burst each, then closed and deleted. The host's packet area is
// allocated before the first figure, so only the sources are counted.
MemoryStages measureSources(const qwhost::PluginLibrary& objPlugin) {
    MemoryStages st;
    std::vector<uint8_t> vecDst(65536);
    Socket objListen = listenOn(0, 1024);
    uint16_t usPort = localPort(objListen.get());
    FrameStream objBurst = buildFrames(Framing::Dollar, 1400, kBurstFrames * 1404);
    std::vector<qwhost::Source> vecSources;
    vecSources.reserve((size_t)kSources);
    malloc_trim(0);
    st.allRss[0] = residentBytes();
    st.allAlloc[0] = allocatedBytes();
    qwhost::SourceSettings stSettings;
    stSettings.strRemoteIp = "127.0.0.1";
    stSettings.usRemotePort = usPort;
    for (int i = 0; i < kSources; ++i) {
        vecSources.push_back(objPlugin.createSource(g_ulNextPortID++, "qw-bench-mem"));
        if (!vecSources.back().valid() || vecSources.back().configure(stSettings) != qwhost::Status::Ok ||
            vecSources.back().open() != qwhost::Status::Ok) {
            return st;
        }
    }
    st.allRss[1] = residentBytes();
    st.allAlloc[1] = allocatedBytes();
    std::vector<Socket> vecPeers;
    std::thread objAcceptor([&] {
        for (int i = 0; i < kSources; ++i) {
            Socket p = acceptWithin(objListen.get(), 20.0);
            if (!p.valid()) return;
            qwtest::sendAll(p.get(), objBurst.vecBytes.data(), objBurst.vecBytes.size());
            vecPeers.push_back(std::move(p));
        }
    });
    std::vector<int> vecGot((size_t)kSources, 0);
    double dEnd = now() + 60.0;
    bool bAll = false;
    while (!bAll && now() < dEnd) {
        bAll = true;
        for (int i = 0; i < kSources; ++i) {
            if (vecGot[(size_t)i] >= kBurstFrames) continue;
            bAll = false;
            uint32_t ulLen = 0;
            if (vecSources[(size_t)i].read(vecDst.data(), (uint32_t)vecDst.size(), ulLen) == qwhost::Status::Ok) {
                ++vecGot[(size_t)i];
            }
        }
    }
    objAcceptor.join();
    st.bDelivered = bAll;
    st.allRss[2] = residentBytes();
    st.allAlloc[2] = allocatedBytes();
    for (qwhost::Source& objSource : vecSources) {
        objSource.close();
        objSource.reset();
    }
    malloc_trim(0);
    st.allRss[3] = residentBytes();
    st.allAlloc[3] = allocatedBytes();
    return st;
}

std::string perSource(long long d) { return fmt("%.1f KiB", (double)d / kSources / 1024.0); }

enum class ProcRx { PluginNew, PluginOld, QwTcpSrc, TcpClientSrc };

// Peak resident memory of one qw-burst-rx process holding lStreams camera-like
// streams, after a second of bursts; negative when it did not run.
long long receiverProcessRss(const Options& o, ProcRx e, int lStreams, const std::string& strLog) {
    std::unique_ptr<PacedStreams> pSender = PacedStreams::bursts(lStreams, 1);
    PacedStreams& objSender = *pSender;
    std::vector<std::string> vecArgs = {o.strBurstRx, "--port", std::to_string(objSender.port()), "--streams",
                                        std::to_string(lStreams)};
    switch (e) {
        case ProcRx::PluginNew: vecArgs.insert(vecArgs.end(), {"--plugin", o.strPlugin}); break;
        case ProcRx::PluginOld: vecArgs.insert(vecArgs.end(), {"--plugin", o.strLegacyPlugin}); break;
        case ProcRx::QwTcpSrc: vecArgs.insert(vecArgs.end(), {"--qwtcpsrc", o.strPlugin}); break;
        case ProcRx::TcpClientSrc: vecArgs.push_back("--tcpclientsrc"); break;
    }
    RxProcess objRx(vecArgs, strLog);
    if (objRx.line() != "ready" || !objSender.acceptAll(30.0)) return -1;
    objSender.start();
    sleepFor(1.0);
    // Every stream has had its bursts once its count has moved.
    double dEnd = now() + 20.0;
    for (;;) {
        objRx.send("count\n");
        const uint64_t ullGot = std::strtoull(objRx.line().c_str(), nullptr, 10);
        if (ullGot >= (uint64_t)lStreams * kBurstPackets * 10 || now() > dEnd) break;
        sleepFor(0.05);
    }
    const long long llRss = processPeakResidentBytes(objRx.pid());
    objSender.stop();
    objRx.send("quit\n");
    while (!objRx.line().empty()) {
    }
    objRx.reap();
    return llRss;
}

}  // namespace

void suiteMemory(const Options& o, Report& rep) {
    rep.section("Memory per open source (" + std::to_string(kSources) + " client-role sources in one host)");
    std::cout << "memory ..." << std::endl;
    struct Row {
        const char* pszName;
        MemoryStages st;
    };
    std::vector<Row> vecRows;
    vecRows.push_back({"new read", measureSources(plugin(o))});
    {
        qwhost::PluginLibrary objLegacy(o.strLegacyPlugin);
        if (objLegacy.loaded()) vecRows.push_back({"old read", measureSources(objLegacy)});
    }
    std::vector<std::vector<std::string>> vecTable;
    for (const Row& r : vecRows) {
        if (!r.st.bDelivered) rep.failure(std::string("memory, ") + r.pszName + ": not every source received its burst");
        const MemoryStages& st = r.st;
        vecTable.push_back({r.pszName, perSource(st.allRss[1] - st.allRss[0]), perSource(st.allRss[2] - st.allRss[0]),
                            perSource(st.allAlloc[2] - st.allAlloc[0]), perSource(st.allRss[3] - st.allRss[0]),
                            perSource(st.allAlloc[3] - st.allAlloc[0])});
    }
    rep.table({"plug-in", "RSS open", "RSS after a 56 KiB burst", "allocated after it", "RSS left after delete",
               "allocated left"},
              vecTable);
    rep.note("Per source, growth over the host before the sources were created. RSS counts the pages touched "
             "(/proc/self/statm); 'allocated' is what the allocator handed out (mallinfo2). Each source is "
             "opened, connected, and handed one write of 40 '$' frames of 1400 bytes, all delivered. The host's "
             "packet area is allocated before the first figure. Kernel socket buffers (600 KiB receive buffer "
             "requested per source) are kernel memory and not counted.");
    const MemoryStages& stNew = vecRows[0].st;
    const double dAfterBurst = (double)(stNew.allRss[2] - stNew.allRss[0]) / kSources;
    rep.figure("memory new read RSS after a burst KiB/source", dAfterBurst / 1024, false, 1.5);
    double dWorst = (double)std::max(std::max(stNew.allRss[1], stNew.allRss[2]) - stNew.allRss[0],
                                     stNew.allAlloc[2] - stNew.allAlloc[0]) /
                    kSources;
    rep.goal(dWorst <= 80 * 1024, "user-space memory per open source <= 80 KiB: " + fmt("%.1f KiB", dWorst / 1024));

    // Per stream of a whole receiver process: the difference between a
    // process of kBase + N streams and one of kBase, over N. kBase streams
    // take up what the process's start-up freed and keeps resident (the
    // GStreamer registry, first pools), which would otherwise hide the
    // first streams' cost.
    if (o.strBurstRx.empty()) return;
    const int kBase = 16;
    const int lMore = 128;  // fewer let start-up memory that was freed hide part of their cost
    const std::string strLog = o.strOut.empty() ? std::string("/dev/null") : o.strOut + "/burst-rx.log";
    if (!o.strGstPluginDir.empty()) setenv("GST_PLUGIN_PATH", o.strGstPluginDir.c_str(), 0);
    std::vector<std::pair<ProcRx, const char*>> vecKinds = {{ProcRx::PluginNew, "plug-in, new read (plain host)"},
                                                            {ProcRx::PluginOld, "plug-in, old read (plain host)"}};
    if (o.bGst && gstAvailable()) {
        vecKinds.push_back({ProcRx::QwTcpSrc, "qwtcpsrc ! fakesink (new read)"});
        vecKinds.push_back({ProcRx::TcpClientSrc, "tcpclientsrc ! rtpstreamdepay ! fakesink"});
    }
    std::vector<std::vector<std::string>> vecProc;
    for (const auto& k : vecKinds) {
        const long long llOne = receiverProcessRss(o, k.first, kBase, strLog);
        const long long llMany = receiverProcessRss(o, k.first, kBase + lMore, strLog);
        if (llOne < 0 || llMany < 0) {
            rep.failure(std::string("memory: the receiver process did not run: ") + k.second);
            continue;
        }
        const double dPerStream = (double)(llMany - llOne) / lMore / 1024.0;
        // The peers' memory is theirs: only the plug-in's is held to its last figure.
        if (k.first == ProcRx::PluginNew) rep.figure("memory process plug-in KiB/stream", dPerStream, false, 1.5);
        vecProc.push_back({k.second, fmt("%.0f KiB", (double)llOne / 1024.0), fmt("%.1f KiB", dPerStream)});
    }
    rep.table({"receiver process", "RSS with " + std::to_string(kBase) + " streams", "RSS per further stream"}, vecProc);
    rep.note("qw-burst-rx holding " + std::to_string(kBase) + " and then " + std::to_string(kBase) + " + " + std::to_string(lMore) +
             " camera-like streams (bursts of 14 RFC 4571 packets of 1400 bytes every 40 ms), its peak resident "
             "memory (VmHWM) after a second of bursts; per stream = the difference / " + std::to_string(lMore) +
             ". Each plug-in stream has a host thread of its own (its stack counts) and an untouched 64 KiB "
             "packet area; each GStreamer stream is a chain of one pipeline with its streaming thread.");
}

}  // namespace qwbench
