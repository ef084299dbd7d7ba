// The fleet run: STREAMS camera-like streams through the built plug-in over
// loopback, half with the source as TCP client, half as server. Every 40 ms
// each sender sends a burst of 14 RTP packets of real-looking payload
// (media_payloads.h) in '$' or RFC 4571 framing. At random times a sender
// restarts: its connection ends (sometimes in the middle of a packet) and a
// new one begins with a new SSRC and sequence, sometimes in the other
// framing, sometimes joined inside a packet. The host side reads every
// source on a thread of its own and counts the packets of each sender's
// life by their SSRC.
//
//   qw-fleet-run [SECONDS [STREAMS [SEED]]]    (defaults 20, 64, 1)
//
// Prints per restart the packets of the new life that never arrived (loss:
// median, 90th percentile, max, and how many restarts lost more bytes than
// one parse buffer holds), how many lives got nothing at all, and the same
// by kind of restart; a source that got nothing in its last 3 s of sending
// is wedged. Exits 1 when any source wedged. Not a CTest suite: it
// measures. The plug-in logs to stderr.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "loopback.h"
#include "media_payloads.h"
#include "qw_tcp_source/plugin_host.h"

using namespace qwtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBurstPackets = 14;
constexpr auto kBurstEvery = std::chrono::milliseconds(40);
constexpr size_t kPacketMin = 200, kPacketMax = 1400;
constexpr size_t kParseBuffer = 65528;  // the source's parse buffer

// One sender's life: its SSRC, the packets it sent whole, when it began.
struct Life {
    uint32_t ulSsrc = 0;
    uint64_t ullSent = 0, ullSentBytes = 0;
    bool bTornBefore = false, bJoinedInside = false, bOtherFraming = false;
};

struct Stream {
    int iIndex = 0;
    qwhost::Role eRole = qwhost::Role::Client;
    qwhost::Source objSource;
    uint16_t usPort = 0;                // server role: where the source listens
    std::unique_ptr<Listener> pListen;  // client role: where the source connects
    std::mutex mtx;
    std::vector<Life> vecLives;
    std::map<uint32_t, uint64_t> mapGot, mapGotBytes;  // packets and bytes received per SSRC
    std::atomic<int64_t> llLastGotMs{0};
    std::atomic<bool> bStop{false};
};

