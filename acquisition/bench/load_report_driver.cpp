// Loads one report file the way the tool does (bytes read whole, decoded,
// released, lines joined) and says how long that took, so that its time and
// peak memory can be measured from outside.
//   load_report_driver FILE
//   load_report_driver --fresh-memory BYTES
// The second form writes BYTES of newly allocated memory and says how long
// that took: the floor under any loading that must produce that much.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "acquisition/report_decoding.h"
#include "acquisition/windows_1252.h"
#include "analysis/exception.h"

namespace {

int MeasureFreshMemory(std::size_t size) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> block(size, '\1');
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("bytes %zu first %d seconds %.6f\n", block.size(), block.front(), seconds.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--fresh-memory") {
        return MeasureFreshMemory(static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10)));
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    in.seekg(0, std::ios::end);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::size_t fileSize = bytes.size();
    try {
        const activation::ReportText report =
            activation::ReportTextFromBytes(std::move(bytes), activation::DecodeWindows1252);
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        std::printf("bytes %zu units %zu seconds %.6f\n", fileSize, report.size(), seconds.count());
    } catch (const activation::Exception&) {
        std::printf("load error\n");
        return 1;
    }
    return 0;
}
