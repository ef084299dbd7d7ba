// qw-bench: the end-to-end benchmark of the TCP source plug-in, in one run.
//
//   1. throughput of one client-role source fed as fast as possible, side by
//      side with the design-pattern baseline, the same without the poll, raw
//      loopback and GStreamer (in-benchmark sender), and cross-checked with
//      the feeder tool as the sender;
//   2. per-stream cost of 1..256 paced 4 Mbit/s sources, one host thread each;
//   3. idle cost (connected without data, waiting to connect, waiting to
//      accept);
//   4. memory per open source;
//   5. time to first packet from openDestSource in both roles.
//
// Every figure is the median of several runs. Loads stay on 127.0.0.1 and are
// bounded in count and time. The result tables go to stdout and, with --out,
// into DIR/results.md and DIR/throughput.tsv (for the plot).
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "bench_util.h"
#include "gst_peer.h"
#include "qw_write_log.h"
#include "receivers.h"
#include "senders.h"

using namespace qwbench;

namespace {

struct Options {
    bool bShort = false;
    int lRuns = 7;
    double dWindow = 2.0;      // measured seconds per throughput run
    double dWarm = 0.3;
    double dPacedWindow = 5.0;
    int lPacedRuns = 3;
    double dIdleWindow = 3.0;
    int lIdleRuns = 3;
    int lFirstPacketRuns = 20;
    bool bGst = true;
    std::string strOut;
    std::string strPlugin = QW_PLUGIN_PATH;
    std::string strFeeder = QW_FEEDER_PATH;
    std::set<std::string> setOnly;
    std::vector<size_t> vecSizes = {200, 1400, 8000, 65000};
    bool wants(const std::string& s) const { return setOnly.empty() || setOnly.count(s) != 0; }
};

// Log records the plug-in keeps (level 3 and above) during the run. The
// sink only counts them and keeps the first few texts, so that it adds
// little to the CPU time of the thread that logs.
std::atomic<uint64_t> g_aullLogLevels[5];
std::atomic<int> g_lLogTextsKept{0};
std::mutex g_objLogMutex;
std::vector<std::string> g_vecLogTexts;

void onLogRecord(const QwLogRecord* pstRecord, void*) {
    int lLevel = (int)pstRecord->eLevel;
    g_aullLogLevels[lLevel >= 1 && lLevel <= 4 ? lLevel : 0].fetch_add(1, std::memory_order_relaxed);
    if (g_lLogTextsKept.load(std::memory_order_relaxed) >= 8) return;
    std::lock_guard<std::mutex> objGuard(g_objLogMutex);
    std::string strText = std::to_string((int)pstRecord->eLevel) + " " + pstRecord->pszText;
    size_t ulAt = strText.find("[PortID: ");
    if (ulAt != std::string::npos) strText.erase(ulAt, strText.find(']', ulAt) - ulAt + 2);
    for (const std::string& s : g_vecLogTexts) {
        if (s == strText) return;
    }
    g_vecLogTexts.push_back(strText);
    g_lLogTextsKept.store((int)g_vecLogTexts.size());
}

std::atomic<uint32_t> g_ulNextPortID{1000};

const qwtest::PluginLoader& plugin(const Options& o) {
    static qwtest::PluginLoader* p = new qwtest::PluginLoader(o.strPlugin);
    return *p;
}

// ---- report ------------------------------------------------------------------

struct Report {
    std::ostringstream objMd;
    std::vector<std::string> vecGoals;
    int lFailures = 0;

