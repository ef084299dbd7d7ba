// qw-bench: camera-like streams (every 40 ms a burst of 14 RFC 4571 packets
// of 1400 bytes) at 16, 64 and 256 streams, each received by
//   - the plug-in in a plain host (the new read pattern and the old one,
//     the plug-in built with the old receive bound),
//   - qwtcpsrc ! fakesink (with either plug-in, through plugin-path),
//   - tcpclientsrc ! application/x-rtp-stream ! rtpstreamdepay ! fakesink,
// one receiver process (qw-burst-rx) per stream, or one holding all streams.
// Each run measures the receivers connected and idle, then streaming; every
// packet is counted. CPU comes from the kernel's run time of every thread
// (/proc/PID/task/*/schedstat), system calls from perf stat's count of the
// raw_syscalls:sys_enter trace point over the same window.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>

#include "bench_suite.h"
#include "paced_streams.h"
#include "rx_process.h"

// Starts paced burst streams, has five kinds of receiver process take them, and reports CPU,
// system calls and packet loss per stream. suiteBurst first checks each receiver in a small
// byte-checking run, then lets them take turns for each stream count and process layout. Each turn
// is one runBurstOnce, which spawns the receivers, talks to them line by line ("ready", "count",
// "quit") and calls measureProcesses around an idle and a streaming window. The order matters: the
// sender's port goes into the receivers' arguments, and the streams must be connected before the
// idle window. Medians, and ratios formed within a run, end up in the Report; the goals use 64
// streams with one process each.
extern char** environ;

