/*
 * Takes over the logging library's output for the receiver: install() sets a sink, and each record
 * that arrives is classified, used to update the stored connection state, then filtered by level
 * and written to a size-limited rotating file or to stderr. The main loop reads that state through
 * small getters, so one mutex covers the state and the writing of lines. install() must succeed
 * before records arrive, and remove() hands the library back its outputs while the route still
 * exists.
 */
#include "log_route.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net_util.h"

namespace qwreceiver {

namespace {

const char* levelName(tagQwLogLevel eLevel) {
    switch (eLevel) {
        case QW_LOG_DEBUG: return "DEBUG";
        case QW_LOG_INFO: return "INFO";
        case QW_LOG_WARNING: return "WARN";
        case QW_LOG_ERROR: return "ERROR";
    }
    return "?";
}

}  // namespace

bool RotatingLogFile::open(const std::string& strPath, size_t ulMax, size_t ulFiles, std::string& strError) {
    close();
    FILE* pFile = std::fopen(strPath.c_str(), "ab");
    if (pFile == nullptr) {
        strError = "cannot open the log file " + strPath + ": " + std::strerror(errno);
        return false;
    }
    // The position of a stream just opened for appending need not be at the end, so the seek is
    // needed for ftell to give the size of what earlier runs wrote.
    std::fseek(pFile, 0, SEEK_END);
    long lSize = std::ftell(pFile);
    m_strPath = strPath;
    m_pFile = pFile;
    m_ulMaxBytes = ulMax;
    m_ulMaxFiles = ulFiles;
    m_ulSize = lSize > 0 ? (size_t)lSize : 0;
    return true;
}

// "x.log" -> "x.N.log"; "x" -> "x.N"; a dot that starts the name or sits in
// a folder name is no extension.
std::string RotatingLogFile::rotatedName(size_t ulIndex) const {
    std::string::size_type posSlash = m_strPath.rfind('/');
    std::string::size_type posName = posSlash == std::string::npos ? 0 : posSlash + 1;
    std::string::size_type posDot = m_strPath.rfind('.');
    std::string strIndex = "." + std::to_string(ulIndex);
    // With index 2, "x.log" gives "x.2.log", while ".log" gives ".log.2" and "/a.d/x" gives
    // "/a.d/x.2", since its last dot lies before the name.
    if (posDot == std::string::npos || posDot <= posName) return m_strPath + strIndex;
    return m_strPath.substr(0, posDot) + strIndex + m_strPath.substr(posDot);
}

// Called by write() with the file open and at least one old file allowed. If the new file cannot
// be opened, m_pFile stays null and write() drops the lines that follow.
void RotatingLogFile::rotate() {
    std::fclose(m_pFile);
    m_pFile = nullptr;
    std::remove(rotatedName(m_ulMaxFiles).c_str());
    // Runs from the highest index down so that each target name is already free: with 4 files, 4
    // is removed, then 3 becomes 4, 2 becomes 3 and 1 becomes 2, which leaves 1 for the current
    // file.
    for (size_t i = m_ulMaxFiles; i > 1; --i) std::rename(rotatedName(i - 1).c_str(), rotatedName(i).c_str());
    std::rename(m_strPath.c_str(), rotatedName(1).c_str());
    m_pFile = std::fopen(m_strPath.c_str(), "ab");
    m_ulSize = 0;
}

void RotatingLogFile::write(const char* pszLine, size_t ulLen, bool bFlush) {
    // The test for a size above 0 lets a line longer than the limit go into an empty file instead
    // of rotating that empty file away. A line that fills the file exactly to the limit still
    // fits.
    if (m_pFile != nullptr && m_ulMaxFiles > 0 && m_ulSize > 0 && m_ulSize + ulLen > m_ulMaxBytes) rotate();
    if (m_pFile == nullptr) return;
    m_ulSize += std::fwrite(pszLine, 1, ulLen, m_pFile);
    if (bFlush) std::fflush(m_pFile);
}

void RotatingLogFile::close() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
    m_pFile = nullptr;
}

