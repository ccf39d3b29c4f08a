// Loads (the way the exe does) and analyses one generated report, for counting instructions under
// callgrind: unlike time on a shared virtual machine, the count is the same
// on every run, so it shows whether cost grows linearly with size.
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect='*LoadAndAnalyse*' instruction_driver SHAPE BYTES
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "acquisition/bench/report_shapes.h"
#include "acquisition/exception.h"
#include "analysis/license_verdicts.h"

namespace activation::bench {

// The measured work: bytes to ReportText to commentary. Kept out of line so
// that callgrind can count it alone. Throws what the load throws: a load
// that failed has measured nothing.
[[gnu::noinline]] std::size_t LoadAndAnalyse(const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    const ReportText report = LoadInPlace(bytes);
    WriteLicenseVerdicts(report, [&](std::u16string_view line) { written += line.size(); });
    return written + report.size();
}

}  // namespace activation::bench

int main(int argc, char** argv) {
    using namespace activation::bench;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SHAPE BYTES\n", argv[0]);
        return 2;
    }
    for (Shape shape : kAllShapes) {
        if (std::string_view(argv[1]) == ShapeName(shape)) {
            const auto bytes = MakeReport(shape, std::strtoull(argv[2], nullptr, 10));
            try {
                std::printf("%zu\n", LoadAndAnalyse(bytes));
            } catch (const activation::Exception&) {
                std::fprintf(stderr, "%s of %s bytes: the load failed\n", argv[1], argv[2]);
                return 1;
            }
            return 0;
        }
    }
    std::fprintf(stderr, "unknown shape %s\n", argv[1]);
    return 2;
}