namespace qwbench {

namespace {

enum class BurstRx { PluginNew, PluginOld, QwTcpSrcNew, QwTcpSrcOld, TcpClientSrc };

// This order is also the order in which the receivers run within a round and in which their rows
// appear in the table.
const BurstRx kBurstReceivers[] = {BurstRx::PluginNew, BurstRx::PluginOld, BurstRx::QwTcpSrcNew,
                                   BurstRx::QwTcpSrcOld, BurstRx::TcpClientSrc};

const char* burstRxName(BurstRx e) {
    switch (e) {
        case BurstRx::PluginNew: return "plug-in, new read";
        case BurstRx::PluginOld: return "plug-in, old read";
        case BurstRx::QwTcpSrcNew: return "qwtcpsrc, new read";
        case BurstRx::QwTcpSrcOld: return "qwtcpsrc, old read";
        case BurstRx::TcpClientSrc: return "tcpclientsrc ! rtpstreamdepay";
    }
    return "?";
}

// The two plug-in kinds run in a plain host, so they are still measured when GStreamer is absent
// or switched off.
bool burstRxNeedsGst(BurstRx e) { return e != BurstRx::PluginNew && e != BurstRx::PluginOld; }

// Kernel run time of every thread of a live process, in seconds.
double processRunTime(pid_t pid) {
    // Sums over the thread directories of the process. A process that is gone gives 0, and threads
    // that have ended are no longer listed, so the difference of two readings assumes that the
    // receivers' threads live through the window.
    std::string strDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* pDir = opendir(strDir.c_str());
    if (pDir == nullptr) return 0;
    double dNs = 0;
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        std::ifstream objIn(strDir + "/" + pEntry->d_name + "/schedstat");
        double d = 0;
        // The first field of schedstat is the time spent on a CPU in nanoseconds; the rest of the
        // line is not read. A thread that ends between readdir and the open fails this read and
        // adds nothing.
        if (objIn >> d) dNs += d;
    }
    closedir(pDir);
    return dNs * 1e-9;
}

// CPU share of one core and system calls a second, per stream.
struct Window {
    // A fraction, not a percentage: 0.001 is printed by pct as "0.1000 %".
    double dShare = 0;
    double dCallsPerSecond = -1;  // -1: perf not available
};

// System calls of the processes over dSeconds (perf stat on the
// raw_syscalls:sys_enter trace point), and their CPU over the same time.
Window measureProcesses(const std::vector<pid_t>& vecPids, int lStreams, double dSeconds) {
    // perf counts the listed processes for as long as its own child, sleep, runs, so the life of
    // perf is the window. Two readings of processRunTime bracket it to give the CPU time. If perf
    // cannot be started, a plain sleep takes its place and just the CPU share is measured.
    Window w;
    std::string strPids;
    for (pid_t pid : vecPids) strPids += (strPids.empty() ? "" : ",") + std::to_string(pid);
    // mkstemp writes the final name into this array, so it must be writable. The descriptor is
    // closed at once because perf opens the file itself through -o; afterwards fd only tells
    // whether the file was made.
    char szPath[] = "/tmp/qw-bench-perf-XXXXXX";
    int fd = mkstemp(szPath);
    if (fd >= 0) ::close(fd);
    std::vector<std::string> vecArgs = {"perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", szPath,
                                        "-p", strPids, "--", "sleep", fmt("%.3f", dSeconds)};
    // The pointers lead into the strings of vecArgs, which must therefore stay unchanged until the
    // spawn. The null pointer at the end is what tells exec where the arguments stop.
    std::vector<char*> vecArgv;
    for (std::string& s : vecArgs) vecArgv.push_back(&s[0]);
    vecArgv.push_back(nullptr);
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    // Keeps the output of perf and sleep out of the tables on the console; the counts come through
    // the file.
    posix_spawn_file_actions_addopen(&stActions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&stActions, 2, "/dev/null", O_WRONLY, 0);
    double dCpu0 = 0;
    for (pid_t pid : vecPids) dCpu0 += processRunTime(pid);
    double t0 = now();
    pid_t pidPerf = 0;
    bool bPerf = fd >= 0 && posix_spawnp(&pidPerf, "perf", &stActions, nullptr, vecArgv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&stActions);
    int lStatus = 0;
    if (bPerf) {
        // Anything but a normal exit with status 0 clears bPerf, so the file is not read and
        // dCallsPerSecond keeps its -1, which the tables show as "-".
        bPerf = waitpid(pidPerf, &lStatus, 0) == pidPerf && WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0;
    } else {
        sleepFor(dSeconds);
    }
    double t1 = now();
    double dCpu1 = 0;
    for (pid_t pid : vecPids) dCpu1 += processRunTime(pid);
    // Divides by the time that really passed, which includes starting perf, because the CPU
    // readings span that too. Example: 0.32 s of CPU over 5 s with 64 streams is 0.32 / 5 / 64 =
    // 0.001 of a core per stream.
    w.dShare = (dCpu1 - dCpu0) / (t1 - t0) / (double)lStreams;
    if (bPerf) {
        std::ifstream objIn(szPath);
        std::string strLine;
        while (std::getline(objIn, strLine)) {
            if (strLine.find("raw_syscalls:sys_enter") == std::string::npos) continue;
            // "<not counted>": no thread of the receivers ran in the window, so none made a call.
            const bool bCounted = !strLine.empty() && std::isdigit((unsigned char)strLine[0]);
            // With -x , the count is the first field, and atof stops at the comma behind it.
            // Example: 8000 calls in a window of 5 s with 64 streams give 8000 / 5 / 64 = 25 calls
            // per stream and second.
            w.dCallsPerSecond = bCounted ? std::atof(strLine.c_str()) / dSeconds / (double)lStreams : 0;
        }
    }
    if (fd >= 0) ::unlink(szPath);
    return w;
}

// The new and the old read pattern differ only in which of the two plug-in files is handed over.
// strLog goes to each RxProcess and is named in the error texts.
struct BurstPaths {
    std::string strRx, strPluginNew, strPluginOld, strLog;
};

// Builds the command line of one receiver process, program path first. lStreams is the number of
// streams this process holds, not the total of the run: with one process per stream it is 1.
std::vector<std::string> rxArgs(const BurstPaths& p, BurstRx e, uint16_t usPort, int lStreams, bool bFull) {
    std::vector<std::string> v = {p.strRx, "--port", std::to_string(usPort), "--streams", std::to_string(lStreams)};
    switch (e) {
        case BurstRx::PluginNew: v.insert(v.end(), {"--plugin", p.strPluginNew}); break;
        case BurstRx::PluginOld: v.insert(v.end(), {"--plugin", p.strPluginOld}); break;
        case BurstRx::QwTcpSrcNew: v.insert(v.end(), {"--qwtcpsrc", p.strPluginNew}); break;
        case BurstRx::QwTcpSrcOld: v.insert(v.end(), {"--qwtcpsrc", p.strPluginOld}); break;
        case BurstRx::TcpClientSrc: v.push_back("--tcpclientsrc"); break;
    }
    if (bFull) v.push_back("--full-check");
    return v;
}

// bOk says that the run went through, not that it was free of loss: missing or surplus packets
// leave it true, so callers must look at ullLost and ullErrors as well. When bOk is false,
// strError holds the reason.
struct BurstResult {
    bool bOk = false;
    std::string strError;
    Window objIdle, objBurst;
    uint64_t ullSent = 0, ullLost = 0, ullErrors = 0, ullLate = 0;
    uint64_t ullLogRecords = 0;  // the plug-in's records at warning level and above
};

// One run: the receivers connect, stay idle for dIdle seconds (measured), the
// bursts start, and after dWarm seconds dWindow seconds are measured. Then
// the sender stops, every packet sent must arrive, and the receivers quit.
BurstResult runBurstOnce(const BurstPaths& p, BurstRx e, int lStreams, bool bOneProcess, double dIdle, double dWarm,
                         double dWindow, bool bFull) {
    BurstResult r;
    // Created before the receivers because they need its port. Being declared first, it is also
    // destroyed last, so on an early return the RxProcess objects go before the sender does.
    std::unique_ptr<PacedStreams> pSender = PacedStreams::bursts(lStreams, lStreams >= 64 ? 4 : 1);
    PacedStreams& objSender = *pSender;
    std::vector<std::unique_ptr<RxProcess>> vecRx;
    std::vector<pid_t> vecPids;
    try {
        int lProcesses = bOneProcess ? 1 : lStreams;
        for (int i = 0; i < lProcesses; ++i) {
            vecRx.emplace_back(new RxProcess(rxArgs(p, e, objSender.port(), bOneProcess ? lStreams : 1, bFull), p.strLog));
            vecPids.push_back(vecRx.back()->pid());
        }
    } catch (const std::exception& ex) {
        r.strError = ex.what();
        return r;
    }
    for (auto& up : vecRx) {
        if (up->line() != "ready") {
            r.strError = "a receiver did not start (see " + p.strLog + ")";
            return r;
        }
    }
    if (!objSender.acceptAll(60.0)) {
        r.strError = "not every stream connected";
        return r;
    }
    // Keeps the work of starting and connecting out of the idle window. With dIdle 0, as in the
    // byte check, objIdle keeps its defaults.
    sleepFor(0.3);
    if (dIdle > 0) r.objIdle = measureProcesses(vecPids, lStreams, dIdle);
    objSender.start();
    sleepFor(dWarm);
    r.objBurst = measureProcesses(vecPids, lStreams, dWindow);
    objSender.stop();
    r.ullSent = objSender.sentTotal();
    r.ullLate = objSender.late();
    // Every packet sent is counted before the receivers quit.
    double dDeadline = now() + 30.0;
    // Asks each receiver for its running count and adds them up until the sum reaches what was
    // sent. Quitting earlier would turn packets still in the socket buffers into losses. Reaching
    // the deadline is not an error in itself; what is missing then shows up as lost below.
    for (;;) {
        uint64_t ullGot = 0;
        for (auto& up : vecRx) {
            up->send("count\n");
            ullGot += std::strtoull(up->line().c_str(), nullptr, 10);
        }
        if (ullGot >= r.ullSent || now() > dDeadline) break;
        sleepFor(0.02);
    }
    std::set<uint32_t> setSeen;
    uint64_t ullReceived = 0;
    for (auto& up : vecRx) {
        up->send("quit\n");
        // After "quit" a receiver answers with "stream <number> <packets>" lines and closes with
        // an "end" line carrying its error and log record counts. An empty line ends the loop too,
        // so a receiver that stops answering early does not hold it up.
        for (std::string s = up->line(); !s.empty(); s = up->line()) {
            unsigned ulStream = 0;
            unsigned long long ullPackets = 0, ullErrors = 0, ullRecords = 0;
            if (std::sscanf(s.c_str(), "stream %u %llu", &ulStream, &ullPackets) == 2) {
                // setSeen spans the processes, so a stream reported by two of them is caught as
                // well. The range test comes first, which keeps a bad number out of setSeen and
                // away from objSender.sent.
                if ((int)ulStream >= lStreams || !setSeen.insert(ulStream).second) {
                    r.strError = "a stream was received twice, or one that was not sent";
                } else if (ullPackets != objSender.sent((int)ulStream)) {
                    // The counts are unsigned, so the subtraction is done only when fewer arrived
                    // than were sent. Example: 700 sent and 690 received adds 10 to ullLost; 701
                    // received adds nothing there but one error, however large the surplus.
                    r.ullLost += objSender.sent((int)ulStream) > ullPackets ? objSender.sent((int)ulStream) - ullPackets : 0;
                    if (ullPackets > objSender.sent((int)ulStream)) ++r.ullErrors;
                }
                ullReceived += ullPackets;
            } else if (std::sscanf(s.c_str(), "end %llu %llu %llu", &ullPackets, &ullErrors, &ullRecords) == 3) {
                r.ullErrors += ullErrors;
                r.ullLogRecords += ullRecords;
                break;
            }
        }
        if (!up->reap()) r.strError = "a receiver failed (see " + p.strLog + ")";
    }
    // Loss is added up only for streams that were reported. One without any "stream" line would go
    // unnoticed there, so the number of distinct streams is checked here. An earlier reason is
    // kept.
    if ((int)setSeen.size() != lStreams && r.strError.empty()) r.strError = "a stream delivered nothing";
    if (r.ullLogRecords != 0 && r.strError.empty()) {
        r.strError = "the plug-in logged " + std::to_string(r.ullLogRecords) + " record(s) at warning level or above (see " +
                     p.strLog + ")";
    }
    // Unlike the two checks above, this one replaces a reason already set.
    if (objSender.failed()) r.strError = "the sender failed";
    r.bOk = r.strError.empty();
    return r;
}

std::string callsText(double d) { return d < 0 ? "-" : fmt("%.0f", d); }

// The median of an empty list is 0, which would read as a real ratio of "0.00"; "-" shows that no
// run gave one.
std::string ratioText(const std::vector<double>& vec) { return vec.empty() ? "-" : fmt("%.2f", median(vec)); }

}  // namespace

