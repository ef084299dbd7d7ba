// The logging library's sink for GStreamer hosts: each record becomes one
// GStreamer debug message, at the level that matches the plug-in's.
#include "qwtcpsrc_log.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "qw_write_log.h"

namespace {

// Gives each log record to the element that owns its source and keeps the latest problems for that
// element's error messages. Installing the route makes the logging library call the sink, which
// reads the port ID out of the message text and looks it up in one process-wide map. Registration
// must come before the records it should catch, and problems must be taken before unregistering,
// which discards them. One mutex guards the map and is held while a record is handled.
struct RouteEntry {
    GstElement* pElement;
    std::atomic<bool>* pbReconnecting;
    std::deque<std::string> dqProblems;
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

// A record at the error level with code 0 is a notice that something went
// right ("Success to establish Tcp connect."): INFO, not ERROR.
bool isNotice(const QwLogRecord* pstRecord) {
    return pstRecord->eLevel == QW_LOG_ERROR && pstRecord->ulCode == 0;
}

// The notice test comes first because the level alone would turn a code 0 success into an error.
GstDebugLevel gstLevel(const QwLogRecord* pstRecord) {
    if (isNotice(pstRecord)) {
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

// The port ID printed in every record as "[PortID: N]"; false when absent.
bool recordPortID(const char* pszText, uint32_t* pulPortID) {
    const char* pszAt = std::strstr(pszText, "[PortID: ");
    if (pszAt == nullptr) {
        return false;
    }
    char* pszEnd = nullptr;
    unsigned long ulValue = std::strtoul(pszAt + 9, &pszEnd, 10);
    // The number starts 9 characters in, after "[PortID: ". So "[PortID: 12]" gives 12, while a
    // missing number or any character other than "]" after it counts as no port.
    if (pszEnd == pszAt + 9 || *pszEnd != ']') {
        return false;
    }
    *pulPortID = (uint32_t)ulValue;
    return true;
}

void routeRecord(const QwLogRecord* pstRecord, void* /*pUser*/) {
    RouteState& stState = routeState();
    GstDebugCategory* pstCategory = stState.pstCategory;
    const GstDebugLevel eLevel = gstLevel(pstRecord);
    uint32_t ulPortID = 0;
    const bool bHasPort = recordPortID(pstRecord->pszText, &ulPortID);

    std::lock_guard<std::mutex> objGuard(stState.objLock);
    GObject* pObject = nullptr;
    if (bHasPort) {
        auto it = stState.mapRoutes.find(ulPortID);
        if (it != stState.mapRoutes.end()) {
            pObject = G_OBJECT(it->second.pElement);
            // The reconnect sign is this message text, so rewording the message would leave the
            // flag unset.
            if (std::strstr(pstRecord->pszText, "Begin to reconnect TCP") != nullptr) {
                it->second.pbReconnecting->store(true);
            }
            if (pstRecord->eLevel >= QW_LOG_WARNING && !isNotice(pstRecord)) {
                std::deque<std::string>& dq = it->second.dqProblems;
                // A fifth problem pushes out the oldest, leaving problems 2 to 5.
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
    // Registering a port again replaces its entry and empties its problem list. Both pointers are
    // borrowed and must stay valid until the port is unregistered.
    stState.mapRoutes[ulPortID] = RouteEntry{pElement, pbReconnecting, {}};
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
    return strText;
}
