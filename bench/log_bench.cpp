// Cost of one writeLog call in the logging library, by what becomes of the
// record: dropped below the minimum level, folded as a repeat, or written
// (to a sink that only counts) with folding on or off. The test clock of the
// library decides which window a record falls in.
#include <benchmark/benchmark.h>

#include <atomic>

#include "qw_time.h"
#include "qw_write_log.h"

namespace {

std::atomic<long long> g_llNow{0};
long long benchClock() { return g_llNow.load(std::memory_order_relaxed); }

std::atomic<unsigned long> g_ulWritten{0};
void countingSink(const QwLogRecord*, void*) { g_ulWritten.fetch_add(1, std::memory_order_relaxed); }

// A typical record of the plug-in: method, port prefix, one number.
void logOne(tagQwLogLevel eLevel) {
    CQWWriteLog::writeLog(eLevel, 14308, QW_LOG_MODULE_TCP_SOURCE, "qw_tcp_source", 67,
                          "[%s] %s failed to read data packet from tcp socket. %d",
                          "CTcpNetSource::readDataPacket", "[PortID: 1]", 14308);
}

enum class Fate { Dropped, Folded, WrittenFoldOff, WrittenFoldOn };

void runFate(benchmark::State& state, Fate eFate) {
    CQWTime::setClockForTest(&benchClock);
    CQWWriteLog::setStderr(false);
    CQWWriteLog::setSink(&countingSink, nullptr);
    CQWWriteLog::setMinLevel(QW_LOG_INFO);
    CQWWriteLog::setFoldWindow(eFate == Fate::WrittenFoldOff ? 0 : 1000);
    g_ulWritten = 0;
    if (eFate == Fate::Folded) logOne(QW_LOG_ERROR);  // opens the window the loop folds into
    for (auto _ : state) {
        switch (eFate) {
            case Fate::Dropped:
                logOne(QW_LOG_DEBUG);
                break;
            case Fate::Folded:
            case Fate::WrittenFoldOff:
                logOne(QW_LOG_ERROR);
                break;
            case Fate::WrittenFoldOn:
                g_llNow.fetch_add(1000, std::memory_order_relaxed);  // each its own window
                logOne(QW_LOG_ERROR);
                break;
        }
    }
    CQWWriteLog::flush();
    state.counters["written"] = benchmark::Counter((double)g_ulWritten.load(),
                                                   benchmark::Counter::kAvgIterations);
    CQWWriteLog::setSink(nullptr, nullptr);
    CQWWriteLog::setStderr(true);
    CQWTime::setClockForTest(nullptr);
}

void BM_LogDropped(benchmark::State& state) { runFate(state, Fate::Dropped); }
void BM_LogFolded(benchmark::State& state) { runFate(state, Fate::Folded); }
void BM_LogWrittenFoldingOff(benchmark::State& state) { runFate(state, Fate::WrittenFoldOff); }
void BM_LogWrittenFoldingOn(benchmark::State& state) { runFate(state, Fate::WrittenFoldOn); }

}  // namespace

BENCHMARK(BM_LogDropped);
BENCHMARK(BM_LogFolded);
BENCHMARK(BM_LogWrittenFoldingOff);
BENCHMARK(BM_LogWrittenFoldingOn);
BENCHMARK_MAIN();
