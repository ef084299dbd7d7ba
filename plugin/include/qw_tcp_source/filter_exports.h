// The two functions that the plug-in exports, under their plain names.
//
// The object returned by createSourceFilter is a CISourceFilter that is also a
// CIGetSourceInfo and a CISourceNat; reach those parts with dynamic_cast.
#ifndef QW_TCP_SOURCE_FILTER_EXPORTS_H
#define QW_TCP_SOURCE_FILTER_EXPORTS_H

#include <cstdint>
#include <string>

#include "source_filter.h"

extern "C" {
// Returns the one source object of the port ID, creating it on first use
// (the name is kept from that first call), or null.
CISourceFilter* createSourceFilter(uint32_t ulPortID, const std::string& strName);
// Destroys the source object of the port ID, if any. Always returns ERR_OK.
uint32_t deleteSourceFilter(uint32_t ulPortID);
}

// Function-pointer types for hosts that resolve the exports with dlsym.
typedef CISourceFilter* (*PFN_createSourceFilter)(uint32_t, const std::string&);
typedef uint32_t (*PFN_deleteSourceFilter)(uint32_t);

#endif
