#pragma once
// The help command: the help document of a program lies beside it, named
// after the program file up to its last "-" with ".chm" appended
// ("Orvex-Server" -> "Orvex.chm"). It is opened with "hh" when that viewer is
// on the PATH (a viewer that still runs is not started a second time, and it
// ends with the program), else by the desktop's own handler for the document
// through QDesktopServices (xdg-open and the like).
//
// No CHM compiler exists here, so the document we ship is HTML, installed as
// "<name>.chm.html" beside the program. The viewer gets "<name>.chm" when a
// file of that name exists (a compiled document someone installed), else
// "<name>.chm.html" when that exists, then the same two in the installed data
// folder (common/platform/DataFolder.h), else "<name>.chm" (and says it is missing).
// When the desktop has no handler either, the HTML document is shown in a
// viewer window of the program's own.
//
// GUI thread only.

#include <QString>

#include <memory>

class QProcess;
class QTextBrowser;

namespace orvex {

class CHelpLauncher {
public:
    CHelpLauncher();
    // Ends a viewer that still runs.
    ~CHelpLauncher();
    CHelpLauncher(const CHelpLauncher&) = delete;
    CHelpLauncher& operator=(const CHelpLauncher&) = delete;

    // The help file's name: the program's path cut at the last "-" of its
    // file name, plus ".chm"; empty when the file name has no "-".
    static QString HelpFilePath(const QString& strProgramPath);
    // The file handed to the viewer (see above).
    static QString DocumentToOpen(const QString& strHelpFilePath);
    // "hh" when on the PATH, else empty.
    static QString ViewerProgram();

    // The help command. True when a viewer runs (started now or still
    // running from before, or the built-in one is open); false when it cannot
    // be started - the caller then shows "Failed to launch the help file".
    bool Launch(const QString& strProgramPath);
    bool IsViewerRunning() const;
    // The built-in viewer while it is open (neither hh nor a desktop handler was found).
    QTextBrowser* BuiltInViewer() const;
    // Ends the viewer, if one runs.
    void Terminate();

private:
    std::unique_ptr<QProcess> m_pViewer;
    std::unique_ptr<QTextBrowser> m_pBuiltIn;
};

}  // namespace orvex
