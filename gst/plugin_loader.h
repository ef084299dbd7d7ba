// Finds and loads the source-filter plug-in for the qwtcpsrc element.
#ifndef GST_QW_PLUGIN_LOADER_H
#define GST_QW_PLUGIN_LOADER_H

#include <string>

#include "qw_tcp_source/filter_exports.h"

struct QwPluginEntry {
    PFN_createSourceFilter pfnCreate = nullptr;
    PFN_deleteSourceFilter pfnDelete = nullptr;
};

// Where the plug-in is looked for when no path is given: where it is
// installed relative to this library's own installed file (found with
// dladdr), else in the build tree it was built in.
std::string qwDefaultPluginPath();

// Loads the plug-in at strPath (the default path when empty) and resolves
// its two exports. The module stays loaded for the life of the process:
// sources of other elements may still be alive in it. On failure returns
// false and puts the reason into strError.
bool qwLoadPlugin(const std::string& strPath, QwPluginEntry* pstEntry, std::string* strError);

#endif