    void section(const std::string& strTitle) {
        objMd << "\n### " << strTitle << "\n\n";
        std::cout << "\n== " << strTitle << " ==\n";
    }
    void table(const std::vector<std::string>& vecHead, const std::vector<std::vector<std::string>>& vecRows) {
        std::vector<size_t> vecWidth(vecHead.size());
        for (size_t i = 0; i < vecHead.size(); ++i) vecWidth[i] = vecHead[i].size();
        for (const auto& row : vecRows)
            for (size_t i = 0; i < row.size() && i < vecWidth.size(); ++i)
                vecWidth[i] = std::max(vecWidth[i], row[i].size());
        auto line = [&](const std::vector<std::string>& row, std::ostream& os, bool bMd) {
            for (size_t i = 0; i < vecHead.size(); ++i) {
                std::string s = i < row.size() ? row[i] : "";
                if (bMd) os << "| " << s << " ";
                else os << (i ? "  " : "") << s << std::string(vecWidth[i] - s.size(), ' ');
            }
            os << (bMd ? "|\n" : "\n");
        };
        line(vecHead, std::cout, false);
        for (const auto& row : vecRows) line(row, std::cout, false);
        line(vecHead, objMd, true);
        for (size_t i = 0; i < vecHead.size(); ++i) objMd << "|---";
        objMd << "|\n";
        for (const auto& row : vecRows) line(row, objMd, true);
    }
    void note(const std::string& s) {
        std::cout << s << "\n";
        objMd << "\n" << s << "\n";
    }
    void goal(bool bMet, const std::string& s) {
        std::string strLine = std::string(bMet ? "met   " : "MISSED") + "  " + s;
        vecGoals.push_back(strLine);
    }
    // A functional failure (lost frames, a receiver that got nothing): the
    // run exits non-zero.
    void failure(const std::string& s) {
        ++lFailures;
        std::cout << "FAILURE: " << s << "\n";
        objMd << "\n**FAILURE:** " << s << "\n";
    }
};

std::string pct(double dShare) { return fmt("%.4f %%", dShare * 100.0); }

// ---- 1. throughput -------------------------------------------------------------

enum class Rx { Plugin, Pattern, NoPoll, Raw, RawNonBlocking };

Measured runThroughputOnce(const Options& o, Rx eRx, Framing eFraming, size_t ulPayload) {
    FastSender objSender(eFraming, ulPayload);
    objSender.start();
    Measured m;
    SeqCheck objCheck;
    objCheck.ulWantLen = eFraming == Framing::ProgramStream ? 0 : ulPayload;
    SeqCheck* pCheck =
        eFraming == Framing::ProgramStream || eRx == Rx::Raw || eRx == Rx::RawNonBlocking ? nullptr : &objCheck;
    try {
        if (eRx == Rx::Plugin) {
            PluginClient objClient(plugin(o), g_ulNextPortID++, objSender.port());
            std::thread t([&] {
                m = measureWindow([&](uint8_t* p, uint32_t n) { return objClient.call(p, n); }, pCheck, o.dWarm,
                                  o.dWindow, pluginSysCalls);
            });
            t.join();
            objSender.stop();
        } else if (eRx == Rx::Raw || eRx == Rx::RawNonBlocking) {
            RawReceiver objRx(objSender.port(), eRx == Rx::RawNonBlocking);
            std::thread t([&] {
                m = measureWindow([&](uint8_t* p, uint32_t n) { return objRx.call(p, n); }, nullptr, o.dWarm,
                                  o.dWindow);
            });
            t.join();
            objSender.stop();
        } else {
            PatternReceiver objRx(objSender.port(), eRx == Rx::Pattern);
            std::thread t([&] {
                m = measureWindow([&](uint8_t* p, uint32_t n) { return objRx.call(p, n); }, pCheck, o.dWarm,
                                  o.dWindow);
            });
            t.join();
            objSender.stop();
        }
    } catch (const std::exception& e) {
        m.bOk = false;
        m.strError = e.what();
    }
    if (objSender.failed() && m.bOk) {
        m.bOk = false;
        m.strError = "sender failed";
    }
    return m;
}

struct Median {
    double dFps = 0, dBps = 0, dCpuPerFrame = 0, dCpuShare = 0, dCallsPerFrame = 0;
    uint64_t ullGaps = 0, ullBadLen = 0;
    int lOk = 0;
    std::string strError;
};

Median medianOf(const std::vector<Measured>& vec) {
    Median r;
    std::vector<double> vecFps, vecBps, vecCpu, vecShare, vecCalls;
    for (const Measured& m : vec) {
        if (!m.bOk) {
            r.strError = m.strError;
            continue;
        }
        ++r.lOk;
        vecCalls.push_back(m.ullFrames > 0 ? (double)m.ullSysCalls / (double)m.ullFrames : 0);
        vecFps.push_back(m.framesPerSecond());
        vecBps.push_back(m.bytesPerSecond());
        vecCpu.push_back(m.cpuPerFrame());
        vecShare.push_back(m.dSeconds > 0 ? m.dCpu / m.dSeconds : 0);
        r.ullGaps += m.ullGaps;
        r.ullBadLen += m.ullBadLen;
    }
    r.dFps = median(vecFps);
    r.dBps = median(vecBps);
    r.dCpuPerFrame = median(vecCpu);
    r.dCpuShare = median(vecShare);
    r.dCallsPerFrame = median(vecCalls);
    return r;
}

// Ratios of two receivers measured in the same run (back to back), one per
// run: their median, and their spread.
struct Paired {
    double dMedian = 0, dMin = 0, dMax = 0;
    int lRuns = 0;
    std::string text() const {
        if (lRuns == 0) return "-";
        return fmt("%.2f", dMedian) + (lRuns > 1 ? " (" + fmt("%.2f", dMin) + "-" + fmt("%.2f", dMax) + ")" : "");
    }
};

template <typename A, typename B>
Paired pairedRatio(const std::vector<A>& vecNum, const std::vector<B>& vecDen) {
    std::vector<double> vecRatios;
    for (size_t i = 0; i < vecNum.size() && i < vecDen.size(); ++i) {
        if (!vecNum[i].bOk || !vecDen[i].bOk || vecDen[i].framesPerSecond() <= 0) continue;
        vecRatios.push_back(vecNum[i].framesPerSecond() / vecDen[i].framesPerSecond());
    }
    Paired r;
    r.lRuns = (int)vecRatios.size();
    if (r.lRuns == 0) return r;
    r.dMedian = median(vecRatios);
    r.dMin = *std::min_element(vecRatios.begin(), vecRatios.end());
    r.dMax = *std::max_element(vecRatios.begin(), vecRatios.end());
    return r;
}

struct GstMedian {
    double dFps = 0, dCpuPerFrame = 0, dCpuShare = 0;
    int lOk = 0;
    std::string strError;
};

void suiteThroughput(const Options& o, Report& rep) {
    const std::vector<size_t>& vecSizes = o.vecSizes;
    const std::vector<Framing> vecFramings = {Framing::Dollar, Framing::Rfc4571};
    const std::vector<Rx> vecRx = {Rx::Plugin, Rx::Pattern, Rx::NoPoll};
    struct Key {
        Framing e;
        size_t ul;
        Rx rx;
        bool operator<(const Key& k) const {
            return std::tie(e, ul, rx) < std::tie(k.e, k.ul, k.rx);
        }
    };
    std::map<Key, std::vector<Measured>> mapRuns;
    std::map<size_t, std::vector<GstResult>> mapGst;
    bool bGst = o.bGst && gstAvailable();

    // Runs go round the cases, so that a noisy moment spreads over all.
    for (int r = 0; r < o.lRuns; ++r) {
        std::cout << "throughput run " << (r + 1) << "/" << o.lRuns << " ..." << std::endl;
        for (Framing e : vecFramings)
            for (size_t ul : vecSizes)
                for (Rx rx : vecRx) mapRuns[{e, ul, rx}].push_back(runThroughputOnce(o, rx, e, ul));
        for (Rx rx : vecRx) mapRuns[{Framing::ProgramStream, 0, rx}].push_back(runThroughputOnce(o, rx, Framing::ProgramStream, 0));
        mapRuns[{Framing::Dollar, 0, Rx::Raw}].push_back(runThroughputOnce(o, Rx::Raw, Framing::Dollar, 1400));
        mapRuns[{Framing::Dollar, 0, Rx::RawNonBlocking}].push_back(
            runThroughputOnce(o, Rx::RawNonBlocking, Framing::Dollar, 1400));
        if (bGst) {
            for (size_t ul : vecSizes) mapGst[ul].push_back(runGst(ul, o.dWindow));
        }
    }

    Median objRawBlocking = medianOf(mapRuns[{Framing::Dollar, 0, Rx::Raw}]);
    Median objRawNonBlocking = medianOf(mapRuns[{Framing::Dollar, 0, Rx::RawNonBlocking}]);
    // The limit is the faster of the two ways of reading.
    Median objRaw = objRawBlocking.dBps >= objRawNonBlocking.dBps ? objRawBlocking : objRawNonBlocking;
    std::map<size_t, GstMedian> mapGstMed;
    for (auto& kv : mapGst) {
        GstMedian g;
        std::vector<double> vecFps, vecCpu, vecShare;
        for (const GstResult& r : kv.second) {
            if (!r.bOk) {
                g.strError = r.strError;
                continue;
            }
            ++g.lOk;
            vecFps.push_back(r.framesPerSecond());
            vecCpu.push_back(r.cpuPerFrame());
            vecShare.push_back(r.dSeconds > 0 ? r.dCpu / r.dSeconds : 0);
        }
        g.dFps = median(vecFps);
        g.dCpuPerFrame = median(vecCpu);
        g.dCpuShare = median(vecShare);
        mapGstMed[kv.first] = g;
    }

    rep.section("Throughput: one client-role source, sender as fast as possible");
    std::vector<std::vector<std::string>> vecRows;
    std::ofstream objTsv;
    if (!o.strOut.empty()) {
        objTsv.open(o.strOut + "/throughput.tsv");
        objTsv << "# framing\tpayload\tplugin_fps\tpattern_fps\tnopoll_fps\traw_fps_equiv\tgst_fps\n";
    }
    bool bBaselineGoal = true;
    double dGstRatio1400 = 0;
    for (Framing e : {Framing::Dollar, Framing::Rfc4571, Framing::ProgramStream}) {
        std::vector<size_t> vecRowSizes = e == Framing::ProgramStream ? std::vector<size_t>{0} : vecSizes;
        for (size_t ul : vecRowSizes) {
            Median p = medianOf(mapRuns[{e, ul, Rx::Plugin}]);
            Median a = medianOf(mapRuns[{e, ul, Rx::Pattern}]);
            Median b = medianOf(mapRuns[{e, ul, Rx::NoPoll}]);
            for (const Median* pm : {&p, &a, &b}) {
                if (pm->lOk == 0) rep.failure(std::string(framingName(e)) + " " + std::to_string(ul) + ": " + pm->strError);
                if (pm->ullGaps != 0 || pm->ullBadLen != 0)
                    rep.failure(std::string(framingName(e)) + " " + std::to_string(ul) + ": " +
                                std::to_string(pm->ullGaps) + " sequence errors, " + std::to_string(pm->ullBadLen) +
                                " packets of a wrong length");
            }
            double dFrameLen = (double)(headerLen(e) + (ul == 0 ? 1320 : ul));
            double dRawFps = e == Framing::ProgramStream ? 0 : objRaw.dBps / dFrameLen;
            bool bHasGst = e == Framing::Rfc4571 && mapGstMed.count(ul) != 0 && mapGstMed[ul].lOk > 0;
            double dGst = bHasGst ? mapGstMed[ul].dFps : 0;
            const std::vector<Measured>& vecP = mapRuns[{e, ul, Rx::Plugin}];
            Paired objVsA = pairedRatio(vecP, mapRuns[{e, ul, Rx::Pattern}]);
            Paired objVsB = pairedRatio(vecP, mapRuns[{e, ul, Rx::NoPoll}]);
            Paired objVsGst = bHasGst ? pairedRatio(vecP, mapGst[ul]) : Paired();
            if (objVsA.dMedian < 0.9) bBaselineGoal = false;
            if (e == Framing::Rfc4571 && ul == 1400) dGstRatio1400 = objVsGst.dMedian;
            std::string strCase = std::string(framingName(e)) + " " + (ul == 0 ? std::string("pass-through") : std::to_string(ul));
            vecRows.push_back({strCase, human(p.dFps), fmt("%.0f", p.dBps / 1e6), fmt("%.0f", p.dCpuPerFrame * 1e9),
                               fmt("%.2f", p.dCallsPerFrame),
                               human(a.dFps), fmt("%.0f", a.dCpuPerFrame * 1e9), human(b.dFps), e == Framing::ProgramStream ? "-" : human(dRawFps),
                               bHasGst ? human(dGst) : "-", bHasGst ? fmt("%.0f", mapGstMed[ul].dCpuPerFrame * 1e9) : "-",
                               objVsA.text(), objVsB.text(), objVsGst.text()});
            if (objTsv.is_open() && e != Framing::ProgramStream) {
                objTsv << framingName(e) << "\t" << ul << "\t" << p.dFps << "\t" << a.dFps << "\t" << b.dFps << "\t"
                       << dRawFps << "\t" << (bHasGst ? dGst : 0) << "\n";
            }
        }
    }
    rep.table({"case", "plug-in fr/s", "MB/s", "CPU ns/fr", "calls/fr", "(a) poll+recv", "(a) CPU ns/fr", "(b) recv first",
               "(c) raw equiv",
               "(d) GStreamer", "GSt CPU ns/fr", "vs (a)", "vs (b)", "vs (d)"},
              vecRows);
    rep.note("Raw loopback, 64 KiB receives, no parsing: blocking " + fmt("%.0f", objRawBlocking.dBps / 1e6) +
             " MB/s, non-blocking with a poll only when a receive would block " +
             fmt("%.0f", objRawNonBlocking.dBps / 1e6) +
             " MB/s; '(c) raw equiv' is the faster of the two divided by the frame size (header included). "
             "Ratios are the median over the runs of the plug-in's frames/s over the other receiver's in the same "
             "run (back to back), with their range. MB/s counts delivered payload bytes; calls/fr is the plug-in's receives and polls per delivered "
             "packet. Pass-through rows deliver " +
             "what one receive brought (up to 1320 bytes per packet).");
    if (!bGst) rep.note("GStreamer: gst-launch-1.0 not found or disabled; column (d) is empty.");
    // GStreamer is a peer to compare with, not part of the product: when its
    // runs fail (not installed, a broken plug-in registry), say so and go on.
    bool bGstRan = false;
    for (auto& kv : mapGstMed) {
        if (kv.second.lOk > 0) bGstRan = true;
        else rep.note("GStreamer at " + std::to_string(kv.first) + " bytes did not run: " + kv.second.strError);
    }
    rep.goal(bBaselineGoal, "plug-in >= 0.9x the design-pattern baseline (a) at every frame size");
    if (bGstRan) rep.goal(dGstRatio1400 >= 1.6, "plug-in >= 1.6x GStreamer at 1400 bytes: " + fmt("%.2fx", dGstRatio1400));

    if (bGstRan) {
        uint64_t ullSent = 0, ullSeen = 0;
        bool bCountOk = checkGstFrameCount(1400, ullSent, ullSeen);
        rep.note("GStreamer frame-count check (fakesink silent=false -v, one line per buffer): sent " +
                 std::to_string(ullSent) + ", fakesink saw " + std::to_string(ullSeen) +
                 (bCountOk ? " - the sender's count is the delivered count." : " - MISMATCH."));
        if (!bCountOk) rep.failure("GStreamer frame count does not match the frames sent");
    }
}

// ---- 1b. the same receiver fed by the feeder tool ------------------------------------

// Starts qw-stream-feeder listening on 127.0.0.1:port with the arguments
// given; its summary line goes to strSummaryFile.
pid_t spawnFeeder(const Options& o, uint16_t usPort, const std::vector<std::string>& vecMore,
                  const std::string& strSummaryFile) {
    std::vector<std::string> vecArgs = {o.strFeeder, "--listen", "127.0.0.1:" + std::to_string(usPort), "--quiet"};
    vecArgs.insert(vecArgs.end(), vecMore.begin(), vecMore.end());
    std::vector<char*> vecArgv;
    for (std::string& str : vecArgs) vecArgv.push_back(&str[0]);
    vecArgv.push_back(nullptr);
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    posix_spawn_file_actions_addopen(&stActions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&stActions, 1, strSummaryFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&stActions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, o.strFeeder.c_str(), &stActions, nullptr, vecArgv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&stActions);
    return pid;
}

// True when a socket listens on 127.0.0.1 (or any address) at the port.
bool isListening(uint16_t usPort) {
    std::ifstream objIn("/proc/net/tcp");
    std::string strLine;
    char szPort[8];
    std::snprintf(szPort, sizeof szPort, ":%04X", usPort);
    while (std::getline(objIn, strLine)) {
        std::istringstream ss(strLine);
        std::string strSlot, strLocal, strRemote, strState;
        if (!(ss >> strSlot >> strLocal >> strRemote >> strState)) continue;
        if (strState == "0A" && strLocal.size() > 5 && strLocal.compare(strLocal.size() - 5, 5, szPort) == 0) {
            return true;
        }
    }
    return false;
}

std::string readFile(const std::string& strPath) {
    std::ifstream objIn(strPath);
    std::stringstream ss;
    ss << objIn.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// One plug-in source reading what the feeder sends; dRate 0: as fast as the
// feeder can (in 256 KiB writes).
Measured runWithFeeder(const Options& o, Framing e, size_t ulPayload, double dRate, std::string& strSummary) {
    Measured m;
    uint16_t usPort = freePort();
    char szPath[] = "/tmp/qw-bench-feeder-XXXXXX";
    int fd = mkstemp(szPath);
    if (fd >= 0) ::close(fd);
    double dDuration = o.dWarm + o.dWindow + 1.0;
    std::vector<std::string> vecMore = {"--framing", framingName(e), "--size", std::to_string(ulPayload),
                                        "--duration", fmt("%.2f", dDuration)};
    if (dRate > 0) {
        vecMore.push_back("--rate");
        vecMore.push_back(fmt("%.0f", dRate));
    } else {
        vecMore.push_back("--chunk");
        vecMore.push_back("262144");
    }
    pid_t pid = spawnFeeder(o, usPort, vecMore, szPath);
    if (pid < 0) {
        m.strError = "cannot start " + o.strFeeder;
        return m;
    }
    // Connect once the feeder listens (a connect would be its peer).
    double dListenBy = now() + 10;
    while (!isListening(usPort) && now() < dListenBy) sleepFor(0.002);
    {
        PluginClient objClient(plugin(o), g_ulNextPortID++, usPort);
        SeqCheck objCheck;
        objCheck.ulWantLen = ulPayload;
        std::thread t([&] {
            m = measureWindow([&](uint8_t* p, uint32_t n) { return objClient.call(p, n); }, &objCheck, o.dWarm,
                              o.dWindow);
        });
        t.join();
        // Read on until the feeder has sent its last frame (it prints its
        // summary then), so that it can finish its duration.
        std::vector<uint8_t> vecDst(65536);
        double dEnd = now() + dDuration + 10;
        while (readFile(szPath).empty() && now() < dEnd) {
            int64_t n = objClient.call(vecDst.data(), (uint32_t)vecDst.size());
            if (n >= 0) objCheck.see(vecDst.data(), (uint32_t)n);
        }
        m.ullGaps = objCheck.ullGaps;
        m.ullBadLen = objCheck.ullBadLen;
    }
    // The source is closed now; the feeder ends.
    int lStatus = 0;
    double dEnd = now() + 10;
    while (waitpid(pid, &lStatus, WNOHANG) != pid) {
        if (now() > dEnd) {
            ::kill(pid, SIGKILL);  // our own child, stuck
            waitpid(pid, &lStatus, 0);
            break;
        }
        sleepFor(0.005);
    }
    strSummary = readFile(szPath);
    ::unlink(szPath);
    return m;
}

void suiteFeeder(const Options& o, Report& rep) {
    if (o.strFeeder.empty() || ::access(o.strFeeder.c_str(), X_OK) != 0) {
        rep.section("Cross-check with the feeder tool");
        rep.note("qw-stream-feeder not found: skipped.");
        return;
    }
    rep.section("Cross-check with the feeder tool (qw-stream-feeder as the sender, plug-in receiving)");
    std::vector<std::vector<std::string>> vecRows;
    std::string strLastSummary;
    struct Case {
        Framing e;
        size_t ul;
        double dRate;
    };
    for (const Case& c : {Case{Framing::Rfc4571, 1400, 0}, Case{Framing::Dollar, 1400, 0},
                          Case{Framing::Rfc4571, 200, 0}, Case{Framing::Rfc4571, 1400, 4e6}}) {
        std::cout << "feeder: " << framingName(c.e) << " " << c.ul << (c.dRate > 0 ? " paced" : "") << " ..."
                  << std::endl;
        std::vector<Measured> vecRuns;
        for (int r = 0; r < (o.bShort ? 1 : 3); ++r) vecRuns.push_back(runWithFeeder(o, c.e, c.ul, c.dRate, strLastSummary));
        Median p = medianOf(vecRuns);
        std::string strCase = std::string(framingName(c.e)) + " " + std::to_string(c.ul) +
                              (c.dRate > 0 ? ", paced 4 Mbit/s" : ", as fast as the feeder sends");
        if (p.lOk == 0) rep.failure("feeder " + strCase + ": " + p.strError);
        if (p.ullGaps != 0 || p.ullBadLen != 0)
            rep.failure("feeder " + strCase + ": " + std::to_string(p.ullGaps) + " sequence errors");
        vecRows.push_back({strCase, human(p.dFps), fmt("%.0f", p.dBps / 1e6), fmt("%.0f", p.dCpuPerFrame * 1e9),
                           pct(p.dCpuShare), std::to_string(p.ullGaps)});
    }
    rep.table({"case", "plug-in fr/s", "MB/s", "CPU ns/fr", "receiver CPU (share of a core)", "seq errors"}, vecRows);
    rep.note("The feeder writes 256 KiB at a time when unpaced; it builds every packet as it goes, so these rows "
             "are limited by the feeder, not by the plug-in (compare the receiver's CPU share). Its --rate counts "
             "the framing bytes. Last feeder summary: " + strLastSummary);
}

// ---- 2. per-stream cost at 4 Mbit/s ----------------------------------------------

// Who reads a paced stream: the plug-in, or one of the baselines as the floor
// that the design's system calls set.
enum class PacedRx { Plugin, Pattern, NoPoll };

struct StreamThread {
    std::unique_ptr<PluginClient> pClient;
    std::unique_ptr<PatternReceiver> pBaseline;
    std::thread objThread;
    int lStream = -1;  // from the SSRC of the first packet
    uint64_t ullReceived = 0;
    SeqCheck objCheck;
    double t0 = 0, c0 = 0, t1 = 0, c1 = 0;
    uint64_t ullF0 = 0, ullF1 = 0;  // packets received at t0 and t1
    bool bStarted = false, bEnded = false;
    std::atomic<bool> bDone{false};

    int64_t call(uint8_t* p, uint32_t n) { return pClient ? pClient->call(p, n) : pBaseline->call(p, n); }
};

struct PacedResult {
    bool bOk = false;
    double dShare = 0;       // mean CPU share of one core per stream
    double dMaxShare = 0;
    double dCallsPerFrame = 0;  // plug-in: receives and polls per packet
    uint64_t ullSent = 0, ullLost = 0, ullGaps = 0, ullLate = 0;
    std::string strError;
};

// Phases: 0 warm-up, 1 measuring, 2 sender stopped (drain), 3 quit.
PacedResult runPacedOnce(const Options& o, PacedRx eRx, int lStreams, double dWarm, double dWindow) {
    PacedResult res;
    int lSendThreads = lStreams >= 64 ? 4 : 1;
    PacedSender objSender(lStreams, 4e6, 1400, lSendThreads);
    std::atomic<int> lPhase{0};
    std::vector<std::unique_ptr<StreamThread>> vecThreads;
    std::vector<uint64_t> vecSent((size_t)lStreams, 0);
    std::atomic<bool> bSentKnown{false};
    for (int i = 0; i < lStreams; ++i) {
        std::unique_ptr<StreamThread> p(new StreamThread());
        if (eRx == PacedRx::Plugin) {
            p->pClient.reset(new PluginClient(plugin(o), g_ulNextPortID++, objSender.port()));
        } else {
            p->pBaseline.reset(new PatternReceiver(objSender.port(), eRx == PacedRx::Pattern));
        }
        p->objCheck.ulWantLen = 1400;
        vecThreads.push_back(std::move(p));
    }
    for (auto& up : vecThreads) {
        StreamThread* s = up.get();
        s->objThread = std::thread([s, &lPhase, &vecSent, &bSentKnown] {
            std::vector<uint8_t> vecDst(65536);
            for (;;) {
                int lNow = lPhase.load(std::memory_order_relaxed);
                if (lNow >= 1 && !s->bStarted) {
                    s->bStarted = true;
                    s->t0 = now();
                    s->c0 = threadCpu();
                    s->ullF0 = s->ullReceived;
                }
                if (lNow >= 2 && !s->bEnded) {
                    s->bEnded = true;
                    s->t1 = now();
                    s->c1 = threadCpu();
                    s->ullF1 = s->ullReceived;
                }
                if (lNow >= 3) break;
                if (bSentKnown.load() && s->lStream >= 0 && s->ullReceived >= vecSent[(size_t)s->lStream]) {
                    s->bDone.store(true);
                }
                int64_t n = s->call(vecDst.data(), (uint32_t)vecDst.size());
                if (n < 0) continue;
                if (s->lStream < 0 && n >= 12) {
                    s->lStream = (int)(((uint32_t)vecDst[8] << 24) | ((uint32_t)vecDst[9] << 16) |
                                       ((uint32_t)vecDst[10] << 8) | vecDst[11]);
                }
                ++s->ullReceived;
                s->objCheck.see(vecDst.data(), (uint32_t)n);
            }
        });
    }
    if (!objSender.acceptAll(30.0)) {
        res.strError = "not every source connected";
        lPhase.store(3);
        for (auto& up : vecThreads) up->objThread.join();
        return res;
    }
    objSender.start();
    sleepFor(dWarm);
    uint64_t ullCalls0 = pluginSysCalls();
    lPhase.store(1);
    sleepFor(dWindow);
    lPhase.store(2);
    uint64_t ullCalls1 = pluginSysCalls();
    objSender.stop();
    for (int i = 0; i < lStreams; ++i) vecSent[(size_t)i] = objSender.sent(i);
    bSentKnown.store(true);
    double dDrainEnd = now() + 30.0;  // generous: a small, loaded machine catches up slowly
    for (auto& up : vecThreads) {
        while (!up->bDone.load() && now() < dDrainEnd) sleepFor(0.005);
    }
    lPhase.store(3);
    std::vector<double> vecShares;
    std::set<int> setStreams;
    for (auto& up : vecThreads) {
        up->objThread.join();
        StreamThread* s = up.get();
        if (s->lStream < 0 || s->lStream >= lStreams || !setStreams.insert(s->lStream).second) {
            res.strError = "a source read no stream, or a stream twice";
            continue;
        }
        uint64_t ullSent = vecSent[(size_t)s->lStream];
        res.ullSent += ullSent;
        if (s->ullReceived < ullSent) res.ullLost += ullSent - s->ullReceived;
        res.ullGaps += s->objCheck.ullGaps + s->objCheck.ullBadLen;
        double dShare = s->t1 > s->t0 ? (s->c1 - s->c0) / (s->t1 - s->t0) : 0;
        vecShares.push_back(dShare);
        res.dMaxShare = std::max(res.dMaxShare, dShare);
    }
    double dSum = 0;
    for (double d : vecShares) dSum += d;
    res.dShare = vecShares.empty() ? 0 : dSum / (double)vecShares.size();
    uint64_t ullWindowFrames = 0;
    for (auto& up : vecThreads) ullWindowFrames += up->ullF1 - up->ullF0;
    if (eRx == PacedRx::Plugin && ullWindowFrames > 0) {
        res.dCallsPerFrame = (double)(ullCalls1 - ullCalls0) / (double)ullWindowFrames;
    }
    res.ullLate = objSender.late();
    vecThreads.clear();  // closes and deletes the sources
    if (objSender.failed()) res.strError = "paced sender failed";
    res.bOk = res.strError.empty();
    return res;
}

void suitePaced(const Options& o, Report& rep) {
    rep.section("Per-stream cost: 4 Mbit/s of 1400-byte RTP (RFC 4571) per source, one host thread each");
    std::vector<std::vector<std::string>> vecRows;
    double dWorst = 0;
    bool bLossFree = true;
    const double dFramesPerSecond = 4e6 / 8 / 1400;
    for (int lStreams : {1, 16, 64, 256}) {
        std::cout << "paced: " << lStreams << " streams ..." << std::endl;
        std::map<PacedRx, std::vector<double>> mapShare;
        std::vector<double> vecMax, vecCalls;
        uint64_t ullSent = 0, ullLost = 0, ullGaps = 0, ullLate = 0;
        std::string strError;
        // The three receivers take turns, so that a noisy moment spreads over all.
        for (int r = 0; r < o.lPacedRuns; ++r) {
            for (PacedRx eRx : {PacedRx::Plugin, PacedRx::Pattern, PacedRx::NoPoll}) {
                PacedResult p = runPacedOnce(o, eRx, lStreams, o.bShort ? 0.3 : 1.0, o.dPacedWindow);
                if (!p.bOk) strError = p.strError;
                mapShare[eRx].push_back(p.dShare);
                if (eRx == PacedRx::Plugin) {
                    vecMax.push_back(p.dMaxShare);
                    vecCalls.push_back(p.dCallsPerFrame);
                }
                ullSent += p.ullSent;
                ullLost += p.ullLost;
                ullGaps += p.ullGaps;
                ullLate += p.ullLate;
            }
        }
        double dShare = median(mapShare[PacedRx::Plugin]);
        double dShareA = median(mapShare[PacedRx::Pattern]);
        double dShareB = median(mapShare[PacedRx::NoPoll]);
        dWorst = std::max(dWorst, dShare);
        if (ullLost != 0 || ullGaps != 0) bLossFree = false;
        if (!strError.empty()) rep.failure(std::to_string(lStreams) + " paced streams: " + strError);
        if (ullLost != 0 || ullGaps != 0)
            rep.failure(std::to_string(lStreams) + " paced streams: " + std::to_string(ullLost) + " frames lost, " +
                        std::to_string(ullGaps) + " sequence errors");
        vecRows.push_back({std::to_string(lStreams), pct(dShare), pct(median(vecMax)),
                           fmt("%.1f", dShare * 1e6 / dFramesPerSecond), fmt("%.2f", median(vecCalls)), pct(dShareA),
                           fmt("%.1f", dShareA * 1e6 / dFramesPerSecond), pct(dShareB),
                           fmt("%.2f", dShareA > 0 ? dShare / dShareA : 0), std::to_string(ullSent),
                           std::to_string(ullLost), std::to_string(ullGaps), std::to_string(ullLate)});
    }
    rep.table({"sources", "plug-in CPU/stream", "worst stream", "us/frame", "calls/fr", "(a) poll+recv", "(a) us/frame",
               "(b) recv first", "plug-in/(a)", "frames sent", "lost", "seq errors", "sender late"},
              vecRows);
    rep.note("CPU as a share of one core, from getrusage(RUSAGE_THREAD) of each host thread over the window, "
             "mean over the streams, median of " + std::to_string(o.lPacedRuns) + " run(s). (a) and (b) are the "
             "baseline receivers of the throughput table reading the same paced streams: the floor that the "
             "design's system calls set. Frames sent, lost and sequence errors are summed over all runs and all "
             "three receivers. calls/fr: the plug-in's receives and polls per packet ((a) makes 2). "
             "'sender late' counts packets the in-benchmark paced sender sent more than four "
             "intervals late.");
    rep.goal(dWorst <= 0.001, "a 4 Mbit/s stream costs <= 0.1 % of a core: worst median " + pct(dWorst));
    rep.goal(bLossFree, "256 sources (and 1, 16, 64) lose no frame");
}

// ---- 3. idle cost ------------------------------------------------------------------

enum class Idle { Connected, Refused, Unanswered, Accepting };

double runIdleOnce(const Options& o, Idle e, int lSources, double dWarm, double dWindow, std::string& strError) {
    Socket objListen;
    std::vector<Socket> vecPeers;
    std::vector<Socket> vecFill;
    std::atomic<bool> bStopAccept{false};
    std::thread objAcceptor;
    uint16_t usPort = 0;
    if (e == Idle::Connected) {
        objListen = listenLoopback(0, 1024);
        usPort = boundPort(objListen.get());
        objAcceptor = std::thread([&] {
            while (!bStopAccept.load() && (int)vecPeers.size() < lSources) {
                Socket s = acceptWithin(objListen.get(), 0.05);
                if (s.valid()) vecPeers.push_back(std::move(s));
            }
        });
    } else if (e == Idle::Refused) {
        usPort = freePort();  // nobody listens there
    } else if (e == Idle::Unanswered) {
        // A listener whose accept queue is full drops further handshakes, so
        // the sources' connects stay pending.
        objListen = listenLoopback(0, 0);
        usPort = boundPort(objListen.get());
        for (int i = 0; i < 2; ++i) {
            Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            setNonBlocking(s.get());
            sockaddr_in a = loopbackAddr(usPort);
            ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            vecFill.push_back(std::move(s));
        }
        sleepFor(0.05);
    }
    std::vector<CISourceFilter*> vecSources;
    std::vector<uint32_t> vecIds;
    for (int i = 0; i < lSources; ++i) {
        uint32_t ulId = g_ulNextPortID++;
        CISourceFilter* p = plugin(o).create(ulId, "qw-bench-idle");
        if (e == Idle::Accepting) {
            p->initSource(PROTOCOL_TCP_SERVER);
            p->setLocalAddr("0.0.0.0", 0);  // a port of the system's choice: nobody connects
            p->setRemoteAddr("", 0);
        } else {
            p->initSource(PROTOCOL_TCP_CLIENT);
            p->setLocalAddr("0.0.0.0", 0);
            p->setRemoteAddr("127.0.0.1", usPort);
        }
        if (p->openDestSource() != ERR_OK) strError = "openDestSource failed";
        vecSources.push_back(p);
        vecIds.push_back(ulId);
    }
    std::atomic<int> lPhase{0};
    std::vector<double> vecShare((size_t)lSources, 0);
    std::vector<uint64_t> vecPackets((size_t)lSources, 0);
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < lSources; ++i) {
        vecThreads.emplace_back([&, i] {
            uint8_t acBuf[2048];
            double t0 = 0, c0 = 0;
            bool bStarted = false;
            for (;;) {
                int lNow = lPhase.load();
                if (lNow == 1 && !bStarted) {
                    bStarted = true;
                    t0 = now();
                    c0 = threadCpu();
                }
                if (lNow == 2) {
                    if (bStarted) vecShare[(size_t)i] = (threadCpu() - c0) / (now() - t0);
                    return;
                }
                CMediaPacket objPacket(acBuf, sizeof acBuf);
                if (vecSources[(size_t)i]->readDataPacket(&objPacket) == ERR_OK) ++vecPackets[(size_t)i];
            }
        });
    }
    sleepFor(dWarm);
    lPhase.store(1);
    sleepFor(dWindow);
    lPhase.store(2);
    for (std::thread& t : vecThreads) t.join();
    bStopAccept.store(true);
    if (objAcceptor.joinable()) objAcceptor.join();
    if (e == Idle::Connected && (int)vecPeers.size() != lSources) strError = "not every source connected";
    for (size_t i = 0; i < vecSources.size(); ++i) {
        vecSources[i]->closeDestSource();
        plugin(o).destroy(vecIds[i]);
        if (vecPackets[i] != 0) strError = "an idle source delivered a packet";
    }
    double dSum = 0;
    for (double d : vecShare) dSum += d;
    return dSum / (double)lSources;
}

// The floor: host threads that do nothing but the design's timed poll on an
// idle connected socket (15 ms) or a listening socket (50 ms).
double runIdleFloorOnce(int lPollMs, int lSources, double dWarm, double dWindow) {
    Socket objListen = listenLoopback(0, 1024);
    std::vector<Socket> vecClients, vecPeers;
    for (int i = 0; i < lSources && lPollMs == 15; ++i) {
        vecClients.push_back(connectLoopback(boundPort(objListen.get())));
        vecPeers.push_back(acceptWithin(objListen.get(), 5));
    }
    std::atomic<int> lPhase{0};
    std::vector<double> vecShare((size_t)lSources, 0);
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < lSources; ++i) {
        int fd = lPollMs == 15 ? vecClients[(size_t)i].get() : objListen.get();
        vecThreads.emplace_back([&, i, fd] {
            double t0 = 0, c0 = 0;
            bool bStarted = false;
            for (;;) {
                int lNow = lPhase.load();
                if (lNow == 1 && !bStarted) {
                    bStarted = true;
                    t0 = now();
                    c0 = threadCpu();
                }
                if (lNow == 2) {
                    if (bStarted) vecShare[(size_t)i] = (threadCpu() - c0) / (now() - t0);
                    return;
                }
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, lPollMs);
            }
        });
    }
    sleepFor(dWarm);
    lPhase.store(1);
    sleepFor(dWindow);
    lPhase.store(2);
    for (std::thread& t : vecThreads) t.join();
    double dSum = 0;
    for (double d : vecShare) dSum += d;
    return dSum / (double)lSources;
}

