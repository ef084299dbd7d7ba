// The process-wide registry of source objects, one per player port ID.
#ifndef QW_TCP_SOURCE_MGR_H
#define QW_TCP_SOURCE_MGR_H

#include <cstdint>
#include <map>
#include <string>

#include <ace/Thread_Mutex.h>

class CTcpNetSource;

class CTcpSourceMgr {
public:
    // The object of the port ID, created on first use; null when the
    // registry lock cannot be taken.
    CTcpNetSource* createSource(uint32_t ulPortID, const std::string& strName);
    // Destroys the object of the port ID, if there is one.
    void deleteSource(uint32_t ulPortID);

private:
    ACE_Thread_Mutex m_objMapLock;
    std::map<uint32_t, CTcpNetSource*> m_mapSource;
};

#endif