int64_t nowMs(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

uint32_t ssrcOf(const uint8_t* p, uint32_t n) {
    return n >= 12 ? (uint32_t)p[8] << 24 | (uint32_t)p[9] << 16 | (uint32_t)p[10] << 8 | p[11] : 0;
}

void readLoop(Stream& s, Clock::time_point t0) {
    std::vector<uint8_t> vecBuf(65536);
    while (!s.bStop.load()) {
        uint32_t ulLen = 0;
        if (s.objSource.read(vecBuf.data(), (uint32_t)vecBuf.size(), ulLen) != qwhost::Status::Ok) continue;
        std::lock_guard<std::mutex> g(s.mtx);
        uint32_t ulSsrc = ssrcOf(vecBuf.data(), ulLen);
        ++s.mapGot[ulSsrc];
        s.mapGotBytes[ulSsrc] += ulLen;
        s.llLastGotMs.store(nowMs(t0));
    }
}

// A connection to the source: accepted (client role) or made (server role).
Fd connectionTo(Stream& s) {
    if (s.eRole == qwhost::Role::Client) return s.pListen->accept(std::chrono::milliseconds(20000));
    return connectWithin(s.usPort, std::chrono::milliseconds(20000));
}

void sendLoop(Stream& s, uint32_t ulSeed, Clock::time_point tEnd) {
    std::mt19937 gen(ulSeed);
    MediaBytes objMedia(ulSeed ^ 0x5bd1e995u);
    bool bDollar = s.iIndex % 2 == 0;
    Fd fd = connectionTo(s);
    Life stLife;
    stLife.ulSsrc = (uint32_t)gen();
    uint16_t usSeq = (uint16_t)gen();
    uint32_t ulTs = (uint32_t)gen();
    auto frameOf = [&](size_t nLen) {
        Bytes packet = rtpPacket(usSeq++, ulTs, stLife.ulSsrc, nLen);
        objMedia.fill(PayloadKind::Mixed, packet.data() + 12, packet.size() - 12);
        return bDollar ? dollarFrame(packet, 0) : prefixedFrame(packet);
    };
    // Mean time between restarts: 3 s.
    std::exponential_distribution<double> nextRestart(1.0 / 3000.0);
    auto tRestart = Clock::now() + std::chrono::milliseconds((int64_t)nextRestart(gen));
    for (auto tNext = Clock::now(); tNext < tEnd; tNext += kBurstEvery) {
        std::this_thread::sleep_until(tNext);
        if (Clock::now() >= tRestart) {
            Life stNew;
            stNew.bTornBefore = gen() % 4 == 0;
            if (stNew.bTornBefore) {  // the old life's last packet, cut short
                Bytes vecFrame = frameOf(kPacketMin + gen() % (kPacketMax - kPacketMin));
                sendAll(fd.get(), vecFrame.data(), 1 + gen() % (vecFrame.size() - 1));
            }
            {
                std::lock_guard<std::mutex> g(s.mtx);
                s.vecLives.push_back(stLife);
            }
            fd.reset();
            fd = connectionTo(s);
            stNew.ulSsrc = (uint32_t)gen();
            stNew.bOtherFraming = gen() % 4 == 0;
            if (stNew.bOtherFraming) bDollar = !bDollar;
            stNew.bJoinedInside = gen() % 4 == 0;
            stLife = stNew;
            usSeq = (uint16_t)gen();
            if (stLife.bJoinedInside) {  // the first packet's start was missed
                Bytes vecFrame = frameOf(kPacketMin + gen() % (kPacketMax - kPacketMin));
                size_t nMissed = 1 + gen() % (vecFrame.size() - 1);
                sendAll(fd.get(), vecFrame.data() + nMissed, vecFrame.size() - nMissed);
            }
            tRestart = Clock::now() + std::chrono::milliseconds((int64_t)nextRestart(gen));
        }
        Bytes vecBurst;
        uint64_t ullBytes = 0;
        for (int k = 0; k < kBurstPackets; ++k) {
            size_t nLen = kPacketMin + gen() % (kPacketMax - kPacketMin + 1);
            Bytes f = frameOf(nLen);
            vecBurst.insert(vecBurst.end(), f.begin(), f.end());
            ullBytes += nLen;
        }
        ulTs += 3600;
        if (!fd.valid() || !sendAll(fd.get(), vecBurst)) {
            fd = connectionTo(s);
            continue;
        }
        stLife.ullSent += kBurstPackets;
        stLife.ullSentBytes += ullBytes;
    }
    std::lock_guard<std::mutex> g(s.mtx);
    s.vecLives.push_back(stLife);
}

double percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return (double)v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    int iSeconds = argc > 1 ? std::atoi(argv[1]) : 20;
    int iStreams = argc > 2 ? std::atoi(argv[2]) : 64;
    uint32_t ulSeed = argc > 3 ? (uint32_t)std::strtoul(argv[3], nullptr, 10) : 1;
    qwhost::PluginLibrary objLib(QW_PLUGIN_PATH);
    if (!objLib.loaded()) {
        std::fprintf(stderr, "fleet: %s\n", objLib.error().c_str());
        return 2;
    }
    std::vector<std::unique_ptr<Stream>> vecStreams;
    for (int i = 0; i < iStreams; ++i) {
        auto p = std::make_unique<Stream>();
        p->iIndex = i;
        p->eRole = i % 4 < 2 ? qwhost::Role::Client : qwhost::Role::Server;
        p->objSource = objLib.createSource((uint32_t)(1000 + i), "fleet");
        qwhost::SourceSettings st;
        st.eRole = p->eRole;
        st.bReconnect = true;
        st.ulMaxRecvFailTimes = 1;
        if (p->eRole == qwhost::Role::Client) {
            p->pListen = std::make_unique<Listener>();
            st.strRemoteIp = "127.0.0.1";
            st.usRemotePort = p->pListen->port();
        } else {
            p->usPort = freePort();
            st.usLocalPort = p->usPort;
        }
        if (p->objSource.configure(st) != qwhost::Status::Ok || p->objSource.open() != qwhost::Status::Ok) {
            std::fprintf(stderr, "fleet: stream %d does not open\n", i);
            return 2;
        }
        vecStreams.push_back(std::move(p));
    }
    auto t0 = Clock::now();
    auto tEnd = t0 + std::chrono::seconds(iSeconds);
    std::vector<std::thread> vecThreads;
    for (auto& p : vecStreams) {
        Stream& s = *p;
        vecThreads.emplace_back([&s, t0] { readLoop(s, t0); });
        vecThreads.emplace_back([&s, ulSeed, tEnd] { sendLoop(s, ulSeed * 7919u + (uint32_t)s.iIndex, tEnd); });
    }
    for (size_t i = 1; i < vecThreads.size(); i += 2) vecThreads[i].join();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // what is in flight arrives
    int64_t llEndMs = nowMs(t0);
    for (auto& p : vecStreams) p->bStop.store(true);
    for (size_t i = 0; i < vecThreads.size(); i += 2) vecThreads[i].join();

    std::vector<uint64_t> vecLoss;
    size_t nRestarts = 0, nNothing = 0, nWedged = 0, nOverBuffer = 0;
    uint64_t ullSent = 0, ullGot = 0;
    std::map<std::string, std::vector<uint64_t>> mapByKind;
    for (auto& p : vecStreams) {
        Stream& s = *p;
        for (size_t k = 0; k < s.vecLives.size(); ++k) {
            const Life& l = s.vecLives[k];
            uint64_t ullGotLife = std::min(s.mapGot[l.ulSsrc], l.ullSent);
            ullSent += l.ullSent;
            ullGot += ullGotLife;
            if (k == 0) continue;  // the first life follows no restart
            ++nRestarts;
            uint64_t ullLoss = l.ullSent - ullGotLife;
            vecLoss.push_back(ullLoss);
            uint64_t ullGotBytes = std::min(s.mapGotBytes[l.ulSsrc], l.ullSentBytes);
            if (l.ullSentBytes - ullGotBytes > kParseBuffer) ++nOverBuffer;
            if (ullGotLife == 0 && l.ullSent > 0) ++nNothing;
            std::string strKind = std::string(l.bTornBefore ? "torn " : "") +
                                  (l.bOtherFraming ? "other-framing " : "") +
                                  (l.bJoinedInside ? "joined-inside" : "");
            mapByKind[strKind.empty() ? "plain" : strKind].push_back(ullLoss);
        }
        if (llEndMs - s.llLastGotMs.load() > 3000) {
            ++nWedged;
            const Life& l = s.vecLives.back();
            std::printf("fleet: stream %d (source as %s) wedged: nothing for %lld ms; its last life: "
                        "%llu packets sent, %llu received%s%s%s\n",
                        s.iIndex, s.eRole == qwhost::Role::Client ? "client" : "server",
                        (long long)(llEndMs - s.llLastGotMs.load()), (unsigned long long)l.ullSent,
                        (unsigned long long)s.mapGot[l.ulSsrc], l.bTornBefore ? ", torn before" : "",
                        l.bOtherFraming ? ", other framing" : "", l.bJoinedInside ? ", joined inside" : "");
        }
    }
    std::printf("fleet: %d streams, %d s, %zu restarts; %llu packets sent, %llu received (%.3f %% lost)\n",
                iStreams, iSeconds, nRestarts, (unsigned long long)ullSent, (unsigned long long)ullGot,
                ullSent ? 100.0 * (double)(ullSent - ullGot) / (double)ullSent : 0.0);
    std::printf("fleet: loss per restart (packets of the new life): median %.0f, 90th %.0f, max %.0f; "
                "%zu restarts lost more than a parse buffer (%zu bytes); %zu lives got nothing; "
                "%zu sources wedged\n",
                percentile(vecLoss, 0.5), percentile(vecLoss, 0.9), percentile(vecLoss, 1.0), nOverBuffer,
                kParseBuffer, nNothing, nWedged);
    for (const auto& kv : mapByKind) {
        std::printf("fleet:   %-34s %4zu restarts, loss median %.0f, max %.0f\n", kv.first.c_str(),
                    kv.second.size(), percentile(kv.second, 0.5), percentile(kv.second, 1.0));
    }
    return nWedged == 0 ? 0 : 1;
}