bool LogRoute::install(int iLevel, const std::string& strFile, std::string& strError) {
    m_eLibraryLevel = CQWWriteLog::getMinLevel();
    // The library's level has to be read before it is lowered to DEBUG below, as it serves both as
    // the default here and as the value remove() restores.
    m_iLevel = iLevel != 0 ? iLevel : (int)m_eLibraryLevel;
    if (!strFile.empty()) {
        // Opened before the library is touched, so a failure leaves its outputs and level as they
        // were and remove() does nothing. The limit is 64 MiB a file, with 4 old files kept beside
        // the current one.
        if (!m_objFile.open(strFile, 64u << 20, 4, strError)) return false;
        m_bToFile = true;
    }
    CQWWriteLog::setStderr(false);
    CQWWriteLog::setSink(&LogRoute::onRecord, this);
    CQWWriteLog::setMinLevel(QW_LOG_DEBUG);
    m_bInstalled = true;
    return true;
}

// Does nothing unless installed, so the destructor may follow an explicit call. It takes no lock
// itself, because the flush leads back into handle(), which locks the same non-recursive mutex.
void LogRoute::remove() {
    if (!m_bInstalled) return;
    CQWWriteLog::flush();  // the folded counts, through the sink
    CQWWriteLog::setSink(nullptr, nullptr);
    CQWWriteLog::setMinLevel(m_eLibraryLevel);
    CQWWriteLog::setStderr(true);
    m_objFile.close();
    m_bInstalled = false;
}

// Reads and clears under one lock, so a reconnect logged in between is not lost. Several
// reconnects between two calls count as one.
bool LogRoute::takeReconnecting() {
    std::lock_guard<std::mutex> objGuard(m_mutex);
    bool bWas = m_bReconnecting;
    m_bReconnecting = false;
    return bWas;
}

bool LogRoute::budgetUsedUp() {
    std::lock_guard<std::mutex> objGuard(m_mutex);
    return m_bBudgetUsedUp;
}

std::string LogRoute::lastCause() {
    std::lock_guard<std::mutex> objGuard(m_mutex);
    return m_strCause;
}

std::string LogRoute::setupCause() {
    std::lock_guard<std::mutex> objGuard(m_mutex);
    return m_strSetupCause;
}

LogRoute::RefusedFrames LogRoute::refusedFrames() {
    std::lock_guard<std::mutex> objGuard(m_mutex);
    return m_stRefused;
}

void LogRoute::onRecord(const QwLogRecord* pstRecord, void* pUser) {
    // pUser is the pointer install() passed, so the route must stay at its address until the sink
    // is removed.
    static_cast<LogRoute*>(pUser)->handle(*pstRecord);
}

void LogRoute::handle(const QwLogRecord& stRecord) {
    const qwhost::RecordInfo stInfo = qwhost::classifyRecord(stRecord.eLevel, stRecord.ulCode, stRecord.pszText);
    // The shown level also decides filtering and flushing: with a threshold of WARNING, a notice
    // is left out although its record carries a higher level.
    const tagQwLogLevel eShown = stInfo.bNotice ? QW_LOG_INFO : stRecord.eLevel;
    std::lock_guard<std::mutex> objGuard(m_mutex);
    // Comes before the level filter, since records too low to be written still carry causes and
    // state changes.
    watch(stInfo);
    if ((int)eShown < m_iLevel) return;
    char szLine[2048];
    time_t llSeconds = (time_t)(stRecord.llTimeMs / 1000);
    struct tm stLocal;
#ifdef _WIN32
    localtime_s(&stLocal, &llSeconds);
#else
    localtime_r(&llSeconds, &stLocal);
#endif
    size_t ulLen = std::strftime(szLine, sizeof szLine, "%Y-%m-%d %H:%M:%S", &stLocal);
    int iMore = std::snprintf(szLine + ulLen, sizeof szLine - ulLen, ".%03d %s code=%lu module=%#010lx %s:%lu %s\n",
                              (int)(stRecord.llTimeMs % 1000), levelName(eShown), stRecord.ulCode,
                              stRecord.ulModule, stRecord.pszFile, stRecord.ulLine, stRecord.pszText);
    if (iMore < 0) return;
    // snprintf returns the length the full text would have had: 19 characters of time plus 3000
    // make 3019, which is cut to the 2047 that the buffer holds before its terminator.
    ulLen = ulLen + (size_t)iMore < sizeof szLine ? ulLen + (size_t)iMore : sizeof szLine - 1;
    if (szLine[ulLen - 1] != '\n') szLine[ulLen - 1] = '\n';  // a cut line still ends
    // Warnings and errors are written through at once, as the library does.
    bool bFlush = eShown >= QW_LOG_WARNING;
    if (m_bToFile) {
        m_objFile.write(szLine, ulLen, bFlush);
    } else {
        std::fwrite(szLine, 1, ulLen, stderr);
    }
}

