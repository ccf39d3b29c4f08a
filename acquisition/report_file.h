// Windows side of getting the report: starting the licensing script, finding
// the temporary folder, and loading the report file it leaves there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "acquisition/report_decoding.h"
#include "acquisition/report_load_error.h"
#include "analysis/report_text.h"

namespace activation {

// Name of the report file in the temporary folder.
inline constexpr std::u16string_view kReportFileName = u"_activation.txt";

// Starts the licensing script through the system folder's command
// interpreter (StartLicenseScript): without a window, working in the system
// folder, with none of the tool's handles, its license information
// redirected into %temp%\_activation.txt. Then pauses 3000 ms, the time the
// script gets to write its report, whether or not anything was started: when
// the system folder is unknown, or the start fails, nothing runs and the
// pause is still taken. Waits on nothing else and looks at no outcome, which
// shows only in the report file. Throws std::bad_alloc when memory runs out
// while building the command; nothing else.
void LaunchLicenseScript();

// The temporary folder as the system reports it, with its trailing backslash;
// the whole path even when it is longer than MAX_PATH; empty when the system
// call fails.
std::u16string GetTempDirectory();

// Deletes the report an earlier run left in the temporary folder. True when no
// report is there any more (also when there was none); false when one is there
// and could not be deleted, and when the temporary folder is unknown (then
// nothing is deleted anywhere).
bool RemoveEarlierReport();

// Decodes `bytes` in Windows code page `codePage` (the ANSI code page, for a
// report without a byte-order mark); no byte sequence fails. Throws
// ReportLoadError when the system does not convert them (an unknown code
// page, for one), std::bad_alloc when memory runs out or when they are more
// than one conversion call can take.
std::u16string DecodeInCodePage(std::uint32_t codePage, ByteSpan bytes);

// Loads the report file at `path` into a ReportText: opened for reading while
// sharing read access only, so a file still open for writing is refused; its
// first bytes looked at for a byte-order mark, then read whole in one
// request; decoded by that mark or else in the ANSI code page (GetACP), in
// place within the text's own block except for text in a multi-byte ANSI
// code page. Throws ReportLoadError when the file cannot be opened, read into
// memory or decoded.
ReportText LoadReportFile(const std::u16string& path);

// LoadReportFile on _activation.txt in the temporary folder. Throws
// ReportLoadError, without touching any file, when the temporary folder is
// unknown.
ReportText LoadReportText();

}  // namespace activation