void suiteBurst(const Options& o, Report& rep) {
    rep.section("Camera-like streams: every 40 ms a burst of 14 RFC 4571 packets of 1400 bytes");
    BurstPaths p{o.strBurstRx, o.strPlugin, o.strLegacyPlugin,
                 o.strOut.empty() ? std::string("/dev/null") : o.strOut + "/burst-rx.log"};
    if (p.strRx.empty() || p.strPluginOld.empty()) {
        rep.note("qw-burst-rx or the plug-in with the old receive bound is not built: skipped");
        return;
    }
    // The receivers' qwtcpsrc is the element of this build tree, unless the caller points elsewhere.
    if (!o.strGstPluginDir.empty()) setenv("GST_PLUGIN_PATH", o.strGstPluginDir.c_str(), 0);
    std::vector<BurstRx> vecKinds;
    for (BurstRx e : kBurstReceivers) {
        // The three GStreamer receivers join together or not at all. Code further down relies on
        // this: a result for tcpclientsrc implies that both qwtcpsrc results exist.
        if (!burstRxNeedsGst(e) || (o.bGst && gstAvailable())) vecKinds.push_back(e);
    }
    // Every receiver first hands over every packet, each byte checked
    // against the one sent, so that all hand over identical packets.
    for (BurstRx e : vecKinds) {
        BurstResult r = runBurstOnce(p, e, 4, true, 0, 0.1, 0.5, true);
        // The test for ullSent keeps a run that sent nothing, and so lost nothing, from passing as
        // 0 of 0.
        bool bOk = r.bOk && r.ullLost == 0 && r.ullErrors == 0 && r.ullSent > 0;
        rep.note(std::string("check: ") + burstRxName(e) + ": " + std::to_string(r.ullSent - r.ullLost) + " of " +
                 std::to_string(r.ullSent) + " packets, each byte as sent: " + (bOk ? "ok" : "FAILED " + r.strError));
        if (!bOk) rep.failure(std::string("burst check of ") + burstRxName(e));
    }
    // A list given in the options wins over short mode. The goals below need 64 among the counts;
    // without it they are left out.
    std::vector<int> vecCounts = !o.vecBurstStreams.empty() ? o.vecBurstStreams
                                 : o.bShort                 ? std::vector<int>{64}
                                                            : std::vector<int>{16, 64, 256};
    const int lRuns = o.lBurstRuns > 0 ? o.lBurstRuns : o.bShort ? 1 : 3;
    const double dIdle = o.bShort ? 1.5 : 3.0, dWarm = o.bShort ? 0.5 : 1.0, dWindow = o.bShort ? 2.0 : 5.0;
    std::vector<std::vector<std::string>> vecRows, vecRatioRows;
    // Figures of 64 streams, for the goals: one process per stream.
    std::map<BurstRx, double> mapShare64, mapIdle64, mapCalls64;
    // Copied from the 64-stream round with one process each, because the lists they come from live
    // only as long as one combination of count and layout.
    std::vector<double> vecRatioIdle64, vecRatioCalls64, vecRatioGst64;
    for (int lStreams : vecCounts) {
        for (bool bOne : {false, true}) {
            std::cout << "burst: " << lStreams << " streams, " << (bOne ? "one process" : "one process each") << " ..."
                      << std::endl;
            std::map<BurstRx, std::vector<double>> mapShare, mapIdle, mapCalls, mapIdleCalls;
            std::map<BurstRx, uint64_t> mapSent, mapLost, mapErrors, mapLate;
            std::vector<double> vecRatioIdle, vecRatioCalls, vecRatioGst, vecRatioGstOld;
            // The receivers take turns in every run, so that a noisy moment spreads over all.
            for (int lRun = 0; lRun < lRuns; ++lRun) {
                std::map<BurstRx, BurstResult> mapRun;
                for (BurstRx e : vecKinds) {
                    BurstResult r = runBurstOnce(p, e, lStreams, bOne, dIdle, dWarm, dWindow, false);
                    if (!r.bOk) rep.failure(std::to_string(lStreams) + " camera streams, " + burstRxName(e) + ": " + r.strError);
                    if (r.ullLost != 0 || r.ullErrors != 0) {
                        rep.failure(std::to_string(lStreams) + " camera streams, " + burstRxName(e) + ": " +
                                    std::to_string(r.ullLost) + " packets lost, " + std::to_string(r.ullErrors) + " errors");
                    }
                    mapShare[e].push_back(r.objBurst.dShare);
                    mapIdle[e].push_back(r.objIdle.dShare);
                    mapCalls[e].push_back(r.objBurst.dCallsPerSecond);
                    mapIdleCalls[e].push_back(r.objIdle.dCallsPerSecond);
                    mapSent[e] += r.ullSent;
                    mapLost[e] += r.ullLost;
                    mapErrors[e] += r.ullErrors;
                    mapLate[e] += r.ullLate;
                    mapRun[e] = r;
                }
                // References into a std::map stay valid when later lookups insert further entries,
                // so n and old can be held across the lines below.
                const BurstResult& n = mapRun[BurstRx::PluginNew];
                const BurstResult& old = mapRun[BurstRx::PluginOld];
                if (n.objIdle.dShare > 0) vecRatioIdle.push_back(n.objBurst.dShare / n.objIdle.dShare);
                // Both tests also shut out the -1 that stands for a missing perf count. Example:
                // 25 calls with the new read against 100 with the old gives 0.25.
                if (old.objBurst.dCallsPerSecond > 0 && n.objBurst.dCallsPerSecond >= 0) {
                    vecRatioCalls.push_back(n.objBurst.dCallsPerSecond / old.objBurst.dCallsPerSecond);
                }
                // count comes first because operator[] would insert an empty result for a receiver
                // that did not run.
                if (mapRun.count(BurstRx::TcpClientSrc) && mapRun[BurstRx::TcpClientSrc].objBurst.dShare > 0) {
                    const double dGst = mapRun[BurstRx::TcpClientSrc].objBurst.dShare;
                    vecRatioGst.push_back(mapRun[BurstRx::QwTcpSrcNew].objBurst.dShare / dGst);
                    vecRatioGstOld.push_back(mapRun[BurstRx::QwTcpSrcOld].objBurst.dShare / dGst);
                }
            }
            for (BurstRx e : vecKinds) {
                double dShare = median(mapShare[e]), dIdleShare = median(mapIdle[e]);
                // The cells must follow the order of the headings passed to rep.table. Shares and
                // call rates are medians over the runs, while packets, losses, errors and late
                // bursts are sums. An idle share of 0.0001 % or less is too small to divide by and
                // gives "-".
                vecRows.push_back({std::to_string(lStreams), bOne ? "one" : "each", burstRxName(e), pct(dShare),
                                   pct(dIdleShare), dIdleShare > 1e-6 ? fmt("%.2f", dShare / dIdleShare) : std::string("-"),
                                   callsText(median(mapCalls[e])), callsText(median(mapIdleCalls[e])),
                                   std::to_string(mapSent[e]), std::to_string(mapLost[e]), std::to_string(mapErrors[e]),
                                   std::to_string(mapLate[e])});
                if (lStreams == 64 && !bOne) {
                    mapShare64[e] = dShare;
                    mapIdle64[e] = dIdleShare;
                    mapCalls64[e] = median(mapCalls[e]);
                }
            }
            // Part of the key under which the figures are compared with the reference, for example
            // "burst 64 each", so changing the text breaks that match.
            const std::string strKey = "burst " + std::to_string(lStreams) + (bOne ? " one" : " each");
            // Without perf the median is -1, which must not be recorded: with lower counting as
            // better it would look like an excellent figure.
            if (!mapCalls[BurstRx::PluginNew].empty() && median(mapCalls[BurstRx::PluginNew]) >= 0) {
                rep.figure(strKey + " plug-in syscalls/stream/s", median(mapCalls[BurstRx::PluginNew]), false, 1.5);
            }
            if (!vecRatioGst.empty()) rep.figure(strKey + " qwtcpsrc/tcpclientsrc CPU", median(vecRatioGst), false, 3);
            vecRatioRows.push_back({std::to_string(lStreams), bOne ? "one" : "each", ratioText(vecRatioIdle),
                                    ratioText(vecRatioCalls), ratioText(vecRatioGst), ratioText(vecRatioGstOld)});
            if (lStreams == 64 && !bOne) {
                vecRatioIdle64 = vecRatioIdle;
                vecRatioCalls64 = vecRatioCalls;
                vecRatioGst64 = vecRatioGst;
            }
        }
    }
    rep.table({"streams", "processes", "receiver", "CPU/stream", "idle CPU/stream", "streaming/idle", "syscalls/stream/s",
               "idle syscalls/stream/s", "packets sent", "lost", "errors", "bursts late"},
              vecRows);
    rep.note("processes: 'each' = one receiver process per stream, 'one' = one process holding all streams. CPU is "
             "a share of one core per stream: the kernel's run time of every thread of the receiver processes "
             "(/proc/PID/task/*/schedstat) over the window, divided by the streams; median of " +
             std::to_string(lRuns) + " run(s) of " + fmt("%.1f", dWindow) + " s streaming after " + fmt("%.1f", dIdle) +
             " s connected and idle, in the same run. System calls: perf stat -e raw_syscalls:sys_enter -p <the "
             "receivers' PIDs> over the same window ('-' when perf cannot run). 'old read' is the plug-in built "
             "with the old receive bound (at most the read length per receive); qwtcpsrc loads either through "
             "plugin-path. 'bursts late' counts bursts the sender wrote more than 40 ms late.");
    rep.table({"streams", "processes", "new plug-in: streaming / idle", "system calls: new / old read",
               "qwtcpsrc (new) / tcpclientsrc CPU", "qwtcpsrc (old) / tcpclientsrc CPU"},
              vecRatioRows);
    rep.note("Ratios within each run (the receivers measured one after the other on the same machine), median "
             "over the runs.");
    // Filled only if 64 streams were measured with one process each, so otherwise these goals are
    // left out rather than reported as missed.
    if (mapShare64.count(BurstRx::PluginNew)) {
        rep.goal(!vecRatioIdle64.empty() && median(vecRatioIdle64) <= 1.3,
                 "64 camera streams: the plug-in <= 1.3x its own idle cost: " + fmt("%.2fx", median(vecRatioIdle64)) +
                     " (" + pct(mapShare64[BurstRx::PluginNew]) + " against " + pct(mapIdle64[BurstRx::PluginNew]) + ")");
        // Without perf there are no ratios, and median would return 0, which is below the limit.
        // The test for an empty list makes the goal count as missed instead.
        rep.goal(!vecRatioCalls64.empty() && median(vecRatioCalls64) <= 0.4,
                 "64 camera streams: system calls per stream <= 0.4x the old read pattern's: " +
                     fmt("%.2fx", median(vecRatioCalls64)) + " (" + callsText(mapCalls64[BurstRx::PluginNew]) +
                     " against " + callsText(mapCalls64[BurstRx::PluginOld]) + " a second)");
    }
    // Stays empty when the GStreamer receivers did not run, and then there is no goal line for
    // them.
    if (!vecRatioGst64.empty()) {
        rep.goal(median(vecRatioGst64) <= 1.0, "64 camera streams: qwtcpsrc <= 1.0x tcpclientsrc ! rtpstreamdepay: " +
                                                   fmt("%.2fx", median(vecRatioGst64)) + " (" +
                                                   pct(mapShare64[BurstRx::QwTcpSrcNew]) + " against " +
                                                   pct(mapShare64[BurstRx::TcpClientSrc]) + ")");
    }
    if (mapIdle64.count(BurstRx::PluginOld)) {
        double dOld = mapIdle64[BurstRx::PluginOld], dNew = mapIdle64[BurstRx::PluginNew];
        // Compares the medians of the two receivers, not ratios within a run. Example: with 0.0100
        // % for the old plug-in, 0.0108 % for the new one meets the goal and 0.0112 % misses it.
        // An old share of 0 gives nothing to compare with and counts as missed.
        rep.goal(dOld > 0 && dNew <= dOld * 1.1, "idle connected cost unchanged (within 10 %): new " + pct(dNew) +
                                                     ", old " + pct(dOld));
    }
}

}  // namespace qwbench
