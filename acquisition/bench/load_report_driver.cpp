// Loads one report file the way the tool does (bytes read whole, decoded,
// released, lines joined) and says how long that took, so that its time and
// peak memory can be measured from outside.
//   load_report_driver FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "acquisition/report_decoding.h"
#include "acquisition/windows_1252.h"
#include "analysis/exception.h"

int main(int argc, char** argv) {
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
