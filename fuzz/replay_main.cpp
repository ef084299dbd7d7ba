// A fuzz target's entry point run on given inputs without libFuzzer, so that
// an ordinary build (any compiler, with or without the sanitizers) can
// replay the tree corpus and findings through the same checks and oracle:
//
//   <target>-replay FILE|DIR...
//
// A folder's files run in name order. A failed check aborts, as under
// libFuzzer; when every input passes, the count is printed and the exit
// status is 0.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* pArgc, char*** pppArgv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t ulSize);

namespace {

bool replayFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.string().c_str());
        return false;
    }
    std::vector<uint8_t> vecInput((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(vecInput.data(), vecInput.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    size_t ulInputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        std::vector<std::filesystem::path> vecFiles;
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) vecFiles.push_back(entry.path());
            }
            std::sort(vecFiles.begin(), vecFiles.end());
        } else {
            vecFiles.push_back(path);
        }
        for (const auto& file : vecFiles) {
            if (!replayFile(file)) return 2;
            ++ulInputs;
        }
    }
    std::printf("replay: %zu inputs passed\n", ulInputs);
    return 0;
}