void suiteIdle(const Options& o, Report& rep) {
    int lSources = o.bShort ? 16 : 64;
    rep.section("Idle cost per source (" + std::to_string(lSources) + " sources, one host thread each)");
    std::vector<std::vector<std::string>> vecRows;
    double dConnected = 0;
    const std::vector<std::pair<Idle, std::string>> vecCases = {
        {Idle::Connected, "connected, no data"},
        {Idle::Refused, "waiting to connect (refused: nobody listens)"},
        {Idle::Unanswered, "waiting to connect (handshake unanswered)"},
        {Idle::Accepting, "waiting to accept (server role, no peer)"}};
    for (const auto& c : vecCases) {
        std::cout << "idle: " << c.second << " ..." << std::endl;
        std::vector<double> vecShare;
        std::string strError;
        for (int r = 0; r < o.lIdleRuns; ++r) {
            vecShare.push_back(runIdleOnce(o, c.first, lSources, 0.3, o.dIdleWindow, strError));
        }
        if (!strError.empty()) rep.failure(c.second + ": " + strError);
        double dShare = median(vecShare);
        if (c.first == Idle::Connected) dConnected = dShare;
        vecRows.push_back({c.second, pct(dShare)});
    }
    for (int lMs : {15, 50}) {
        std::vector<double> vecShare;
        for (int r = 0; r < o.lIdleRuns; ++r) vecShare.push_back(runIdleFloorOnce(lMs, lSources, 0.3, o.dIdleWindow));
        vecRows.push_back({"floor: a thread doing nothing but poll(" + std::to_string(lMs) + " ms)" +
                               (lMs == 15 ? " on an idle connection" : " on a listening socket"),
                           pct(median(vecShare))});
    }
    rep.table({"state", "CPU per source (share of a core)"}, vecRows);
    rep.note("Each source is driven by its own host thread calling readDataPacket in a loop; CPU from "
             "getrusage(RUSAGE_THREAD). A connected idle source makes one 15 ms poll per call, a source waiting "
             "to accept or for an unanswered handshake one 50 ms poll, and a refused connect one attempt and a "
             "15 ms sleep (with its two level-4 messages) per call. The floor rows are bare poll loops: what the "
             "design's time-outs cost on this machine before any code of the plug-in runs.");
    rep.goal(dConnected <= 0.0005, "an idle connected source costs <= 0.05 % of a core: " + pct(dConnected));
}

