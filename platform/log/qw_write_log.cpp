// Logging service on spdlog: level filter first, so that a dropped record
// costs one atomic load (two while folded repeats wait for their count);
// then the folding decision (log_folding.h); then one formatting pass into a
// stack buffer, handed to the host's sink callback and to spdlog (stderr or
// a rotating file).
#include "qw_write_log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log_folding.h"
#include "qw_time.h"

namespace {

using qwlog::kMaxText;

struct LogState {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> pStderrLogger;
    std::shared_ptr<spdlog::logger> pFileLogger;
    bool bStderr = true;
    PFN_QwLogSink pfnSink = nullptr;
    void* pSinkUser = nullptr;
    qwlog::CLogFolder objFolder;
};

std::atomic<int> g_lMinLevel{QW_LOG_INFO};

LogState& state() {
    static LogState* pState = new LogState();  // never destroyed: logging may outlive statics
    return *pState;
}

std::shared_ptr<spdlog::logger> makeLogger(spdlog::sink_ptr pSink) {
    auto pLogger = std::make_shared<spdlog::logger>("qw_tcp_source", std::move(pSink));
    pLogger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
    pLogger->set_level(spdlog::level::trace);
    pLogger->flush_on(spdlog::level::warn);
    return pLogger;
}

// The matching spdlog level, so that flush_on(warn) writes records of level 3
// and 4 through at once.
spdlog::level::level_enum spdlogLevel(tagQwLogLevel eLevel) {
    switch (eLevel) {
        case QW_LOG_DEBUG: return spdlog::level::debug;
        case QW_LOG_INFO: return spdlog::level::info;
        case QW_LOG_WARNING: return spdlog::level::warn;
        case QW_LOG_ERROR: return spdlog::level::err;
    }
    return spdlog::level::err;
}

const char* levelName(tagQwLogLevel eLevel) {
    switch (eLevel) {
        case QW_LOG_DEBUG: return "DEBUG";
        case QW_LOG_INFO: return "INFO";
        case QW_LOG_WARNING: return "WARN";
        case QW_LOG_ERROR: return "ERROR";
    }
    return "?";
}

// One record to the outputs in force: the sink (unless bSkipSink), stderr,
// the log file.
void emit(tagQwLogLevel level, unsigned long code, unsigned long module, const char* file,
          unsigned long line, const char* pszText, bool bSkipSink = false) {
    std::shared_ptr<spdlog::logger> pStderr;
    std::shared_ptr<spdlog::logger> pFile;
    PFN_QwLogSink pfnSink;
    void* pSinkUser;
    {
        LogState& st = state();
        std::lock_guard<std::mutex> guard(st.mutex);
        if (st.bStderr) {
            if (!st.pStderrLogger) {
                st.pStderrLogger = makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
            }
            pStderr = st.pStderrLogger;
        }
        pFile = st.pFileLogger;
        pfnSink = bSkipSink ? nullptr : st.pfnSink;
        pSinkUser = st.pSinkUser;
    }

    if (pfnSink != nullptr) {
        QwLogRecord stRecord;
        stRecord.llTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        stRecord.eLevel = level;
        stRecord.ulCode = code;
        stRecord.ulModule = module;
        stRecord.pszFile = file != nullptr ? file : "";
        stRecord.ulLine = line;
        stRecord.pszText = pszText;
        pfnSink(&stRecord, pSinkUser);
    }
    if (pStderr || pFile) {
        const char* pszFile = file != nullptr ? file : "";
        const char* pszLevel = levelName(level);
        spdlog::level::level_enum eSpdLevel = spdlogLevel(level);
        if (pStderr) {
            pStderr->log(eSpdLevel, "{} code={} module={:#010x} {}:{} {}", pszLevel, code,
                         module, pszFile, line, pszText);
        }
        if (pFile) {
            pFile->log(eSpdLevel, "{} code={} module={:#010x} {}:{} {}", pszLevel, code, module,
                       pszFile, line, pszText);
        }
    }
}

// Writes the counts of folded records whose windows have ended by llNow
// (bAll: of every window).
void emitSummaries(long long llNow, bool bAll, bool bSkipSink = false) {
    qwlog::CLogFolder& objFolder = state().objFolder;
    qwlog::FoldSummary stSummary;
    while (objFolder.takeSummary(llNow, bAll, stSummary)) {
        emit(stSummary.eLevel, stSummary.ulCode, stSummary.ulModule, stSummary.szFile,
             stSummary.ulLine, stSummary.szText, bSkipSink);
    }
}

// Counts still folded when the process exits (or the library is unloaded)
// go to stderr or the log file; not to the sink, whose owner may be gone by
// then. Built at the first folded record, so that it is torn down before
// the spdlog objects built earlier.
struct FlushAtExit {
    ~FlushAtExit() {
        if (state().objFolder.pending()) emitSummaries(0, true, true);
    }
};

void ensureFlushAtExit() { static FlushAtExit s_objFlush; }

}  // namespace

