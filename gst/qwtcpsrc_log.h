// Routes the plug-in's log records into GStreamer's debug log (category
// "qwtcpsrc"), each under the element whose source wrote it, and tells the
// element when its source begins to reconnect: the only sign of a loss that
// no read result shows (a folded record shows nothing).
#ifndef GST_QW_TCPSRC_LOG_H
#define GST_QW_TCPSRC_LOG_H

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <string>

// Installs the logging library's sink (once per process) and lowers the
// library's minimum level to its debug level when the category's threshold
// asks for GStreamer debug records. Records then leave stderr.
void qwLogRouteInstall(GstDebugCategory* pstCategory);

// Records of the source of ulPortID are logged under pElement from now on;
// pbReconnecting is set when that source begins to reconnect.
void qwLogRouteRegister(uint32_t ulPortID, GstElement* pElement, std::atomic<bool>* pbReconnecting);
void qwLogRouteUnregister(uint32_t ulPortID);

// The texts of the last few warning and error records of the source of
// ulPortID since the last call, oldest first, joined by "; " (empty when
// none), after the system's reason of the last connect, accept or setup
// that failed with a system error ("Address already in use (system error
// 98)"; a refused connect is logged at the debug level, which the library
// keeps only when the category's threshold asks for debug records): the
// plug-in's reason, for the element's error messages.
std::string qwLogRouteTakeProblems(uint32_t ulPortID);

#endif
