// The sleep back end on Windows.
#include "qelm_system.h"

#include <windows.h>

namespace qelm {
namespace sys {

void sleep(uint32_t ulMilliseconds) { ::Sleep(ulMilliseconds); }

}  // namespace sys
}  // namespace qelm
