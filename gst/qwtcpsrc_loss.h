// How the element finds that the connection which delivered packets is
// lost, and when the attempts to make it again are used up. No read result
// of the plug-in says so: a closed, reset or silently dead connection shows
// as time-outs until the receive-failure limit starts a reconnect, which
// the source's record tells (RecordKind::ReconnectBegun, through the log
// route), and the reconnect's attempt then fails (ERR_READ_FAIL) when the
// sender is down or the attempt budget is closed.
//
// One watch lives per element; start() clears it for each open. Its
// calls come from the streaming thread, but for the record flag, which the
// log route sets from whichever thread writes the record.
#ifndef GST_QW_TCPSRC_LOSS_H
#define GST_QW_TCPSRC_LOSS_H

#include <glib.h>

#include <atomic>
#include <cstdint>

#include "qw_tcp_source/plugin_host.h"

class QwLossWatch {
public:
    // A new open: nothing connected yet, no failure counted.
    void start(guint ulReconnectAfter, guint ulConnectAttempts);

    // Set when the source writes that it begins to reconnect.
    std::atomic<bool>* reconnectFlag() { return &m_bReconnecting; }
    // A packet has arrived on the current connection.
    bool connected() const { return m_bConnected; }
    guint connectAttempts() const { return m_ulConnectAttempts; }

    // Whether the read that returned ulResult found the current connection
    // lost. Once a packet has arrived, the first failed read is the
    // reconnect's attempt: on an open source only connect and accept
    // attempts fail a read. A connection made in one attempt leaves the
    // closed budget one more attempt; when that attempt connects at once
    // (the sender listens again already), no result shows the loss, and
    // only the record that the source begins to reconnect tells.
    bool lossFound(uint32_t ulResult);
    // The loss is taken. Without reconnect-after the stream ends (false).
    // With it, the attempt budget opens again (the attempts the closed
    // budget refused were not counted) and the stream goes on (true).
    bool takeLoss(qwhost::Source& objSource);

    // A read that delivered a packet or found nothing yet.
    void readAnswered() { m_ullReadFailStreak = 0; }
    // A read that failed. Every failed connect or accept attempt uses one
    // of the budget's attempts, so a run of failures longer than the
    // budget allows means it is used up, and every later read fails too:
    // true then.
    bool readFailed();

    // A packet arrived; true when it is the first of a connection. The
    // attempt budget is then closed while connected: a budget of 1 refuses
    // every attempt once two were made (one more when only one was), and a
    // refused attempt fails the read. So the reconnect that follows a loss
    // fails its first (or second) attempt and shows the loss even where the
    // attempt itself would not fail: a server-role accept that times out.
    bool packetArrived(qwhost::Source& objSource);

private:
    std::atomic<bool> m_bReconnecting{false};
    bool m_bConnected = false;
    uint64_t m_ullReadFailStreak = 0;
    guint m_ulReconnectAfter = 0;
    guint m_ulConnectAttempts = 0;
};

#endif
