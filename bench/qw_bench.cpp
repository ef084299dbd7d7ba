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
        if (o.wants("throughput")) suiteThroughput(o, rep);
        if (o.wants("feeder")) suiteFeeder(o, rep);
        if (o.wants("paced")) suitePaced(o, rep);
        if (o.wants("idle")) suiteIdle(o, rep);
        if (o.wants("memory")) suiteMemory(o, rep);
        if (o.wants("first")) suiteFirstPacket(o, rep);
        if (o.wants("burst")) suiteBurst(o, rep);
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