void CQWWriteLog::writeLog(tagQwLogLevel level, unsigned long code, unsigned long module,
                           const char* file, unsigned long line, const char* format, ...) {
    qwlog::CLogFolder& objFolder = state().objFolder;
    if ((int)level < g_lMinLevel.load(std::memory_order_relaxed) || format == nullptr) {
        if (objFolder.pending()) emitSummaries(CQWTime::getCurrentTime(), false);
        return;
    }
    const char* pszFile = file != nullptr ? file : "";
    char szText[kMaxText];
    va_list args;
    va_start(args, format);
    if (objFolder.window() == 0) {
        std::vsnprintf(szText, sizeof szText, format, args);
        va_end(args);
        if (objFolder.pending()) emitSummaries(CQWTime::getCurrentTime(), true);
    } else {
        long long llNow = CQWTime::getCurrentTime();
        if (objFolder.pending()) emitSummaries(llNow, false);
        bool bWrite = objFolder.admit(level, code, module, pszFile, line, llNow, format, args,
                                      szText);
        va_end(args);
        if (!bWrite) {
            ensureFlushAtExit();
            return;
        }
    }
    emit(level, code, module, pszFile, line, szText);
}

void CQWWriteLog::setMinLevel(tagQwLogLevel level) {
    g_lMinLevel.store((int)level, std::memory_order_relaxed);
}

tagQwLogLevel CQWWriteLog::getMinLevel() {
    return (tagQwLogLevel)g_lMinLevel.load(std::memory_order_relaxed);
}

bool CQWWriteLog::setLogFile(const char* path, std::size_t maxBytes, std::size_t maxFiles) {
    LogState& st = state();
    if (st.objFolder.pending()) emitSummaries(0, true);  // into the file they belong to
    if (path == nullptr || path[0] == '\0') {
        std::lock_guard<std::mutex> guard(st.mutex);
        st.pFileLogger.reset();
        st.bStderr = true;
        return true;
    }
    std::shared_ptr<spdlog::logger> pLogger;
    try {
        pLogger = makeLogger(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            path, maxBytes == 0 ? 16 * 1024 * 1024 : maxBytes, maxFiles == 0 ? 1 : maxFiles));
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard<std::mutex> guard(st.mutex);
    st.pFileLogger = std::move(pLogger);
    st.bStderr = false;
    return true;
}

void CQWWriteLog::setStderr(bool enabled) {
    LogState& st = state();
    std::lock_guard<std::mutex> guard(st.mutex);
    st.bStderr = enabled;
}

void CQWWriteLog::setSink(PFN_QwLogSink sink, void* user) {
    LogState& st = state();
    if (st.objFolder.pending()) emitSummaries(0, true);  // to the sink that saw the first
    std::lock_guard<std::mutex> guard(st.mutex);
    st.pfnSink = sink;
    st.pSinkUser = user;
}

void CQWWriteLog::setFoldWindow(unsigned long windowMs) {
    LogState& st = state();
    st.objFolder.setWindow(windowMs);
    if (windowMs == 0 && st.objFolder.pending()) emitSummaries(0, true);
}

unsigned long CQWWriteLog::getFoldWindow() { return state().objFolder.window(); }

void CQWWriteLog::flush() {
    LogState& st = state();
    if (st.objFolder.pending()) emitSummaries(0, true);
    std::shared_ptr<spdlog::logger> pFile;
    {
        std::lock_guard<std::mutex> guard(st.mutex);
        pFile = st.pFileLogger;
    }
    if (pFile) pFile->flush();
}