// ---- 4. memory -----------------------------------------------------------------------

void suiteMemory(const Options& o, Report& rep) {
    const int lSources = 256;
    rep.section("Memory per open source (" + std::to_string(lSources) + " client-role sources)");
    std::cout << "memory ..." << std::endl;
    plugin(o);
    Socket objListen = listenLoopback(0, 1024);
    uint16_t usPort = boundPort(objListen.get());
    malloc_trim(0);
    long long llRss0 = residentBytes(), llAlloc0 = allocatedBytes();
    std::vector<CISourceFilter*> vecSources;
    std::vector<uint32_t> vecIds;
    for (int i = 0; i < lSources; ++i) {
        uint32_t ulId = g_ulNextPortID++;
        CISourceFilter* p = plugin(o).create(ulId, "qw-bench-mem");
        p->initSource(PROTOCOL_TCP_CLIENT);
        p->setLocalAddr("0.0.0.0", 0);
        p->setRemoteAddr("127.0.0.1", usPort);
        p->openDestSource();
        vecSources.push_back(p);
        vecIds.push_back(ulId);
    }
    long long llRss1 = residentBytes(), llAlloc1 = allocatedBytes();

    // Connect each source and stream 1400-byte frames through it, so that
    // its buffers are in use.
    std::vector<Socket> vecPeers;
    std::thread objAcceptor([&] {
        FrameStream s = buildFrames(Framing::Dollar, 1400, 40 * 1404);
        for (int i = 0; i < lSources; ++i) {
            Socket p = acceptWithin(objListen.get(), 20.0);
            if (!p.valid()) return;
            ::send(p.get(), s.vecBytes.data(), s.vecBytes.size(), MSG_NOSIGNAL);
            vecPeers.push_back(std::move(p));
        }
    });
    std::vector<int> vecGot((size_t)lSources, 0);
    std::vector<uint8_t> vecDst(65536);
    double dEnd = now() + 60.0;
    bool bAll = false;
    while (!bAll && now() < dEnd) {
        bAll = true;
        for (int i = 0; i < lSources; ++i) {
            if (vecGot[(size_t)i] >= 40) continue;
            bAll = false;
            CMediaPacket objPacket(vecDst.data(), (uint32_t)vecDst.size());
            if (vecSources[(size_t)i]->readDataPacket(&objPacket) == ERR_OK) ++vecGot[(size_t)i];
        }
    }
    objAcceptor.join();
    long long llRss2 = residentBytes(), llAlloc2 = allocatedBytes();
    for (size_t i = 0; i < vecSources.size(); ++i) {
        vecSources[i]->closeDestSource();
        plugin(o).destroy(vecIds[i]);
    }
    malloc_trim(0);
    long long llRss3 = residentBytes(), llAlloc3 = allocatedBytes();
    if (!bAll) rep.failure("memory: not every source received its frames");

    auto perSource = [&](long long d) { return fmt("%.1f KiB", (double)d / lSources / 1024.0); };
    rep.table({"stage", "RSS growth / source", "allocated / source"},
              {{"open (socket set up, not connected)", perSource(llRss1 - llRss0), perSource(llAlloc1 - llAlloc0)},
               {"connected, 40 frames of 1400 bytes delivered", perSource(llRss2 - llRss0), perSource(llAlloc2 - llAlloc0)},
               {"after close and delete (left over)", perSource(llRss3 - llRss0), perSource(llAlloc3 - llAlloc0)}});
    rep.note("RSS counts the pages touched; 'allocated' is what the allocator handed out (mallinfo2), the bound "
             "that RSS reaches once a stream has filled the whole 65528-byte parse buffer. Kernel socket buffers "
             "(600 KiB receive buffer requested per source) are kernel memory and not counted.");
    double dWorst = (double)std::max(std::max(llRss1, llRss2) - llRss0, llAlloc2 - llAlloc0) / lSources;
    rep.goal(dWorst <= 80 * 1024, "user-space memory per open source <= 80 KiB: " + fmt("%.1f KiB", dWorst / 1024));
}

