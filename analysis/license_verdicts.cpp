// Decides and writes the channel and status verdicts for a licensing report.
#include "analysis/license_verdicts.h"

#include <array>
#include <string>

namespace activation {
namespace {

// Turns a licensing report into lines of commentary. WriteLicenseVerdicts runs the channel section
// first, because the Channel it returns is the one result handed on and decides which expiration
// lines the status section may add. Both sections pull values out of the report by label and treat
// an empty value as absent. The channel and status are quoted as found but matched against key
// words in a lower-cased copy. Nothing is stored between calls, and each line goes straight to the
// caller's writer.
constexpr std::u16string_view kChannelLabel = u"Operating System, ";
constexpr std::u16string_view kStatusLabel = u"License Status: ";
// The search is case-sensitive and matches inside a line, so this one label covers both "Volume
// activation expiration: " and "Timebased activation expiration: ".
constexpr std::u16string_view kExpirationLabel = u"expiration: ";
constexpr std::u16string_view kRenewalLabel = u"Renewal interval: ";

enum class Channel { Retail, Oem, Volume, Eval, Unknown };

// The word must be lower-case ASCII: a capital here would never match.
struct ChannelVerdict {
    std::u16string_view word;  // looked for in the lower-cased channel
    Channel channel;
    std::u16string_view line;
};

// Tried in this order; the first match wins, so "retail" beats "oem" and
// "volume", and "oem" beats "volume".
constexpr std::array<ChannelVerdict, 4> kChannelVerdicts{{
    {u"retail", Channel::Retail,
     u">>> This when you buy a Full Packaged Product from a retail merchant or purchases "
     u"Windows online from the Microsoft Store."},
    {u"oem", Channel::Oem,
     u">>> Licensed is issued by the original equipment manufacturer (OEM) and are "
     u"not-for-resale and may not be transferred to another computer."},
    {u"volume", Channel::Volume,
     u">>> If you are a Home User, you may be running a pirated version of Windows!"},
    {u"eval", Channel::Eval, u">>> Evaluation edition you can runs for only 90 days."},
}};
constexpr std::u16string_view kUnknownChannelLine = u">>> No license key can be defined.";

constexpr std::u16string_view kNotActivatedLine =
    u">>> Windows is not activated properly. This copy of Windows is not genuine yet!";
constexpr std::u16string_view kActivatedLine = u">>> Windows is activated.";
constexpr std::u16string_view kEvaluationLine =
    u">>> You are using evaluation version of Windows. Please buy a genuine Windows license.";
constexpr std::u16string_view kVolumeActivatorLine =
    u">>> You are using volume version with expiration date. You may have used an illegal "
    u"activator program!";
constexpr std::u16string_view kGenuineLine =
    u">>> Congratulation! You are using a genuine Windows.";

std::u16string Quoted(std::u16string_view intro, std::u16string_view value) {
    std::u16string line;
    line.reserve(intro.size() + value.size() + 2);
    line.append(intro).append(1, u'"').append(value).append(1, u'"');
    return line;
}

std::u16string Value(const ReportText& report, std::u16string_view label) {
    return ExtractReportValue(report, label, kLineEnd);
}

// Writes the channel section and reports which channel it recognised.
Channel WriteChannelSection(const ReportText& report, const LineWriter& writeLine) {
    const std::u16string channel = Value(report, kChannelLabel);
    // Covers a missing label, a missing line end and an empty value alike. An unrecognised channel
    // also returns Unknown, so the status section cannot tell the two apart.
    if (channel.empty()) {
        return Channel::Unknown;
    }
    writeLine(Quoted(u"You are using ", channel));
    const std::u16string lowered = LowerAscii(channel);
    writeLine(u"");
    Channel recognised = Channel::Unknown;
    std::u16string_view verdict = kUnknownChannelLine;
    for (const ChannelVerdict& candidate : kChannelVerdicts) {
        if (lowered.find(candidate.word) != std::u16string::npos) {
            recognised = candidate.channel;
            verdict = candidate.line;
            break;
        }
    }
    writeLine(verdict);
    writeLine(u"");
    return recognised;
}

void WriteActivatedDetails(const ReportText& report, Channel channel, const LineWriter& writeLine) {
    const std::u16string expiration = LowerAscii(Value(report, kExpirationLabel));
    if (!expiration.empty()) {
        writeLine(u"");
        writeLine(Quoted(u"Activation expiration is ", expiration));
        writeLine(u"");
        if (channel == Channel::Eval) {
            writeLine(kEvaluationLine);
        }
        // The renewal value is only tested for presence, not read as a number. An expiration
        // alone, or a renewal without an expiration, does not give this line.
        if (channel == Channel::Volume && !Value(report, kRenewalLabel).empty()) {
            writeLine(kVolumeActivatorLine);
        }
    } else if (channel == Channel::Retail) {
        writeLine(u"");
        writeLine(kGenuineLine);
    }
}

void WriteStatusSection(const ReportText& report, Channel channel, const LineWriter& writeLine) {
    const std::u16string status = Value(report, kStatusLabel);
    if (status.empty()) {
        return;
    }
    writeLine(Quoted(u"License status is ", status));
    const std::u16string lowered = LowerAscii(status);
    writeLine(u"");
    // Must be tested before the licensed check: "Licensed (Notification)" contains both words and
    // has to end here, without activation or expiration lines.
    if (lowered.find(u"notification") != std::u16string::npos) {
        writeLine(kNotActivatedLine);
    } else if (ReadsAsLicensed(lowered)) {
        writeLine(kActivatedLine);
        WriteActivatedDetails(report, channel, writeLine);
    }
    // Closes the section on every branch, so a status that matches neither word, such as "Initial
    // grace period", is followed by two empty lines.
    writeLine(u"");
}

}  // namespace

bool ReadsAsLicensed(std::u16string_view lowered) noexcept {
    constexpr std::u16string_view kWord = u"licensed";
    constexpr std::u16string_view kNegation = u"un";
    for (std::size_t pos = lowered.find(kWord); pos != std::u16string_view::npos;
         pos = lowered.find(kWord, pos + 1)) {
        // The size test comes first because pos is unsigned: for a match at 0 or 1 the subtraction
        // would wrap, and substr would throw inside this noexcept function. In "unlicensed" the
        // match is at 2 and the two units before it are "un", so the search goes on.
        const bool negated =
            pos >= kNegation.size() && lowered.substr(pos - kNegation.size(), 2) == kNegation;
        if (!negated) {
            return true;
        }
    }
    return false;
}

void WriteLicenseVerdicts(const ReportText& report, const LineWriter& writeLine) {
    const Channel channel = WriteChannelSection(report, writeLine);
    WriteStatusSection(report, channel, writeLine);
}

}  // namespace activation
