// Report files of any size in the shapes the benchmarks measure: realistic,
// degenerate line ends, one endless line, every encoding the loader knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/report_text.h"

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

// Loads a report file's `bytes` the way the exe does in a single-byte ANSI
// code page (Windows-1252 here), and for UTF-8 and UTF-16 in any: the bytes
// are copied (as the exe reads them) into the block that becomes the text,
// and decoded there. Throws as InPlaceReport does.
ReportText LoadInPlace(const std::vector<std::uint8_t>& bytes);

// Loads them the way the exe does in a multi-byte ANSI code page: the bytes in
// a buffer of their own, handed over for decoding. Natively there is no such
// code page, so the bytes are decoded as Windows-1252; what this measures is
// the buffer path's copies and memory. Throws as ReportTextFromBytes does.
ReportText LoadThroughBuffer(const std::vector<std::uint8_t>& bytes);

// The least work any loader of `bytes` must do, in the memory the exe's load
// uses: the bytes copied once into a new block of the text's size (as the
// file's read puts them there), and the text's UTF-16 units written into it
// once (one unit for each byte up to the first NUL, where the text ends; for
// UTF-16 the copied bytes are the units), with no decoding and no line
// handling. Gives the count of units written.
std::size_t CopyAsText(const std::vector<std::uint8_t>& bytes, bool utf16);

}  // namespace activation::bench
