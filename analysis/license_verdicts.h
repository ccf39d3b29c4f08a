// The commentary the tool prints about a licensing report.
#pragma once

#include <functional>
#include <string_view>

#include "analysis/report_text.h"

namespace activation {

// Writes one output line (without its line end). May throw; the analysis
// lets such errors pass to its caller.
using LineWriter = std::function<void(std::u16string_view)>;

// True when the lower-cased status `lowered` contains "licensed" anywhere
// except as the end of "unlicensed": the status Unlicensed, in any letter
// case, must not read as activated; every other occurrence counts.
bool ReadsAsLicensed(std::u16string_view lowered) noexcept;

// Writes the commentary for `report`: a channel section (the license channel
// and what it means), then a status section (the license status, whether
// Windows is activated and what its expiration says). Each line goes to
// `writeLine` the moment it is decided, so lines already written stay written
// when a later write throws; errors from `writeLine` are not caught. A section
// whose value is missing from the report writes nothing at all.
void WriteLicenseVerdicts(const ReportText& report, const LineWriter& writeLine);

}  // namespace activation
