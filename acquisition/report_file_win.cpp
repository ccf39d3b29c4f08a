// Launching the licensing script and loading its report file, on Windows.
#include "acquisition/report_file.h"

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "acquisition/folder_query.h"
#include "acquisition/report_decoding.h"
#include "acquisition/report_load_error.h"
#include "acquisition/script_command.h"
#include "acquisition/windows_api.h"

namespace activation {
namespace {

constexpr DWORD kScriptWaitMs = 3000;

// The report's full path; empty when the temporary folder is unknown. A bare
// file name would name a file in whatever folder the tool was started from,
// which is not the tool's to delete or to read.
std::u16string ReportPath() {
    const std::u16string folder = GetTempDirectory();
    if (folder.empty()) {
        return {};
    }
    return folder + std::u16string(kReportFileName);
}

[[noreturn]] void ThrowDecodeError(std::uint32_t codePage, DWORD error) {
    throw ReportLoadError(u"The report could not be decoded in code page " + DecimalText(codePage) +
                          u" (system error " + DecimalText(error) + u")");
}

std::u16string DecodeAnsiCodePage(ByteSpan bytes) {
    return DecodeInCodePage(::GetACP(), bytes);
}

[[noreturn]] void ThrowLoadError(DWORD error) {
    throw ReportLoadError(u"The report file could not be opened (system error " +
                          DecimalText(error) + u")");
}

// The ANSI code page as a table of every byte's character when it is a
// single-byte code page, as on Western systems: such text can be decoded in
// place. Empty for a multi-byte code page (Chinese, Japanese, Korean, UTF-8).
std::optional<AnsiTable> SingleByteAnsiTable() {
    const UINT codePage = ::GetACP();
    CPINFO info{};
    if (!::GetCPInfo(codePage, &info) || info.MaxCharSize != 1) {
        return std::nullopt;
    }
    std::array<char, 256> everyByte{};
    for (std::size_t b = 0; b < everyByte.size(); ++b) {
        everyByte[b] = static_cast<char>(b);
    }
    AnsiTable table{};
    const int decoded = ::MultiByteToWideChar(
        codePage, 0, everyByte.data(), static_cast<int>(everyByte.size()),
        reinterpret_cast<wchar_t*>(table.data()), static_cast<int>(table.size()));
    if (decoded != static_cast<int>(table.size())) {
        return std::nullopt;
    }
    return table;
}

// Reads `file` from its start into `bytes` in one request. Every read is
// checked: one that fails is a failure of the load, never a short report.
ReportRead ReadFromStart(HANDLE file, std::span<std::uint8_t> bytes) noexcept {
    if (!::SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
        const DWORD error = ::GetLastError();
        return {0, true, error};
    }
    DWORD delivered = 0;
    if (!bytes.empty() &&
        !::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &delivered, nullptr)) {
        const DWORD error = ::GetLastError();
        return {0, true, error};
    }
    return {delivered, false, 0};
}

// Opens the report file at `path`, sharing read access only, and reads it
// through ReadReport (`ansi` as there); the file is closed on return. Throws
// ReportLoadError when it cannot be opened, sized or read.
ReadReportFile ReadReportAt(const std::u16string& path, const std::optional<AnsiTable>& ansi) {
    const std::wstring widePath = ToWide(path);
    UniqueHandle file(::CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        ThrowLoadError(::GetLastError());
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.Get(), &size)) {
        ThrowLoadError(::GetLastError());
    }
    if (static_cast<unsigned long long>(size.QuadPart) > std::numeric_limits<DWORD>::max() ||
        static_cast<unsigned long long>(size.QuadPart) > std::numeric_limits<std::size_t>::max()) {
        // More than one read request, or memory, can hold.
        throw ReportLoadError(u"The report file is too large to load");
    }
    // Nobody can write to the file while it is read: it is shared for
    // reading only.
    return ReadReport(
        static_cast<std::size_t>(size.QuadPart),
        [&file](std::span<std::uint8_t> bytes) noexcept {
            return ReadFromStart(file.Get(), bytes);
        },
        ansi);
}

}  // namespace

