// Registry of source objects. Its lock serialises creation and deletion for
// the whole process; an object is built and wholly destroyed under it.
#include "tcp_source_mgr.h"

#include <ace/Guard_T.h>

#include "qw_tcp_source.h"

CTcpNetSource* CTcpSourceMgr::createSource(uint32_t ulPortID, const std::string& strName) {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objMapLock);
    if (!objGuard.locked()) {
        return nullptr;
    }
    auto it = m_mapSource.find(ulPortID);
    if (it != m_mapSource.end()) {
        return it->second;  // the object keeps the name it was created with
    }
    CTcpNetSource* pSource = new CTcpNetSource(ulPortID, strName);
    try {
        m_mapSource.emplace(ulPortID, pSource);
    } catch (...) {
        delete pSource;
        throw;
    }
    return pSource;
}

void CTcpSourceMgr::deleteSource(uint32_t ulPortID) {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objMapLock);
    if (!objGuard.locked()) {
        return;
    }
    auto it = m_mapSource.find(ulPortID);
    if (it == m_mapSource.end()) {
        return;
    }
    CTcpNetSource* pSource = it->second;
    m_mapSource.erase(it);
    delete pSource;  // virtual destructor: the whole object
}