// Expects the caller to hold m_mutex.
void LogRoute::watch(const qwhost::RecordInfo& stInfo) {
    using qwhost::RecordKind;
    // A fold count tells of records not written, late and out of order: a
    // reconnect among them is a loss not seen yet, and a used-up budget
    // stays used up; but none of them is the latest state of the attempts.
    if (stInfo.eKind == RecordKind::ReconnectBegun) m_bReconnecting = true;
    if (stInfo.eKind == RecordKind::AttemptsUsedUp) m_bBudgetUsedUp = true;
    if (!stInfo.fresh()) return;
    switch (stInfo.eKind) {
        case RecordKind::ReconnectBegun:
            m_bLinkUp = false;
            m_strCause = "the connection was lost";
            m_bSystemCause = false;
            break;
        case RecordKind::ConnectTimedOut:
            m_strCause = "no answer: the connect attempts timed out";
            m_bSystemCause = false;
            break;
        case RecordKind::ConnectFailed:
            // A connect retried on the socket of a refused one fails as
            // aborted: the refusal before it is the cause.
            if (!stInfo.bHasSystemError || stInfo.lSystemError <= 0) break;
            if (qwtools::socketErrorIsAborted(stInfo.lSystemError) && m_bSystemCause) break;
            m_strCause = qwhost::systemErrorText(stInfo.lSystemError);
            m_bSystemCause = true;
            break;
        case RecordKind::AcceptTimedOut:
            if (!m_bLinkUp) m_strCause = "no sender connected";
            break;
        case RecordKind::PeerRejected:
            m_strCause = "a sender connected from an address not accepted";
            m_bSystemCause = false;
            break;
        case RecordKind::Accepted:
            m_bLinkUp = true;
            m_strCause = "a sender connected, but no packet came";
            m_bSystemCause = false;
            break;
        case RecordKind::ReceiveIdle:
        case RecordKind::FirstData:
            // Only the first such record since a loss sets the text. After Accepted the link is
            // already up, so the wording for a sender that connected is kept.
            if (!m_bLinkUp) {
                m_bLinkUp = true;
                m_strCause = "connected to the sender, but no packet came";
                m_bSystemCause = false;
            }
            break;
        case RecordKind::FrameTooLarge:
            ++m_stRefused.ullFrames;
            if (stInfo.ulFrameLength > m_stRefused.ulLargest) m_stRefused.ulLargest = stInfo.ulFrameLength;
            m_stRefused.ulCapacity = stInfo.ulCapacity;
            break;
        case RecordKind::SetupFailed:
            // Keeps the first failure only; later ones may just follow from it.
            if (m_strSetupCause.empty() && stInfo.bHasSystemError) {
                m_strSetupCause = qwhost::systemErrorText(stInfo.lSystemError);
            }
            break;
        default: break;
    }
}

}  // namespace qwreceiver
