// qw-bench: throughput of one client-role source fed as fast as possible, beside the
// design-pattern baseline, the same without the poll, raw loopback and GStreamer.
#include "bench_suite.h"

namespace qwbench {

namespace {

// Pattern and NoPoll share PatternReceiver and differ only in the flag passed to it; Raw and
// RawNonBlocking share RawReceiver in the same way. The two raw kinds parse nothing, so their
// bytes are counted without headers and no delivery check is handed to the measurement.
enum class Rx { Plugin, Pattern, NoPoll, Raw, RawNonBlocking };

// The stream bytes a receiver must hand over once the sender has stopped:
// every whole frame sent (the sender may stop inside one), and of a program
// stream every byte but the at most 4 that wait for a fifth before the parser
// looks at them.
uint64_t bytesOwed(Framing eFraming, size_t ulFrameLen, uint64_t ullSent, bool bRaw) {
    if (bRaw) return ullSent;
    // The test for less than 4 keeps the unsigned subtraction from wrapping. With 1000 bytes sent,
    // 996 are owed; with 3 sent, none.
    if (eFraming == Framing::ProgramStream) return ullSent < 4 ? 0 : ullSent - 4;
    // The partial frame at the end is not owed: with frames of 1000 bytes and 2500 bytes sent, the
    // result is 2000. ulFrameLen must not be 0 here; the program stream has already returned
    // above.
    return ullSent - ullSent % ulFrameLen;
}

// One run: the window measured, then the sender stopped and the receiver
// drained, so that what it handed over can be compared with what was sent.
Measured runThroughputOnce(const Options& o, Rx eRx, Framing eFraming, size_t ulPayload) {
    // The sender comes first because the receivers below are built with its port. Being declared
    // outside the try block, it also outlives them.
    FastSender objSender(eFraming, ulPayload);
    objSender.start();
    Measured m;
    DeliveryCheck objCheck(objSender.stream());
    const bool bRaw = eRx == Rx::Raw || eRx == Rx::RawNonBlocking;
    DeliveryCheck* pCheck = bRaw ? nullptr : &objCheck;
    // Parsing receivers hand over payload without its header, while bytesSent() is compared as
    // stream bytes. The header length is therefore added back per packet: 10 packets of 1400 bytes
    // count as 14000 plus 10 headers.
    const size_t ulHeader = bRaw ? 0 : headerLen(eFraming);
    // Runs on a worker thread and writes m and objSender through references. That works because
    // each branch below joins its thread before this function goes on to read them.
    auto measureAndDrain = [&](const CallFn& fnCall, const std::function<uint64_t()>& fnSysCalls) {
        m = measureWindow(fnCall, pCheck, o.dWarm, o.dWindow, fnSysCalls);
        // The stop must precede bytesSent(), or the amount owed would still grow during the drain.
        // It also comes before the early return, so a failed window leaves no sender running.
        objSender.stop();
        if (!m.bOk) return;
        const uint64_t ullOwed = bytesOwed(eFraming, objSender.stream().ulFrameLen, objSender.bytesSent(), bRaw);
        drainTo(fnCall, pCheck, m, ulHeader, ullOwed);
        const uint64_t ullGot = m.ullAllBytes + m.ullAllPackets * ulHeader;
        // Only a shortfall is an error. For a program stream with 1000 bytes sent, any total from
        // 996 up passes, since the parser may or may not have released the last 4.
        if (ullGot < ullOwed) {
            m.bOk = false;
            m.strError = "delivered " + std::to_string(ullGot) + " of the " + std::to_string(ullOwed) +
                         " stream bytes sent";
        }
    };
    try {
        if (eRx == Rx::Plugin) {
            // Each run takes a fresh port ID from the shared counter, so no two runs of the
            // plug-in use the same one.
            PluginClient objClient(plugin(o), g_ulNextPortID++, objSender.port());
            std::thread t([&] { measureAndDrain([&](uint8_t* p, uint32_t n) { return objClient.call(p, n); }, pluginSysCalls); });
            t.join();
        } else if (bRaw) {
            RawReceiver objRx(objSender.port(), eRx == Rx::RawNonBlocking);
            std::thread t([&] { measureAndDrain([&](uint8_t* p, uint32_t n) { return objRx.call(p, n); }, nullptr); });
            t.join();
        } else {
            // The flag is true for Pattern, which polls before it receives, and false for NoPoll,
            // which receives first.
            PatternReceiver objRx(objSender.port(), eRx == Rx::Pattern);
            std::thread t([&] { measureAndDrain([&](uint8_t* p, uint32_t n) { return objRx.call(p, n); }, nullptr); });
            t.join();
        }
    } catch (const std::exception& e) {
        // A receiver that could not be built never reached measureAndDrain, so the sender is still
        // running and has to be stopped here.
        objSender.stop();
        m.bOk = false;
        m.strError = e.what();
    }
    // Two kinds of damage are added into one figure: jumps in the sequence and packets whose bytes
    // were wrong. The suite reports the sum as sequence errors.
    m.ullGaps = objCheck.objSeq.ullGaps + objCheck.objBytes.ullBadPackets;
    m.ullBadLen = objCheck.objSeq.ullBadLen;
    // The bOk test keeps the first error: a run that already failed for missing bytes keeps that
    // message, which says more than this one.
    if (objSender.failed() && m.bOk) {
        m.bOk = false;
        m.strError = "sender failed";
    }
    return m;
}

// Ratios of two receivers measured in the same run (back to back), one per
// run: their median, and their spread.
struct Paired {
    double dMedian = 0, dMin = 0, dMax = 0;
    int lRuns = 0;
    // Ratios of 1.10, 1.20 and 1.40 give "1.20 (1.10-1.40)". A single run has no range and prints
    // the ratio alone; no usable run prints "-".
    std::string text() const {
        if (lRuns == 0) return "-";
        return fmt("%.2f", dMedian) + (lRuns > 1 ? " (" + fmt("%.2f", dMin) + "-" + fmt("%.2f", dMax) + ")" : "");
    }
};

// Entry i of both vectors must come from the same round, so a failed run has to keep its place in
// its vector. If run 2 of 3 failed on either side, runs 1 and 3 still pair correctly and lRuns is
// 2.
template <typename A, typename B>
Paired pairedRatio(const std::vector<A>& vecNum, const std::vector<B>& vecDen) {
    std::vector<double> vecRatios;
    for (size_t i = 0; i < vecNum.size() && i < vecDen.size(); ++i) {
        if (!vecNum[i].bOk || !vecDen[i].bOk || vecDen[i].framesPerSecond() <= 0) continue;
        vecRatios.push_back(vecNum[i].framesPerSecond() / vecDen[i].framesPerSecond());
    }
    Paired r;
    r.lRuns = (int)vecRatios.size();
    // Must return before the lines below, which dereference min_element and max_element and so
    // need at least one ratio. The caller sees a median of 0.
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

}  // namespace

// Works in three stages: measure all rounds into the maps, reduce them to medians, then build the
// rows and judge the goals. Failures met on the way are reported and the remaining cases still
// run.
void suiteThroughput(const Options& o, Report& rep) {
    const std::vector<size_t>& vecSizes = o.vecSizes;
    const std::vector<Framing> vecFramings = {Framing::Dollar, Framing::Rfc4571};
    const std::vector<Rx> vecRx = {Rx::Plugin, Rx::Pattern, Rx::NoPoll};
    struct Key {
        Framing e;
        size_t ul;
        Rx rx;
        bool operator<(const Key& k) const {
            // All three fields take part in the order; with one left out, runs of different cases
            // would land in the same vector.
            return std::tie(e, ul, rx) < std::tie(k.e, k.ul, k.rx);
        }
    };
    std::map<Key, std::vector<Measured>> mapRuns;
    std::map<size_t, std::vector<GstResult>> mapGst;
    bool bGst = o.bGst && gstAvailable();

    // Runs go round the cases, so that a noisy moment spreads over all.
    for (int r = 0; r < o.lRuns; ++r) {
        std::cout << "throughput run " << (r + 1) << "/" << o.lRuns << " ..." << std::endl;
        // The receiver is the innermost loop, so the plug-in and its two baselines run back to
        // back for one framing and size. The paired ratios rely on this.
        for (Framing e : vecFramings)
            for (size_t ul : vecSizes)
                for (Rx rx : vecRx) mapRuns[{e, ul, rx}].push_back(runThroughputOnce(o, rx, e, ul));
        for (Rx rx : vecRx) mapRuns[{Framing::ProgramStream, 0, rx}].push_back(runThroughputOnce(o, rx, Framing::ProgramStream, 0));
        // Stored under size 0 although the sender uses 1400-byte payloads, because the result
        // serves as the limit for every size. The lookups after the loop must use the same key.
        mapRuns[{Framing::Dollar, 0, Rx::Raw}].push_back(runThroughputOnce(o, Rx::Raw, Framing::Dollar, 1400));
        mapRuns[{Framing::Dollar, 0, Rx::RawNonBlocking}].push_back(
            runThroughputOnce(o, Rx::RawNonBlocking, Framing::Dollar, 1400));
        if (bGst) {
            // Failed results are stored too, which keeps the index equal to the round number for
            // pairedRatio.
            for (size_t ul : vecSizes) mapGst[ul].push_back(runGst(ul, o.dWindow));
        }
    }

    Median objRawBlocking = medianOf(mapRuns[{Framing::Dollar, 0, Rx::Raw}]);
    Median objRawNonBlocking = medianOf(mapRuns[{Framing::Dollar, 0, Rx::RawNonBlocking}]);
    for (const Median* pm : {&objRawBlocking, &objRawNonBlocking}) {
        if (pm->lFailed != 0)
            rep.failure(std::string("raw loopback: ") + std::to_string(pm->lFailed) + " run(s) failed: " + pm->strError);
    }
    // The limit is the faster of the two ways of reading.
    Median objRaw = objRawBlocking.dBps >= objRawNonBlocking.dBps ? objRawBlocking : objRawNonBlocking;
    std::map<size_t, GstMedian> mapGstMed;
    for (auto& kv : mapGst) {
        GstMedian g;
        std::vector<double> vecFps, vecCpu, vecShare;
        for (const GstResult& r : kv.second) {
            if (!r.bOk) {
                // With several failures the message of the last one remains. It is shown only when
                // no run at this size succeeded.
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
    // Stays 0 unless the 1400-byte row sets it, so the GStreamer goal at the end depends on 1400
    // being among the sizes.
    double dGstRatio1400 = 0;
    for (Framing e : {Framing::Dollar, Framing::Rfc4571, Framing::ProgramStream}) {
        std::vector<size_t> vecRowSizes = e == Framing::ProgramStream ? std::vector<size_t>{0} : vecSizes;
        for (size_t ul : vecRowSizes) {
            Median p = medianOf(mapRuns[{e, ul, Rx::Plugin}]);
            Median a = medianOf(mapRuns[{e, ul, Rx::Pattern}]);
            Median b = medianOf(mapRuns[{e, ul, Rx::NoPoll}]);
            for (const Median* pm : {&p, &a, &b}) {
                // The label is found by comparing addresses with the three medians; (a) and (b)
                // match the column headings of the table.
                const char* pszRx = pm == &p ? "plug-in" : pm == &a ? "(a)" : "(b)";
                if (pm->lFailed != 0)
                    rep.failure(std::string(framingName(e)) + " " + (ul == 0 ? std::string("pass-through") : std::to_string(ul)) +
                                ", " + pszRx + ": " + std::to_string(pm->lFailed) + " run(s) failed: " + pm->strError);
                if (pm->ullGaps != 0 || pm->ullBadLen != 0)
                    rep.failure(std::string(framingName(e)) + " " + std::to_string(ul) + ": " +
                                std::to_string(pm->ullGaps) + " sequence errors, " + std::to_string(pm->ullBadLen) +
                                " packets of a wrong length");
            }
            double dFrameLen = (double)(headerLen(e) + (ul == 0 ? 1320 : ul));
            // Turns the raw byte rate into frames: 1.5e9 bytes/s with frames of 1500 bytes gives
            // 1e6 frames/s. Pass-through has no fixed frame size, hence 0 here and "-" in the
            // table.
            double dRawFps = e == Framing::ProgramStream ? 0 : objRaw.dBps / dFrameLen;
            // count() is asked before operator[], which would otherwise insert an empty entry that
            // the loop over mapGstMed below would report as a size that did not run.
            bool bHasGst = e == Framing::Rfc4571 && mapGstMed.count(ul) != 0 && mapGstMed[ul].lOk > 0;
            double dGst = bHasGst ? mapGstMed[ul].dFps : 0;
            // This reference stays valid even if the lookups below insert keys, since std::map
            // does not move its elements.
            const std::vector<Measured>& vecP = mapRuns[{e, ul, Rx::Plugin}];
            Paired objVsA = pairedRatio(vecP, mapRuns[{e, ul, Rx::Pattern}]);
            Paired objVsB = pairedRatio(vecP, mapRuns[{e, ul, Rx::NoPoll}]);
            Paired objVsGst = bHasGst ? pairedRatio(vecP, mapGst[ul]) : Paired();
            // One row below 0.9 is enough to miss the goal. A row with no usable pair has a median
            // of 0 and so misses it as well.
            if (objVsA.dMedian < 0.9) bBaselineGoal = false;
            if (e == Framing::Rfc4571 && ul == 1400) dGstRatio1400 = objVsGst.dMedian;
            std::string strCase = std::string(framingName(e)) + " " + (ul == 0 ? std::string("pass-through") : std::to_string(ul));
            vecRows.push_back({strCase, human(p.dFps), fmt("%.0f", p.dBps / 1e6), fmt("%.0f", p.dCpuPerFrame * 1e9),
                               fmt("%.2f", p.dCallsPerFrame),
                               human(a.dFps), fmt("%.0f", a.dCpuPerFrame * 1e9), human(b.dFps), e == Framing::ProgramStream ? "-" : human(dRawFps),
                               bHasGst ? human(dGst) : "-", bHasGst ? fmt("%.0f", mapGstMed[ul].dCpuPerFrame * 1e9) : "-",
                               objVsA.text(), objVsB.text(), objVsGst.text()});
            // Written even when every run failed (as 0), so that the comparison fails too.
            rep.figure("throughput " + strCase + " plug-in fr/s", p.dFps, true, 10);
            // At 65000 bytes every receiver runs at the sender's pace: the ratio there is mostly noise.
            rep.figure("throughput " + strCase + " plug-in/(a)", objVsA.dMedian, true, ul >= 65000 ? 3 : 2);
            if (objTsv.is_open() && e != Framing::ProgramStream) {
                objTsv << framingName(e) << "\t" << ul << "\t" << p.dFps << "\t" << a.dFps << "\t" << b.dFps << "\t"
                       << dRawFps << "\t" << (bHasGst ? dGst : 0) << "\n";
            }
        }
    }
    // The headings and the cells pushed into vecRows above match by position, 14 of each; a column
    // has to be added in both places.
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
    // Judged only when GStreamer delivered at least one good run, so a machine without it does not
    // miss this goal.
    if (bGstRan) rep.goal(dGstRatio1400 >= 1.6, "plug-in >= 1.6x GStreamer at 1400 bytes: " + fmt("%.2fx", dGstRatio1400));

    if (bGstRan) {
        uint64_t ullSent = 0, ullSeen = 0;
        bool bCountOk = checkGstFrameCount(1400, ullSent, ullSeen);
        rep.note("GStreamer frame-count check (fakesink silent=false -v, one line per buffer): sent " +
                 std::to_string(ullSent) + ", fakesink saw " + std::to_string(ullSeen) +
                 (bCountOk ? " - the sender's count is the delivered count." : " - MISMATCH."));
        // Unlike a GStreamer run that fails, a wrong count is a failure: the column (d) rates rest
        // on frames sent being frames delivered.
        if (!bCountOk) rep.failure("GStreamer frame count does not match the frames sent");
    }
}

}  // namespace qwbench