// ---- 5. time to first packet --------------------------------------------------------------

double firstPacketOnce(const Options& o, bool bServer, std::string& strError) {
    uint8_t acFrame[4 + 100];
    writeFrameHeader(acFrame, Framing::Dollar, 100);
    writeRtp(acFrame + 4, 100, 1, 0, 7);
    uint32_t ulId = g_ulNextPortID++;
    CISourceFilter* p = plugin(o).create(ulId, "qw-bench-first");
    std::atomic<bool> bOpened{false};
    std::thread objPeer;
    Socket objListen;
    uint16_t usPort = 0;
    if (bServer) {
        usPort = freePort();
        p->initSource(PROTOCOL_TCP_SERVER);
        p->setLocalAddr("0.0.0.0", usPort);
        p->setRemoteAddr("", 0);
        objPeer = std::thread([&] {
            while (!bOpened.load()) {
            }
            Socket s;
            double dEnd = now() + 10;
            while (!s.valid() && now() < dEnd) s = connectLoopback(usPort, 0);
            if (s.valid()) {
                ::send(s.get(), acFrame, sizeof acFrame, MSG_NOSIGNAL);
                sleepFor(0.2);
            }
        });
    } else {
        objListen = listenLoopback(0, 4);
        usPort = boundPort(objListen.get());
        p->initSource(PROTOCOL_TCP_CLIENT);
        p->setLocalAddr("0.0.0.0", 0);
        p->setRemoteAddr("127.0.0.1", usPort);
        objPeer = std::thread([&] {
            Socket s = acceptWithin(objListen.get(), 10);
            if (s.valid()) {
                ::send(s.get(), acFrame, sizeof acFrame, MSG_NOSIGNAL);
                sleepFor(0.2);
            }
        });
    }
    uint8_t acBuf[2048];
    double t0 = now();
    if (p->openDestSource() != ERR_OK) strError = "openDestSource failed";
    bOpened.store(true);
    double t1 = 0;
    while (now() - t0 < 10) {
        CMediaPacket objPacket(acBuf, sizeof acBuf);
        if (p->readDataPacket(&objPacket) == ERR_OK) {
            t1 = now();
            break;
        }
    }
    objPeer.join();
    p->closeDestSource();
    plugin(o).destroy(ulId);
    if (t1 == 0) {
        strError = "no first packet within 10 s";
        return 0;
    }
    return t1 - t0;
}

