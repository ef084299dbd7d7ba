// What the qwtcpsrc tests read back: a command's output (ffprobe on a
// recorded file) and a field of the element's stats.
#ifndef QW_TESTS_GST_PROBE_SUPPORT_H
#define QW_TESTS_GST_PROBE_SUPPORT_H

#include <gst/gst.h>

#include <cstdio>
#include <string>

namespace qwgst {

// Everything strCommand writes to its standard output.
inline std::string runOutput(const std::string& strCommand) {
    std::string strOut;
    FILE* pPipe = ::popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) return strOut;
    char acBuf[4096];
    size_t ulRead;
    while ((ulRead = std::fread(acBuf, 1, sizeof acBuf, pPipe)) > 0) strOut.append(acBuf, ulRead);
    ::pclose(pPipe);
    return strOut;
}

// One guint64 field of a qwtcpsrc's "stats" property ("packets",
// "connections", ...); 0 when the element has none.
inline guint64 statsField(GstElement* pSrc, const char* pszField) {
    GstStructure* pst = nullptr;
    g_object_get(pSrc, "stats", &pst, nullptr);
    guint64 ullValue = 0;
    if (pst != nullptr) {
        gst_structure_get_uint64(pst, pszField, &ullValue);
        gst_structure_free(pst);
    }
    return ullValue;
}

}  // namespace qwgst

#endif
