// Start at logon on this machine: the logon task is an autostart entry that
// starts the client hidden in the tray.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QCoreApplication>

#include "client/app/MainFrame.h"

namespace orvex {
namespace {

QString AutostartFile(const std::string& strTaskName) {
    // An empty XDG_CONFIG_HOME counts as unset. Unset, with home /home/u, task T gives
    // /home/u/.config/autostart/T.desktop. Writing and removing both take the path from here, so
    // they meet the same file.
    QString strConfig = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (strConfig.isEmpty()) strConfig = QDir::homePath() + QStringLiteral("/.config");
    return strConfig + QStringLiteral("/autostart/") + QString::fromStdString(strTaskName) + QStringLiteral(".desktop");
}

bool WriteAutostart(const std::string& strTaskName) {
    const QString strFile = AutostartFile(strTaskName);
    // open() creates the file but not its folders, and the autostart folder may not exist yet.
    QDir().mkpath(QFileInfo(strFile).absolutePath());
    QFile file(strFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const QString strProgram = QCoreApplication::applicationFilePath();
    // The quotes keep a program path with spaces in one piece, and /Hide is what Parse reads as a
    // start in the tray. One arg() call for both values keeps a "%2" inside the task name from
    // being replaced.
    const QString strText = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nX-Author=Pellmarch\n"
                                           "Exec=\"%2\" /Hide\n")
                                .arg(QString::fromStdString(strTaskName), strProgram);
    return file.write(strText.toUtf8()) >= 0;
}

}  // namespace

CStartupHooks DefaultStartupHooks() {
    CStartupHooks hooks;
    hooks.pfnIsAdministrator = [] { return geteuid() == 0; };
    hooks.pfnRegisterLogonTask = [](const std::string& strTaskName) { return WriteAutostart(strTaskName); };
    hooks.pfnRemoveLogonTask = [](const std::string& strTaskName) { QFile::remove(AutostartFile(strTaskName)); };
    return hooks;
}

}  // namespace orvex
