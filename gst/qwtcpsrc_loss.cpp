#include "qwtcpsrc_loss.h"

void QwLossWatch::start(guint ulReconnectAfter, guint ulConnectAttempts) {
    m_bReconnecting = false;
    m_bConnected = false;
    m_ullReadFailStreak = 0;
    m_ulReconnectAfter = ulReconnectAfter;
    m_ulConnectAttempts = ulConnectAttempts;
}

bool QwLossWatch::lossFound(uint32_t ulResult) {
    const bool bRecord = m_bReconnecting.exchange(false);
    return m_bConnected && (ulResult == ERR_READ_FAIL || bRecord);
}

bool QwLossWatch::takeLoss(qwhost::Source& objSource) {
    m_bConnected = false;
    if (m_ulReconnectAfter == 0) {
        return false;
    }
    objSource.setReconnect(0, m_ulConnectAttempts);
    return true;
}

bool QwLossWatch::readFailed() {
    return m_ulConnectAttempts != 0 && ++m_ullReadFailStreak > (uint64_t)m_ulConnectAttempts + 1;
}

bool QwLossWatch::packetArrived(qwhost::Source& objSource) {
    m_ullReadFailStreak = 0;
    if (m_bConnected) {
        return false;
    }
    m_bConnected = true;
    objSource.setReconnect(0, 1);
    return true;
}
