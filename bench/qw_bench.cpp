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
//   5. time to first packet from openDestSource in both roles;
//   6. camera-like burst streams at 16..256 streams, one receiver process
//      each or one for all: the plug-in with the new and the old read
//      pattern, qwtcpsrc with either, and tcpclientsrc ! rtpstreamdepay.
//
// Every figure is the median of several runs. Loads stay on 127.0.0.1 and are
// bounded in count and time. The result tables go to stdout and, with --out,
// into DIR/results.md and DIR/throughput.tsv (for the plot).
//
// Each family is in a file of its own (throughput_bench.cpp, feeder_bench.cpp,
// paced_bench.cpp, idle_bench.cpp, memory_bench.cpp, first_packet_bench.cpp, burst_bench.cpp);
// this file reads the options, counts the log records and runs them in turn.
#include "bench_suite.h"
#include "qw_write_log.h"

using namespace qwbench;

namespace {

// Log records the plug-in keeps (level 3 and above) during the run, counted
// per benchmark family with the first few distinct texts of each. The sink
// only counts and, for a new text, keeps it, so that it adds little to the
// CPU time of the thread that logs.
struct FamilyLog {
    uint64_t aullLevels[5] = {0, 0, 0, 0, 0};
    std::map<std::string, uint64_t> mapTexts;  // "level text" (port prefix cut out) -> count
    uint64_t ullOtherTexts = 0;                // records past the texts kept
};

std::mutex g_objLogMutex;
std::map<std::string, FamilyLog> g_mapFamilyLogs;
std::string g_strFamily = "start";

void onLogRecord(const QwLogRecord* pstRecord, void*) {
    int lLevel = (int)pstRecord->eLevel;
    std::string strText = std::to_string(lLevel) + " " + pstRecord->pszText;
    size_t ulAt = strText.find("[PortID: ");
    if (ulAt != std::string::npos) strText.erase(ulAt, strText.find(']', ulAt) - ulAt + 2);
    std::lock_guard<std::mutex> objGuard(g_objLogMutex);
    FamilyLog& stLog = g_mapFamilyLogs[g_strFamily];
    ++stLog.aullLevels[lLevel >= 1 && lLevel <= 4 ? lLevel : 0];
    auto it = stLog.mapTexts.find(strText);
    if (it != stLog.mapTexts.end()) ++it->second;
    else if (stLog.mapTexts.size() < 16) stLog.mapTexts[strText] = 1;
    else ++stLog.ullOtherTexts;
}

// What a family may log at level 3 and above: the records its cases provoke
// on purpose (a refused connect, a server role's accept). Anything else, and
// any level-3 record, says that the benchmark did not measure what it shows.
bool expectedRecord(const std::string& strFamily, const std::string& strText) {
    static const std::map<std::string, std::vector<std::string>> kExpected = {
        {"idle", {"4 [CTcpConnectObj::recvDataPkt] failed to create tcp connect.",
                  "4 [CTcpNetSource::readDataPacket] failed to read data packet from tcp socket.",
                  "4 [CTcpConnectObj::acceptClient] Success to establish Tcp connect."}},
        {"first", {"4 [CTcpConnectObj::acceptClient] Success to establish Tcp connect."}},
    };
    auto it = kExpected.find(strFamily);
    if (it == kExpected.end()) return false;
    for (const std::string& s : it->second) {
        if (s == strText) return true;
    }
    return false;
}

// Runs one family with its log records counted apart; a record it should
// not have logged fails the run.
void runFamily(const Options& o, Report& rep, const std::string& strFamily, void (*fnSuite)(const Options&, Report&)) {
    if (!o.wants(strFamily)) return;
    {
        std::lock_guard<std::mutex> objGuard(g_objLogMutex);
        g_strFamily = strFamily;
    }
    fnSuite(o, rep);
    std::lock_guard<std::mutex> objGuard(g_objLogMutex);
    g_strFamily = "between families";
    const FamilyLog& stLog = g_mapFamilyLogs[strFamily];
    for (const auto& kv : stLog.mapTexts) {
        if (!expectedRecord(strFamily, kv.first)) {
            rep.failure(strFamily + ": the plug-in logged " + std::to_string(kv.second) + " record(s) \"" + kv.first +
                        "\" (level first)");
        }
    }
    if (stLog.ullOtherTexts != 0) {
        rep.failure(strFamily + ": the plug-in logged " + std::to_string(stLog.ullOtherTexts) +
                    " more record(s) of further texts");
    }
}

void usage() {
    std::cout << "usage: qw-bench [--short] [--runs N] [--window S] [--out DIR] [--plugin PATH] [--feeder PATH]\n"
                 "                [--only throughput,feeder,paced,idle,memory,first,burst] [--sizes 200,1400,...] [--no-gst]\n"
                 "                [--burst-streams 16,64,...] [--burst-runs N]\n";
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
        } else if (a == "--burst-streams") {
            std::stringstream ss(value());
            std::string s;
            while (std::getline(ss, s, ',')) o.vecBurstStreams.push_back(std::atoi(s.c_str()));
        } else if (a == "--burst-runs") {
            o.lBurstRuns = std::atoi(value().c_str());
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
        runFamily(o, rep, "throughput", suiteThroughput);
        runFamily(o, rep, "feeder", suiteFeeder);
        runFamily(o, rep, "paced", suitePaced);
        runFamily(o, rep, "idle", suiteIdle);
        runFamily(o, rep, "memory", suiteMemory);
        runFamily(o, rep, "first", suiteFirstPacket);
        runFamily(o, rep, "burst", suiteBurst);
    } catch (const std::exception& e) {
        rep.failure(std::string("exception: ") + e.what());
    }

    rep.section("Goals");
    for (const std::string& s : rep.vecGoals) rep.note(s);
    {
        std::lock_guard<std::mutex> objGuard(g_objLogMutex);
        rep.note("Log records the plug-in kept (level 3 or 4), per family (level, count, text):");
        for (const auto& kv : g_mapFamilyLogs) {
            const FamilyLog& stLog = kv.second;
            rep.note("  " + kv.first + ": level 3: " + std::to_string(stLog.aullLevels[3]) +
                     ", level 4: " + std::to_string(stLog.aullLevels[4]));
            for (const auto& t : stLog.mapTexts) rep.note("    " + std::to_string(t.second) + "x " + t.first);
        }
    }
    rep.note(fmt("Wall time: %.0f s.", now() - dStart));
    if (!o.strOut.empty()) {
        std::ofstream objMd(o.strOut + "/results.md");
        objMd << rep.objMd.str();
        std::ofstream objFigures(o.strOut + "/figures-qw-bench.tsv");
        objFigures << rep.objFigures.str();
    }
    if (rep.lFailures != 0) {
        std::cout << rep.lFailures << " functional failure(s)\n";
        return 1;
    }
    return 0;
}
