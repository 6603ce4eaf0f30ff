#include "common/widgets/HelpLauncher.h"

#include "common/platform/DataFolder.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QUrl>

namespace orvex {

namespace {

constexpr int kStartWaitMs = 5000;
constexpr int kEndWaitMs = 2000;

}  // namespace

CHelpLauncher::CHelpLauncher() = default;

CHelpLauncher::~CHelpLauncher() { Terminate(); }

QString CHelpLauncher::HelpFilePath(const QString& strProgramPath) {
    // A "-" in a folder name is not the program's: cutting there would name
    // a file in some other folder.
    const qsizetype nNameStart = strProgramPath.lastIndexOf(QLatin1Char('/')) + 1;
    const qsizetype nDash = strProgramPath.lastIndexOf(QLatin1Char('-'));
    // With no dash at all nDash is -1, which ends here too. For "/opt/a-b/tool" the name starts at
    // 9 and the last dash is at 6, so the answer is empty.
    if (nDash < nNameStart) return QString();
    return strProgramPath.left(nDash) + QStringLiteral(".chm");
}

QString CHelpLauncher::DocumentToOpen(const QString& strHelpFilePath) {
    const QFileInfo help(strHelpFilePath);
    const QString strInstalled =
        QString::fromStdString(InstalledDataFolder(help.path().toStdString())) + help.fileName();
    for (const QString& strFile : {strHelpFilePath, strHelpFilePath + QStringLiteral(".html"), strInstalled,
                                   strInstalled + QStringLiteral(".html")})
        if (QFileInfo::exists(strFile)) return strFile;
    return strHelpFilePath;
}

QString CHelpLauncher::ViewerProgram() {
    return QStandardPaths::findExecutable(QStringLiteral("hh"));
}

bool CHelpLauncher::IsViewerRunning() const {
    // Closing the built-in window only hides it, so visibility rather than the pointer tells
    // whether it is open. A process still starting counts as running.
    return (m_pViewer && m_pViewer->state() != QProcess::NotRunning) || (m_pBuiltIn && m_pBuiltIn->isVisible());
}

QTextBrowser* CHelpLauncher::BuiltInViewer() const { return m_pBuiltIn && m_pBuiltIn->isVisible() ? m_pBuiltIn.get() : nullptr; }

bool CHelpLauncher::Launch(const QString& strProgramPath) {
    if (IsViewerRunning()) return true;
    m_pViewer.reset();
    const QString strHelpFile = HelpFilePath(strProgramPath);
    const QString strViewer = ViewerProgram();
    if (strHelpFile.isEmpty()) return false;
    if (strViewer.isEmpty()) {
        const QString strDocument = DocumentToOpen(strHelpFile);
        if (!QFileInfo::exists(strDocument)) return false;
        // The desktop's handler for the document; it is the desktop's, so it outlives the program.
        if (QDesktopServices::openUrl(QUrl::fromLocalFile(strDocument))) return true;
        // No handler on this desktop: the HTML document in a window of our own.
        const QString strHtml =
            strDocument.endsWith(QStringLiteral(".html")) ? strDocument : strDocument + QStringLiteral(".html");
        if (!QFileInfo::exists(strHtml)) return false;
        if (!m_pBuiltIn) {
            m_pBuiltIn = std::make_unique<QTextBrowser>();
            m_pBuiltIn->setObjectName(QStringLiteral("HelpViewer"));
            m_pBuiltIn->setWindowTitle(QStringLiteral("Orvex Help"));
            m_pBuiltIn->setOpenExternalLinks(true);
            m_pBuiltIn->resize(720, 560);
        }
        m_pBuiltIn->setSource(QUrl::fromLocalFile(strHtml));
        m_pBuiltIn->show();
        m_pBuiltIn->raise();
        m_pBuiltIn->activateWindow();
        return true;
    }
    auto pViewer = std::make_unique<QProcess>();
    // The viewer writes to the program's terminal, as a child with inherited handles does.
    pViewer->setProcessChannelMode(QProcess::ForwardedChannels);
    pViewer->start(strViewer, {DocumentToOpen(strHelpFile)});
    if (!pViewer->waitForStarted(kStartWaitMs)) return false;
    m_pViewer = std::move(pViewer);
    return true;
}

void CHelpLauncher::Terminate() {
    m_pBuiltIn.reset();
    if (!m_pViewer) return;
    if (m_pViewer->state() != QProcess::NotRunning) {
        m_pViewer->terminate();
        // terminate only asks, and the viewer may ignore it; kill then forces the end. Each wait
        // blocks the calling thread for up to two seconds, four in all.
        if (!m_pViewer->waitForFinished(kEndWaitMs)) {
            m_pViewer->kill();
            m_pViewer->waitForFinished(kEndWaitMs);
        }
    }
    m_pViewer.reset();
}

}  // namespace orvex
