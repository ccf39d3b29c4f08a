// The licensing script's command, built from the system folder.
#include "acquisition/script_command.h"

namespace activation {

void StartLicenseScript(const FolderQuery& systemFolder, const ProgramStarter& start) {
    const std::u16string folder = QueryFolder(systemFolder);
    if (folder.empty()) {
        // A bare "cmd" would be looked for in the current folder first.
        return;
    }
    ScriptCommand command;
    command.applicationName = folder;
    if (folder.back() != u'\\') {
        command.applicationName += u'\\';
    }
    command.applicationName += u"cmd.exe";
    // The interpreter parses its own command line: its first word is the
    // program, quoted because the system folder may hold blanks, and the
    // parameters follow as the interpreter expects them after its name.
    command.commandLine = u'"' + command.applicationName + u"\" ";
    command.commandLine += kScriptParameters;
    command.directory = folder;
    start(command);
}

}  // namespace activation
