// Report files of any size in the shapes the benchmarks measure: realistic,
// degenerate line ends, one endless line, every encoding the loader knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace activation::bench {

enum class Shape {
    Realistic,       // a licensing report repeated
    OnlyCr,          // CR after CR
    OnlyLf,          // LF after LF
    LfCrPairs,       // LF CR LF CR ...: every unit a line end
    SingleLine,      // one line without a line end
    LabelEveryLine,  // the four labels in turn, one per line
    Utf16LeMark,     // the realistic report as UTF-16 LE with its mark
    Utf16BeMark,     // the same, big-endian
    Utf8Mark,        // the realistic report, with accents, as UTF-8 with its mark
    NulEarly,        // a realistic report with a NUL after 100 bytes
};

// Every shape, in the order the benchmarks list them.
inline constexpr Shape kAllShapes[] = {
    Shape::Realistic,  Shape::OnlyCr,         Shape::OnlyLf,      Shape::LfCrPairs,
    Shape::SingleLine, Shape::LabelEveryLine, Shape::Utf16LeMark, Shape::Utf16BeMark,
    Shape::Utf8Mark,   Shape::NulEarly};

// A short name for `shape`, as benchmark names show it.
const char* ShapeName(Shape shape);

// The bytes of a report file of `shape`, exactly `size` bytes long.
std::vector<std::uint8_t> MakeReport(Shape shape, std::size_t size);

}  // namespace activation::bench
