// qw-bench: memory per open source.
#include "bench_suite.h"

namespace qwbench {

// Measures how much user-space memory a source takes by reading resident and allocated bytes at
// four points: before any source exists, after opening 256 of them, after each has delivered 40
// frames, and after closing them. Growth is taken against the first reading and divided by the
// number of sources. A helper thread accepts and sends while the main thread reads from the
// sources in turn.
void suiteMemory(const Options& o, Report& rep) {
    const int lSources = 256;
    rep.section("Memory per open source (" + std::to_string(lSources) + " client-role sources)");
    std::cout << "memory ..." << std::endl;
    // Called ahead of the first reading, so that what it allocates on first use is not charged to
    // the sources.
    plugin(o);
    Socket objListen = listenOn(0, 1024);
    uint16_t usPort = localPort(objListen.get());
    // Hands free heap pages back to the system; otherwise the sources could reuse pages that are
    // already resident and their growth would look too small.
    malloc_trim(0);
    long long llRss0 = residentBytes(), llAlloc0 = allocatedBytes();
    std::vector<qwhost::Source> vecSources;
    vecSources.reserve((size_t)lSources);
    for (int i = 0; i < lSources; ++i) {
        vecSources.push_back(
            configuredSource(o, g_ulNextPortID++, "qw-bench-mem", qwhost::Role::Client, 0, "127.0.0.1", usPort));
        vecSources.back().open();
    }
    long long llRss1 = residentBytes(), llAlloc1 = allocatedBytes();

    // Connect each source and stream 1400-byte frames through it, so that
    // its buffers are in use.
    std::vector<Socket> vecPeers;
    std::thread objAcceptor([&] {
        // 1404 is the 1400-byte payload plus the 4-byte header of the '$' framing, so 40 frames
        // make 56160 bytes, less than the 65528-byte parse buffer.
        FrameStream s = buildFrames(Framing::Dollar, 1400, 40 * 1404);
        for (int i = 0; i < lSources; ++i) {
            Socket p = acceptWithin(objListen.get(), 20.0);
            if (!p.valid()) return;
            ::send(p.get(), s.vecBytes.data(), s.vecBytes.size(), MSG_NOSIGNAL);
            // Keeps the connection open past the readings; a peer closed here would end the stream
            // of its source.
            vecPeers.push_back(std::move(p));
        }
    });
    std::vector<int> vecGot((size_t)lSources, 0);
    std::vector<uint8_t> vecDst(65536);
    double dEnd = now() + 60.0;
    bool bAll = false;
    // One thread serves all sources in turn. bAll survives a pass only if every source already had
    // its 40 frames, so the loop ends one pass after the last frame, or at the 60 s deadline.
    while (!bAll && now() < dEnd) {
        bAll = true;
        for (int i = 0; i < lSources; ++i) {
            if (vecGot[(size_t)i] >= 40) continue;
            bAll = false;
            uint32_t ulLen = 0;
            if (vecSources[(size_t)i].read(vecDst.data(), (uint32_t)vecDst.size(), ulLen) == qwhost::Status::Ok) {
                ++vecGot[(size_t)i];
            }
        }
    }
    // The acceptor's frame buffer is gone after the join. vecDst still counts in the readings
    // below, but its 64 KiB spread over 256 sources add only 0.25 KiB each.
    objAcceptor.join();
    long long llRss2 = residentBytes(), llAlloc2 = allocatedBytes();
    for (size_t i = 0; i < vecSources.size(); ++i) {
        vecSources[i].close();
        vecSources[i].reset();
    }
    // Without this, pages that the allocator merely keeps for reuse would show up as left over.
    malloc_trim(0);
    long long llRss3 = residentBytes(), llAlloc3 = allocatedBytes();
    if (!bAll) rep.failure("memory: not every source received its frames");

    auto perSource = [&](long long d) { return fmt("%.1f KiB", (double)d / lSources / 1024.0); };
    rep.table({"stage", "RSS growth / source", "allocated / source"},
              {{"open (socket set up, not connected)", perSource(llRss1 - llRss0), perSource(llAlloc1 - llAlloc0)},
               {"connected, 40 frames of 1400 bytes delivered", perSource(llRss2 - llRss0), perSource(llAlloc2 - llAlloc0)},
               {"after close and delete (left over)", perSource(llRss3 - llRss0), perSource(llAlloc3 - llAlloc0)}});
    rep.note("RSS counts the pages touched; 'allocated' is what the allocator handed out (mallinfo2), the bound "
             "that RSS reaches once a stream has filled the whole 65528-byte parse buffer. Kernel socket buffers "
             "(600 KiB receive buffer requested per source) are kernel memory and not counted.");
    // Takes the larger of peak RSS growth and allocated growth, so memory handed out but not yet
    // touched counts too. The goal of 80 KiB per source allows 20 MiB for all 256.
    double dWorst = (double)std::max(std::max(llRss1, llRss2) - llRss0, llAlloc2 - llAlloc0) / lSources;
    rep.goal(dWorst <= 80 * 1024, "user-space memory per open source <= 80 KiB: " + fmt("%.1f KiB", dWorst / 1024));
}

}  // namespace qwbench
