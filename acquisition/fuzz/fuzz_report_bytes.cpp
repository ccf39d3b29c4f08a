// Fuzz target: any bytes of a report file, through the decoding and line rules
// the tool uses, to the four values and the whole commentary.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acquisition/report_decoding.h"
#include "acquisition/report_load_error.h"
#include "analysis/license_verdicts.h"
#include "testing/windows_1252.h"

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Every ReportText: empty, or lines each followed by CR LF; no NUL, and no CR
// or LF outside a CR LF pair.
void CheckReportShape(const activation::ReportText& report) {
    Require(report.empty() ||
                (report.size() >= 2 && report.compare(report.size() - 2, 2, u"\r\n") == 0),
            "a non-empty report ends in CR LF");
    for (std::size_t i = 0; i < report.size(); ++i) {
        Require(report[i] != u'\0', "no NUL in a report");
        if (report[i] == u'\r') {
            Require(i + 1 < report.size() && report[i + 1] == u'\n', "every CR is followed by LF");
        }
        if (report[i] == u'\n') {
            Require(i > 0 && report[i - 1] == u'\r', "every LF follows a CR");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace activation;
    const bool utf8Mark = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
    // The tool loads a report in place, within its text's own block, where it
    // can; that must give exactly what decoding from separate bytes gives.
    bool inPlaceFailed = false;
    ReportText inPlace;
    try {
        InPlaceReport holder(size, ByteSpan(data, size).first(std::min<std::size_t>(3, size)));
        inPlace = JoinReportLines(holder.Read(
            [&](std::span<std::uint8_t> room) noexcept {
                std::copy(data, data + size, room.begin());
                return ReportRead{size};
            },
            Windows1252Table()));
    } catch (const ReportLoadError&) {
        inPlaceFailed = true;
    }
    ReportText report;
    try {
        report = ReportTextFromBytes(ByteSpan(data, size), DecodeWindows1252);
    } catch (const ReportLoadError&) {
        // Only strict UTF-8 may refuse a file; every other encoding decodes.
        Require(utf8Mark, "only a UTF-8 report can fail to decode");
        Require(inPlaceFailed, "the in-place load fails where the other does");
        return 0;
    }
    Require(!inPlaceFailed && inPlace == report, "the in-place load gives the same text");
    CheckReportShape(report);

    for (const char16_t* label :
         {u"Operating System, ", u"License Status: ", u"expiration: ", u"Renewal interval: "}) {
        const std::u16string value = ExtractReportValue(report, label, kLineEnd);
        Require(value.find(u'\n') == std::u16string::npos, "a value stays within its line");
    }

    std::size_t lines = 0;
    WriteLicenseVerdicts(report, [&](std::u16string_view line) {
        Require(line.find(u"\r\n") == std::u16string_view::npos, "a commentary line is one line");
        ++lines;
    });
    // Channel section 4 lines; status section at most 8 (status, empty, activated,
    // empty, expiration, empty, one warning, closing empty).
    Require(lines <= 12, "the commentary is never longer than its sections allow");
    return 0;
}
