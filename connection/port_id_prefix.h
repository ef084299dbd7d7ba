// The "[PortID: %u]" prefix that every log message of the library carries,
// built on the stack for each message.
#ifndef QW_PORT_ID_PREFIX_H
#define QW_PORT_ID_PREFIX_H

#include <cstdint>

#include "qelm.h"
#include "qw_write_log.h"

class CPortIdPrefix {
public:
    explicit CPortIdPrefix(uint32_t ulPortID) {
        QELM_snprintf(m_szText, sizeof m_szText, "[PortID: %u]", ulPortID);
        m_szText[sizeof m_szText - 1] = '\0';
    }
    const char* c_str() const { return m_szText; }

private:
    char m_szText[32];
};

// Logs one message of the library: the method name and the port prefix are
// the first two arguments of every format. Codes are 32-bit values, so a
// failed call's -1 is logged as 4294967295 on every platform. Expects m_ulPortID in scope and
// the file's log name in kLogFile.
#define QW_LOG(level, code, method, format, ...)                                            \
    do {                                                                                    \
        CPortIdPrefix objPrefix_(m_ulPortID);                                               \
        CQWWriteLog::writeLog((level), (unsigned long)(uint32_t)(code), QW_LOG_MODULE_TCP_SOURCE, \
                              kLogFile, __LINE__, (format), (method), objPrefix_.c_str(),   \
                              ##__VA_ARGS__);                                               \
    } while (0)

#endif
