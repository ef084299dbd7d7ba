// qw-bench: per-stream cost of 1..256 paced 4 Mbit/s sources, one host thread each.
#include "bench_suite.h"
#include "paced_streams.h"

namespace qwbench {

namespace {

// Who reads a paced stream: the plug-in, or one of the baselines as the floor
// that the design's system calls set.
enum class PacedRx { Plugin, Pattern, NoPoll };

// One receiver and the host thread that drives it. Apart from bDone, the main thread reads the
// results only after joining objThread, so they can be plain fields; bDone is atomic because the
// drain loop polls it while the thread still runs.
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

    // Exactly one of the two pointers is set, so both kinds of receiver share the same loop. The
    // loop takes a negative result as "no packet this time".
    int64_t call(uint8_t* p, uint32_t n) { return pClient ? pClient->call(p, n) : pBaseline->call(p, n); }
};

// Totals of one run over all its streams. bOk stays false until the end of the run, so an early
// return reports failure without setting it.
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
    // The sender deals streams out by index: with 4 threads, stream 5 is written by thread 1.
    // Below 64 streams one thread writes them all.
    int lSendThreads = lStreams >= 64 ? 4 : 1;
    // At 4 Mbit/s a 1400-byte packet is due every 1400 * 8 / 4e6 = 2.8 ms, and a write counts as
    // late when it is more than 11.2 ms behind.
    std::unique_ptr<PacedStreams> pSender = PacedStreams::packets(lStreams, 4e6, lSendThreads);
    PacedStreams& objSender = *pSender;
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
        // The thread holds references to locals of this function, so every way out must set phase
        // 3 and join first.
        s->objThread = std::thread([s, &lPhase, &vecSent, &bSentKnown] {
            std::vector<uint8_t> vecDst(65536);
            for (;;) {
                int lNow = lPhase.load(std::memory_order_relaxed);
                // The tests use >= because a thread can sit in call() across a phase change. One
                // that misses phase 1 entirely still takes both readings in a single pass.
                if (lNow >= 1 && !s->bStarted) {
                    s->bStarted = true;
                    s->t0 = now();
                    // Read on the thread itself, since the CPU time is that of the calling thread.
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
                // bSentKnown is tested first because vecSent is being filled until it is set. A
                // stream that never got a packet keeps lStream at -1, never reports done and makes
                // the drain run to its deadline.
                if (bSentKnown.load() && s->lStream >= 0 && s->ullReceived >= vecSent[(size_t)s->lStream]) {
                    s->bDone.store(true);
                }
                int64_t n = s->call(vecDst.data(), (uint32_t)vecDst.size());
                if (n < 0) continue;
                if (s->lStream < 0 && n >= 12) {
                    // Bytes 8 to 11 of the RTP header are the SSRC in network byte order, which
                    // the sender sets to the stream's accept index: 00 00 00 2A gives 42.
                    // Connections may be accepted in another order than the threads were made, so
                    // i can't be used instead.
                    s->lStream = (int)(((uint32_t)vecDst[8] << 24) | ((uint32_t)vecDst[9] << 16) |
                                       ((uint32_t)vecDst[10] << 8) | vecDst[11]);
                }
                ++s->ullReceived;
                s->objCheck.see(vecDst.data(), (uint32_t)n);
            }
        });
    }
    // The 30 seconds are one budget for all connections together, not for each.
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
    // Taken right at the phase change, while each thread notes its packet count when it next sees
    // the phase. Calls per frame is therefore slightly inexact at the window's edges.
    uint64_t ullCalls1 = pluginSysCalls();
    // stop() joins the sending threads, so the counts read next are final.
    objSender.stop();
    for (int i = 0; i < lStreams; ++i) vecSent[(size_t)i] = objSender.sent(i);
    // Publishes vecSent to the receiver threads. Set any earlier, a thread could compare with a
    // count still at 0 and report done too soon.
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
        // insert() fails for an index already seen, so two threads claiming one stream are caught
        // here, as is an index out of range.
        if (s->lStream < 0 || s->lStream >= lStreams || !setStreams.insert(s->lStream).second) {
            res.strError = "a source read no stream, or a stream twice";
            continue;
        }
        uint64_t ullSent = vecSent[(size_t)s->lStream];
        res.ullSent += ullSent;
        // The test keeps the unsigned subtraction from wrapping when more arrived than was sent.
        if (s->ullReceived < ullSent) res.ullLost += ullSent - s->ullReceived;
        res.ullGaps += s->objCheck.ullGaps + s->objCheck.ullBadLen;
        // For example, 1.5 ms of CPU in a 1 s window is 0.0015, or 0.15 % of a core.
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
    // Checked last, so a sender failure replaces a stream error noted above.
    if (objSender.failed()) res.strError = "paced sender failed";
    res.bOk = res.strError.empty();
    return res;
}

}  // namespace

// Repeats each stream count for all three receivers, reduces the runs to medians and adds up
// losses over all of them. The goals are judged once, after the last count.
void suitePaced(const Options& o, Report& rep) {
    rep.section("Per-stream cost: 4 Mbit/s of 1400-byte RTP (RFC 4571) per source, one host thread each");
    std::vector<std::vector<std::string>> vecRows;
    double dWorst = 0;
    bool bLossFree = true;
    // About 357 packets per second, which turns a share into time per packet: 0.001 of a core is
    // 1000 us / 357 = 2.8 us.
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
                // One error text is kept per stream count, that of the latest failed run.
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
        // Left out when (a) measured no CPU time, as the ratio would divide by zero.
        if (dShareA > 0) rep.figure("paced " + std::to_string(lStreams) + " plug-in/(a) CPU", dShare / dShareA, false, 3);
        rep.figure("paced " + std::to_string(lStreams) + " plug-in calls/fr", median(vecCalls), false, 1.5);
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
    // dWorst is the highest of the medians over the stream counts, so a single noisy run need not
    // miss the goal.
    rep.goal(dWorst <= 0.001, "a 4 Mbit/s stream costs <= 0.1 % of a core: worst median " + pct(dWorst));
    // Losses and sequence errors of the baselines count here too, not only those of the plug-in.
    rep.goal(bLossFree, "256 sources (and 1, 16, 64) lose no frame");
}

}  // namespace qwbench