void suiteFirstPacket(const Options& o, Report& rep) {
    rep.section("Time to first packet from openDestSource (peer sends at once)");
    std::cout << "first packet ..." << std::endl;
    std::vector<std::vector<std::string>> vecRows;
    for (bool bServer : {false, true}) {
        std::vector<double> vecT;
        std::string strError;
        for (int i = 0; i < o.lFirstPacketRuns; ++i) vecT.push_back(firstPacketOnce(o, bServer, strError));
        if (!strError.empty()) rep.failure(std::string("first packet: ") + strError);
        std::sort(vecT.begin(), vecT.end());
        vecRows.push_back({bServer ? "server role (peer connects after open)" : "client role (peer listening)",
                           fmt("%.3f ms", median(vecT) * 1e3), fmt("%.3f ms", vecT.back() * 1e3)});
    }
    rep.table({"role", "median", "worst of " + std::to_string(o.lFirstPacketRuns)}, vecRows);
}

void usage() {
    std::cout << "usage: qw-bench [--short] [--runs N] [--window S] [--out DIR] [--plugin PATH] [--feeder PATH]\n"
                 "                [--only throughput,feeder,paced,idle,memory,first] [--sizes 200,1400,...] [--no-gst]\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--short") {
            o.bShort = true;
            o.lRuns = 3;
            o.dWindow = 0.25;
            o.dWarm = 0.05;
            o.dPacedWindow = 1.0;
            o.lPacedRuns = 1;
            o.dIdleWindow = 1.0;
            o.lIdleRuns = 1;
            o.lFirstPacketRuns = 10;
        } else if (a == "--runs") {
            o.lRuns = std::atoi(value().c_str());
        } else if (a == "--window") {
            o.dWindow = std::atof(value().c_str());
        } else if (a == "--out") {
            o.strOut = value();
        } else if (a == "--feeder") {
            o.strFeeder = value();
        } else if (a == "--plugin") {
            o.strPlugin = value();
        } else if (a == "--sizes") {
            o.vecSizes.clear();
            std::stringstream ss(value());
            std::string s;
            while (std::getline(ss, s, ',')) o.vecSizes.push_back((size_t)std::atol(s.c_str()));
        } else if (a == "--no-gst") {
            o.bGst = false;
        } else if (a == "--only") {
            std::stringstream ss(value());
            std::string s;
            while (std::getline(ss, s, ',')) o.setOnly.insert(s);
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }
    rlimit stLimit;
    if (getrlimit(RLIMIT_NOFILE, &stLimit) == 0 && stLimit.rlim_cur < 4096) {
        stLimit.rlim_cur = std::min<rlim_t>(stLimit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &stLimit);
    }
    // Keep what a host would see at warning level and above, counted: every
    // record the plug-in hands over, so folding of repeats is off.
    CQWWriteLog::setMinLevel(QW_LOG_WARNING);
    CQWWriteLog::setFoldWindow(0);
    CQWWriteLog::setStderr(false);
    CQWWriteLog::setSink(&onLogRecord, nullptr);

    Report rep;
    double dStart = now();
    std::cout << "qw-bench " << (o.bShort ? "(short mode)" : "") << ": " << o.lRuns << " runs per throughput case, "
              << o.dWindow << " s measured each; plug-in " << o.strPlugin << std::endl;
    try {
        if (o.wants("throughput")) suiteThroughput(o, rep);
        if (o.wants("feeder")) suiteFeeder(o, rep);
        if (o.wants("paced")) suitePaced(o, rep);
        if (o.wants("idle")) suiteIdle(o, rep);
        if (o.wants("memory")) suiteMemory(o, rep);
        if (o.wants("first")) suiteFirstPacket(o, rep);
    } catch (const std::exception& e) {
        rep.failure(std::string("exception: ") + e.what());
    }

    rep.section("Goals");
    for (const std::string& s : rep.vecGoals) rep.note(s);
    {
        std::lock_guard<std::mutex> objGuard(g_objLogMutex);
        rep.note("Log records kept (level 3 or 4) during the run: level 3: " +
                 std::to_string(g_aullLogLevels[3].load()) + ", level 4: " + std::to_string(g_aullLogLevels[4].load()) +
                 (g_vecLogTexts.empty() ? "" : "; first distinct texts (level, text):"));
        for (const std::string& s : g_vecLogTexts) rep.note("    " + s);
    }
    rep.note(fmt("Wall time: %.0f s.", now() - dStart));
    if (!o.strOut.empty()) {
        std::ofstream objMd(o.strOut + "/results.md");
        objMd << rep.objMd.str();
    }
    if (rep.lFailures != 0) {
        std::cout << rep.lFailures << " functional failure(s)\n";
        return 1;
    }
    return 0;
}
