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
    command.program = folder;
    if (folder.back() != u'\\') {
        command.program += u'\\';
    }
    command.program += u"cmd.exe";
    command.parameters = kScriptParameters;
    command.directory = folder;
    start(command);
}

}  // namespace activation
