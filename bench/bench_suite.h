// What every benchmark family of qw-bench shares: the options of the run,
// the report the families write their tables into, the plug-in loaded once,
// medians of several runs, and the entry point of each family (one file
// each, named for it).
#ifndef QW_BENCH_SUITE_H
#define QW_BENCH_SUITE_H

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
#include "receivers.h"
#include "senders.h"

namespace qwbench {

// Carries a benchmark run from its settings to its printed figures. Each family function takes the
// same read-only Options and appends to the same Report, which writes tables, notes and failures
// to standard output and, in parallel, collects them as Markdown text. A family that needs a
// plug-in source gets it through configuredSource, which loads the library on first use through
// plugin. Repeated runs are reduced to one Median by medianOf before they become table cells. Goal
// lines and the failure count stay in the report's public fields until its owner reads them.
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
    std::string strLegacyPlugin = QW_LEGACY_PLUGIN_PATH;  // built with the old receive bound
    std::string strBurstRx = QW_BURST_RX_PATH;            // the burst family's receiver process
    std::string strGstPluginDir = QW_GST_PLUGIN_DIR;
    std::set<std::string> setOnly;
    std::vector<size_t> vecSizes = {200, 1400, 8000, 65000};
    std::vector<int> vecBurstStreams;  // empty: 16, 64, 256 (short mode: 64)
    int lBurstRuns = 0;                // 0: 3 (short mode: 1)
    // An empty set selects every family; otherwise the name must match an entry exactly.
    bool wants(const std::string& s) const { return setOnly.empty() || setOnly.count(s) != 0; }
};

// Inline, so that all source files including this header draw from one counter; atomic, so that
// two threads cannot draw the same number.
inline std::atomic<uint32_t> g_ulNextPortID{1000};

// The plug-in, loaded once and kept for the process.
inline const qwhost::PluginLibrary& plugin(const Options& o) {
    // The options count on the first successful call only: later calls return the same library
    // even if strPlugin differs. Initialisation of a local static is thread-safe, and if it
    // throws, the next call tries again.
    static qwhost::PluginLibrary* p = [&o] {
        auto* pLib = new qwhost::PluginLibrary(o.strPlugin);
        if (!pLib->loaded()) throw std::runtime_error(pLib->error());
        pLib->keepLoaded();
        return pLib;
    }();
    return *p;
}

// A source of the plug-in, initialised for the role and addresses (not yet opened).
inline qwhost::Source configuredSource(const Options& o, uint32_t ulPortID, const char* pszName, qwhost::Role eRole,
                                       uint16_t usLocalPort, const std::string& strRemoteIp, uint16_t usRemotePort) {
    qwhost::Source objSource = plugin(o).createSource(ulPortID, pszName);
    qwhost::SourceSettings stSettings;
    stSettings.eRole = eRole;
    stSettings.usLocalPort = usLocalPort;
    stSettings.strRemoteIp = strRemoteIp;
    stSettings.usRemotePort = usRemotePort;
    // The order matters: valid() is tested first, so configure() is not called on a source that
    // could not be created.
    if (!objSource.valid() || objSource.configure(stSettings) != qwhost::Status::Ok) {
        throw std::runtime_error(std::string("cannot create and initialise a source for ") + pszName);
    }
    return objSource;
}

// ---- report ------------------------------------------------------------------

struct Report {
    // The Markdown copy of what is printed; goal lines are not in it, they are kept apart in
    // vecGoals.
    std::ostringstream objMd;
    std::vector<std::string> vecGoals;
    int lFailures = 0;

    // Each table's heading says how busy the machine was when it began: on
    // a shared machine the figures move with it.
    void section(const std::string& strTitle) {
        std::string strLoad;
        std::ifstream objLoad("/proc/loadavg");
        std::string strOne, strFive, strFifteen;
        if (objLoad >> strOne >> strFive >> strFifteen) strLoad = " (load average " + strOne + " " + strFive + " " + strFifteen + ")";
        objMd << "\n### " << strTitle << strLoad << "\n\n";
        std::cout << "\n== " << strTitle << " ==" << strLoad << "\n";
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
    // A figure that bench/run.sh compares with the last one kept in
    // bench/reference.tsv: the run fails when it is worse than that by more
    // than dFactor (bHigherIsBetter: below reference / dFactor; otherwise
    // above reference x dFactor). Ratios measured side by side take a small
    // factor; absolute rates, which move with the machine and its load, a
    // large one.
    std::ostringstream objFigures;
    void figure(const std::string& strKey, double dValue, bool bHigherIsBetter, double dFactor) {
        objFigures << strKey << "\t" << dValue << "\t" << (bHigherIsBetter ? "higher" : "lower") << "\t" << dFactor
                   << "\n";
    }
    // A functional failure (lost frames, a receiver that got nothing): the
    // run exits non-zero.
    void failure(const std::string& s) {
        ++lFailures;
        std::cout << "FAILURE: " << s << "\n";
        objMd << "\n**FAILURE:** " << s << "\n";
    }
};

// Takes a share, not a percentage: 0.0123 gives "1.2300 %".
inline std::string pct(double dShare) { return fmt("%.4f %%", dShare * 100.0); }

// ---- figures of several runs -----------------------------------------------------

struct Median {
    double dFps = 0, dBps = 0, dCpuPerFrame = 0, dCpuShare = 0, dCallsPerFrame = 0;
    uint64_t ullGaps = 0, ullBadLen = 0;
    int lOk = 0;
    int lFailed = 0;       // runs that did not complete or did not deliver what was sent
    std::string strError;  // the last failed run's reason
};

inline Median medianOf(const std::vector<Measured>& vec) {
    Median r;
    std::vector<double> vecFps, vecBps, vecCpu, vecShare, vecCalls;
    for (const Measured& m : vec) {
        if (!m.bOk) {
            ++r.lFailed;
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

// ---- the benchmark families ------------------------------------------------------

void suiteThroughput(const Options& o, Report& rep);   // throughput_bench.cpp
void suiteFeeder(const Options& o, Report& rep);       // feeder_bench.cpp
void suitePaced(const Options& o, Report& rep);        // paced_bench.cpp
void suiteIdle(const Options& o, Report& rep);         // idle_bench.cpp
void suiteMemory(const Options& o, Report& rep);       // memory_bench.cpp
void suiteFirstPacket(const Options& o, Report& rep);  // first_packet_bench.cpp
void suiteBurst(const Options& o, Report& rep);        // burst_bench.cpp

}  // namespace qwbench

#endif
