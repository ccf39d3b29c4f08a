// What starts the licensing script: the command interpreter by its full path,
// the command line it gets and the folder it runs in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "acquisition/folder_query.h"

namespace activation {

// The command interpreter's parameters, 84 characters: run the licensing
// script under the console script host and redirect its license information
// into the report file. %windir% and %temp% are left for the interpreter to
// expand from its own environment.
inline constexpr std::u16string_view kScriptParameters =
    u"/c cscript.exe //nologo %windir%\\system32\\\\slmgr.vbs -dli > "
    u"\"%temp%\\_activation.txt\"";
static_assert(kScriptParameters.size() == 84);

// One program to start, as CreateProcessW takes it: the program's full path
// (its application name, so that nothing is looked for), the whole command
// line (the path in quotation marks, a blank, then the parameters) and the
// working folder.
struct ScriptCommand {
    std::u16string applicationName;
    std::u16string commandLine;
    std::u16string directory;
};

// Starts `command` hidden, without a console window and with none of the
// caller's handles, and returns without waiting for it; the outcome is not
// looked at.
using ProgramStarter = std::function<void(const ScriptCommand& command)>;

// Starts the licensing script through `start`: the command interpreter
// cmd.exe by its full path in the system folder that `systemFolder` reports
// (a GetSystemDirectoryW query), working in that folder, so that neither it
// nor the script host it names is looked for in the folder the tool was
// started from. Starts nothing when the system folder is unknown. Throws
// std::bad_alloc when memory runs out while building the command.
void StartLicenseScript(const FolderQuery& systemFolder, const ProgramStarter& start);

}  // namespace activation
