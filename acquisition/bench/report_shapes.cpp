// Builds the benchmark report files.
#include "acquisition/bench/report_shapes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "acquisition/report_decoding.h"
#include "testing/utf16_bytes.h"
#include "testing/windows_1252.h"

namespace activation::bench {
namespace {

using testing::Utf16;

constexpr std::string_view kRealistic =
    "Name: Windows(R), Enterprise edition\r\n"
    "Description: Windows(R) Operating System, VOLUME_KMSCLIENT channel\r\n"
    "Partial Product Key: 2YT43\r\n"
    "License Status: Licensed\r\n"
    "Volume activation expiration: 259198 minute(s) (180 day(s))\r\n"
    "\r\n"
    "Key Management Service client information\r\n"
    "    Client Machine ID (CMID): 8d6b3c2a-5f1e-4c6d-9a0b-1e2f3a4b5c6d\r\n"
    "    KMS machine name from DNS: kms.example.org:1688\r\n"
    "    Activation interval: 120 minutes\r\n"
    "    Renewal interval: 10080 minutes\r\n";

constexpr std::string_view kLabelLines =
    "Operating System, RETAIL\r\n"
    "License Status: Licensed\r\n"
    "Timebased activation expiration: 90 days\r\n"
    "Renewal interval: 10080 minutes\r\n";

// "é" and "€" as UTF-8, so that decoding meets multi-byte sequences.
constexpr std::string_view kRealisticUtf8 =
    "Name: Windows(R), \xC3\xA9"
    "dition Entreprise\r\n"
    "Description: Windows(R) Operating System, VOLUME_KMSCLIENT channel\r\n"
    "License Status: Licensed\r\n"
    "Volume activation expiration: 259198 minute(s) \xE2\x82\xAC\r\n";

// `prefix`, then `unit` over and over up to exactly `size` bytes. With a
// `pad`, a unit that does not fit whole is replaced by copies of `pad`, so
// that no multi-byte character is cut.
std::vector<std::uint8_t> Repeat(std::string_view prefix, std::string_view unit, std::size_t size,
                                 std::string_view pad = {}) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    bytes.insert(bytes.end(), prefix.begin(), prefix.begin() + std::min(prefix.size(), size));
    while (bytes.size() < size) {
        const std::size_t room = size - bytes.size();
        if (unit.size() <= room || pad.empty()) {
            const std::size_t take = std::min(unit.size(), room);
            bytes.insert(bytes.end(), unit.begin(), unit.begin() + take);
        } else {
            bytes.insert(bytes.end(), pad.begin(), pad.begin() + std::min(pad.size(), room));
        }
    }
    return bytes;
}

}  // namespace

const char* ShapeName(Shape shape) {
    switch (shape) {
        case Shape::Realistic:
            return "realistic";
        case Shape::OnlyCr:
            return "only_cr";
        case Shape::OnlyLf:
            return "only_lf";
        case Shape::LfCrPairs:
            return "lf_cr_pairs";
        case Shape::SingleLine:
            return "single_line";
        case Shape::LabelEveryLine:
            return "label_every_line";
        case Shape::Utf16LeMark:
            return "utf16le_mark";
        case Shape::Utf16BeMark:
            return "utf16be_mark";
        case Shape::Utf8Mark:
            return "utf8_mark";
        case Shape::NulEarly:
            return "nul_early";
    }
    return "unknown";
}

std::vector<std::uint8_t> MakeReport(Shape shape, std::size_t size) {
    switch (shape) {
        case Shape::Realistic: {
            // Whole reports, padded, and ending as a real report does: with
            // CR LF, whatever the size.
            std::vector<std::uint8_t> bytes = Repeat("", kRealistic, size, " ");
            if (bytes.size() >= 2) {
                bytes[bytes.size() - 2] = '\r';
                bytes[bytes.size() - 1] = '\n';
            }
            return bytes;
        }
        case Shape::OnlyCr:
            return Repeat("", "\r", size);
        case Shape::OnlyLf:
            return Repeat("", "\n", size);
        case Shape::LfCrPairs:
            return Repeat("", "\n\r", size);
        case Shape::SingleLine:
            return Repeat("", "Windows(R) Operating System ", size);
        case Shape::LabelEveryLine:
            return Repeat("", kLabelLines, size);
        case Shape::Utf16LeMark: {
            static const std::string unit = Utf16(kRealistic, false);
            return Repeat("\xFF\xFE", unit, size, std::string_view(" \0", 2));
        }
        case Shape::Utf16BeMark: {
            static const std::string unit = Utf16(kRealistic, true);
            return Repeat("\xFE\xFF", unit, size, std::string_view("\0 ", 2));
        }
        case Shape::Utf8Mark:
            return Repeat("\xEF\xBB\xBF", kRealisticUtf8, size, " ");
        case Shape::NulEarly: {
            std::vector<std::uint8_t> bytes = Repeat("", kRealistic, size);
            if (bytes.size() > 100) {
                bytes[100] = 0;
            }
            return bytes;
        }
    }
    return {};
}

ReportText LoadInPlace(const std::vector<std::uint8_t>& bytes) {
    const ByteSpan all(bytes);
    InPlaceReport report(bytes.size(), all.first(std::min<std::size_t>(3, bytes.size())));
    return JoinReportLines(report.Read(
        [&](std::span<std::uint8_t> room) noexcept {
            if (!bytes.empty()) {
                std::memcpy(room.data(), bytes.data(), bytes.size());
            }
            return ReportRead{bytes.size()};
        },
        Windows1252Table()));
}

ReportText LoadThroughBuffer(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> buffer(bytes);
    return ReportTextFromBytes(std::move(buffer), DecodeWindows1252);
}

std::size_t CopyAsText(const std::vector<std::uint8_t>& bytes, bool utf16) {
    // Left uninitialised: the bytes are copied in once, as a read puts them,
    // and each unit is written once.
    const std::size_t size = bytes.size();
    if (utf16) {
        // The bytes are the units: the read writes them where they stay.
        const std::size_t units = size / 2;
        const std::unique_ptr<char16_t[]> text(new char16_t[units + 1]);
        std::memcpy(text.get(), bytes.data(), units * 2);
        text[units] = u'\0';
        return units + static_cast<std::size_t>(units > 0 && text[units / 2] == u'\r');
    }
    // The bytes in the block's upper half; unit i, written from the block's
    // start, covers bytes the copy has already been read past.
    const std::unique_ptr<char16_t[]> text(new char16_t[size + 2]);
    auto* in = reinterpret_cast<std::uint8_t*>(text.get()) + size + 4;
    if (size > 0) {
        std::memcpy(in, bytes.data(), size);
    }
    std::size_t units = 0;
    while (units < size && in[units] != 0) {  // the text ends at its first NUL
        text[units] = in[units];
        ++units;
    }
    return units + static_cast<std::size_t>(units > 0 && text[units / 2] == u'\r');
}

}  // namespace activation::bench
