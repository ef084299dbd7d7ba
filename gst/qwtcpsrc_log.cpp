// The logging library's sink for GStreamer hosts: each record becomes one
// GStreamer debug message, at the level that matches the plug-in's.
#include "qwtcpsrc_log.h"

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "qw_tcp_source/plugin_host.h"
#include "qw_write_log.h"

namespace {

struct RouteEntry {
    GstElement* pElement;
    std::atomic<bool>* pbReconnecting;
    std::deque<std::string> dqProblems;
    std::string strSystemCause;  // of the last attempt or setup that failed with a system error
};

constexpr size_t kKeptProblems = 4;

struct RouteState {
    std::mutex objLock;
    std::map<uint32_t, RouteEntry> mapRoutes;
    GstDebugCategory* pstCategory = nullptr;
};

// A function-local static is built on first use, and C++ makes that initialization thread-safe.
RouteState& routeState() {
    static RouteState s_stState;
    return s_stState;
}

GstDebugLevel gstLevel(const QwLogRecord* pstRecord, const qwhost::RecordInfo& stInfo) {
    // A notice says that something went right ("Success to establish Tcp
    // connect."): INFO, not ERROR.
    if (stInfo.bNotice) {
        return GST_LEVEL_INFO;
    }
    switch (pstRecord->eLevel) {
        case QW_LOG_DEBUG: return GST_LEVEL_DEBUG;
        case QW_LOG_INFO: return GST_LEVEL_INFO;
        case QW_LOG_WARNING: return GST_LEVEL_WARNING;
        case QW_LOG_ERROR: return GST_LEVEL_ERROR;
    }
    return GST_LEVEL_ERROR;
}

void routeRecord(const QwLogRecord* pstRecord, void* /*pUser*/) {
    RouteState& stState = routeState();
    GstDebugCategory* pstCategory = stState.pstCategory;
    const qwhost::RecordInfo stInfo =
        qwhost::classifyRecord(pstRecord->eLevel, pstRecord->ulCode, pstRecord->pszText);
    const GstDebugLevel eLevel = gstLevel(pstRecord, stInfo);

    std::lock_guard<std::mutex> objGuard(stState.objLock);
    GObject* pObject = nullptr;
    if (stInfo.bHasPortId) {
        auto it = stState.mapRoutes.find(stInfo.ulPortId);
        if (it != stState.mapRoutes.end()) {
            pObject = G_OBJECT(it->second.pElement);
            // A fold count tells of reconnects not written: losses too.
            if (stInfo.eKind == qwhost::RecordKind::ReconnectBegun) {
                it->second.pbReconnecting->store(true);
            }
            if (stInfo.fresh() && stInfo.bHasSystemError && stInfo.lSystemError > 0 &&
                (stInfo.eKind == qwhost::RecordKind::ConnectFailed || stInfo.eKind == qwhost::RecordKind::AcceptFailed ||
                 stInfo.eKind == qwhost::RecordKind::SetupFailed)) {
                // A connect retried on a refused one's socket is aborted:
                // the refusal stays the cause.
                if (stInfo.lSystemError != ECONNABORTED || it->second.strSystemCause.empty()) {
                    it->second.strSystemCause = qwhost::systemErrorText(stInfo.lSystemError);
                }
            }
            if (pstRecord->eLevel >= QW_LOG_WARNING && !stInfo.bNotice) {
                std::deque<std::string>& dq = it->second.dqProblems;
                if (dq.size() == kKeptProblems) dq.pop_front();
                dq.emplace_back(pstRecord->pszText);
            }
        }
    }
    // The element stays registered, and so alive, while the lock is held.
    if (pstCategory != nullptr && eLevel <= gst_debug_category_get_threshold(pstCategory)) {
        gst_debug_log(pstCategory, eLevel, pstRecord->pszFile, "", (gint)pstRecord->ulLine, pObject,
                      "%s", pstRecord->pszText);
    }
}

}  // namespace

void qwLogRouteInstall(GstDebugCategory* pstCategory) {
    RouteState& stState = routeState();
    {
        std::lock_guard<std::mutex> objGuard(stState.objLock);
        if (stState.pstCategory == nullptr) {
            // The category is set before the sink, so the first routed record finds it.
            stState.pstCategory = pstCategory;
            CQWWriteLog::setStderr(false);
            CQWWriteLog::setSink(&routeRecord, nullptr);
        }
    }
    if (gst_debug_category_get_threshold(pstCategory) >= GST_LEVEL_DEBUG) {
        CQWWriteLog::setMinLevel(QW_LOG_DEBUG);
    }
}

void qwLogRouteRegister(uint32_t ulPortID, GstElement* pElement, std::atomic<bool>* pbReconnecting) {
    RouteState& stState = routeState();
    std::lock_guard<std::mutex> objGuard(stState.objLock);
    stState.mapRoutes[ulPortID] = RouteEntry{pElement, pbReconnecting, {}, {}};
}

void qwLogRouteUnregister(uint32_t ulPortID) {
    RouteState& stState = routeState();
    std::lock_guard<std::mutex> objGuard(stState.objLock);
    // Waits for a record in progress; after this returns, the sink no longer touches the element
    // or flag.
    stState.mapRoutes.erase(ulPortID);
}

std::string qwLogRouteTakeProblems(uint32_t ulPortID) {
    RouteState& stState = routeState();
    std::lock_guard<std::mutex> objGuard(stState.objLock);
    auto it = stState.mapRoutes.find(ulPortID);
    std::string strText;
    if (it == stState.mapRoutes.end()) return strText;
    for (const std::string& str : it->second.dqProblems) {
        strText += (strText.empty() ? "" : "; ") + str;
    }
    it->second.dqProblems.clear();
    if (!it->second.strSystemCause.empty()) {
        strText = it->second.strSystemCause + (strText.empty() ? "" : "; ") + strText;
        it->second.strSystemCause.clear();
    }
    return strText;
}
