// report_bench: throughput of loading report bytes into a ReportText the way
// the exe does, of the least work any loader must do (the floor), and of the
// whole analysis, for every report shape from 4 KB to 64 MB.
#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <limits>
#include <string_view>

#include "acquisition/bench/report_shapes.h"
#include "analysis/license_verdicts.h"

namespace activation::bench {
namespace {

constexpr std::int64_t kSmallest = 4 << 10;
constexpr std::int64_t kLargest = 64 << 20;

// Loading with `Load`: LoadInPlace, the shipped path (the bytes copied into
// the text's own block and decoded there: ANSI in a single-byte code page,
// UTF-8, UTF-16), or LoadThroughBuffer, the path of a multi-byte ANSI code page.
template <ReportText (*Load)(const std::vector<std::uint8_t>&)>
void BM_LoadReport(benchmark::State& state, Shape shape) {
    const std::vector<std::uint8_t> bytes =
        MakeReport(shape, static_cast<std::size_t>(state.range(0)));
    // One untimed load first, so that the heap has grown to this size before
    // the timed ones (see KeepMemoryInProcess).
    benchmark::DoNotOptimize(Load(bytes).data());
    for (auto _ : state) {
        ReportText report = Load(bytes);
        benchmark::DoNotOptimize(report.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}

// The floor under any loader: read each byte, write the text's units once.
void BM_Floor(benchmark::State& state, Shape shape) {
    const std::vector<std::uint8_t> bytes =
        MakeReport(shape, static_cast<std::size_t>(state.range(0)));
    const bool utf16 = shape == Shape::Utf16LeMark || shape == Shape::Utf16BeMark;
    benchmark::DoNotOptimize(CopyAsText(bytes, utf16));
    for (auto _ : state) {
        benchmark::DoNotOptimize(CopyAsText(bytes, utf16));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}

void BM_AnalyseReport(benchmark::State& state, Shape shape) {
    const std::vector<std::uint8_t> bytes =
        MakeReport(shape, static_cast<std::size_t>(state.range(0)));
    const ReportText report = LoadInPlace(bytes);
    for (auto _ : state) {
        std::size_t written = 0;
        WriteLicenseVerdicts(report, [&](std::u16string_view line) { written += line.size(); });
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}

// Keeps every allocation on the heap and the heap's memory in the process, so
// that every size is measured with memory the process has touched before.
// Left to itself, malloc serves large blocks from fresh mappings while small
// ones reuse the heap, and on a virtual machine the first write to fresh
// memory can cost more than the work measured: the step from one policy to
// the other would look like a superlinear cost that is not the code's.
// (load_report_driver measures the one-shot cost, fresh memory included.)
// Elsewhere than glibc the allocator is left as it is.
void KeepMemoryInProcess() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
}

int RegisterAll() {
    KeepMemoryInProcess();
    for (Shape shape : kAllShapes) {
        const std::string name = ShapeName(shape);
        benchmark::RegisterBenchmark(("load/" + name).c_str(), BM_LoadReport<LoadInPlace>, shape)
            ->RangeMultiplier(2)
            ->Range(kSmallest, kLargest)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("floor/" + name).c_str(), BM_Floor, shape)
            ->RangeMultiplier(2)
            ->Range(kSmallest, kLargest)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("analyse/" + name).c_str(), BM_AnalyseReport, shape)
            ->RangeMultiplier(2)
            ->Range(kSmallest, kLargest)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("load_buffer/realistic", BM_LoadReport<LoadThroughBuffer>,
                                 Shape::Realistic)
        ->RangeMultiplier(2)
        ->Range(kSmallest, kLargest)
        ->Unit(benchmark::kMicrosecond);
    return 0;
}

const int kRegistered = RegisterAll();

}  // namespace
}  // namespace activation::bench

BENCHMARK_MAIN();