std::u16string DecodeInCodePage(std::uint32_t codePage, ByteSpan bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::bad_alloc();  // beyond what one conversion call can take
    }
    const auto* source = reinterpret_cast<const char*>(bytes.data());
    const int sourceLength = static_cast<int>(bytes.size());
    // Without MB_ERR_INVALID_CHARS no byte sequence fails the conversion: a
    // call that fails has not decoded the report (an unknown code page, no
    // memory), and text made of nothing, or of the NULs of a block it never
    // filled, would pass for a report without labels.
    const int length = ::MultiByteToWideChar(codePage, 0, source, sourceLength, nullptr, 0);
    if (length <= 0) {
        const DWORD error = ::GetLastError();
        ThrowDecodeError(codePage, error);
    }
    // Decoded straight into the text's own buffer (wchar_t and char16_t are
    // both UTF-16 units here): a wide copy beside it would hold the report
    // twice while the file's bytes are still in memory too.
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    const int decoded = ::MultiByteToWideChar(codePage, 0, source, sourceLength,
                                              reinterpret_cast<wchar_t*>(text.data()), length);
    if (decoded != length) {
        const DWORD error = decoded == 0 ? ::GetLastError() : ERROR_INVALID_DATA;
        ThrowDecodeError(codePage, error);
    }
    return text;
}

void LaunchLicenseScript() {
    StartLicenseScript(
        [](std::uint32_t capacity, char16_t* buffer) -> std::uint32_t {
            return ::GetSystemDirectoryW(reinterpret_cast<wchar_t*>(buffer), capacity);
        },
        [](const ScriptCommand& command) {
            const std::wstring applicationName = ToWide(command.applicationName);
            // CreateProcessW may write into the command line it is given.
            std::wstring commandLine = ToWide(command.commandLine);
            const std::wstring directory = ToWide(command.directory);
            STARTUPINFOW startup{};
            startup.cb = sizeof(startup);
            startup.dwFlags = STARTF_USESHOWWINDOW;
            startup.wShowWindow = SW_HIDE;
            PROCESS_INFORMATION started{};
            // A console of its own with no window: nothing the interpreter or
            // the script host writes reaches the tool's console, and no
            // handle of the tool's is inherited. The environment is the
            // tool's, for %windir% and %temp% to expand from.
            if (::CreateProcessW(applicationName.c_str(), commandLine.data(), nullptr, nullptr,
                                 FALSE, CREATE_NO_WINDOW, nullptr, directory.c_str(), &startup,
                                 &started)) {
                // Closed at once: the pause, not the process, is what the
                // tool waits on.
                const UniqueHandle process(started.hProcess);
                const UniqueHandle thread(started.hThread);
            }
        });
    ::Sleep(kScriptWaitMs);
}

std::u16string GetTempDirectory() {
    return QueryFolder([](std::uint32_t capacity, char16_t* buffer) -> std::uint32_t {
        return ::GetTempPathW(capacity, reinterpret_cast<wchar_t*>(buffer));
    });
}

bool RemoveEarlierReport() {
    const std::u16string reportPath = ReportPath();
    if (reportPath.empty()) {
        return false;  // nowhere to look: delete nothing, and load nothing either
    }
    const std::wstring path = ToWide(reportPath);
    if (::DeleteFileW(path.c_str())) {
        return true;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

ReportText LoadReportFile(const std::u16string& path) {
    std::optional<AnsiTable> ansi;
    ReadReportFile report;
    try {
        ansi = SingleByteAnsiTable();
        report = ReadReportAt(path, ansi);
    } catch (const std::bad_alloc&) {
        throw ReportLoadError(u"Out of memory while opening the report file");
    } catch (const std::length_error&) {
        // A 32-bit build's containers refuse such sizes before asking for memory.
        throw ReportLoadError(u"Out of memory while opening the report file");
    }
    // Decoding failures are load errors; running out of memory while joining
    // the lines is not, and reaches the run's top-level guard unchanged.
    return ReportTextOf(std::move(report), DecodeAnsiCodePage);
}

ReportText LoadReportText() {
    std::u16string path;
    try {
        path = ReportPath();
    } catch (const std::bad_alloc&) {
        throw ReportLoadError(u"Out of memory while building the report path");
    }
    if (path.empty()) {
        throw ReportLoadError(u"The temporary folder is unknown");
    }
    return LoadReportFile(path);
}

}  // namespace activation
