#pragma once
// The About box of either desktop program: its icon, "<program> Version"
// with the version, and the legal notice, both compiled in from the build's
// project settings. The two programs number the fields differently; the
// numbers become the fields' object names.
//
// GUI thread only.

#include <QDialog>
#include <QIcon>
#include <QString>

class QLabel;
class QPushButton;

namespace orvex {

struct ABOUT_BOX {
    QString strCaption;       // "About Orvex-Server"
    QString strVersionLabel;  // the text before the version field
    QIcon icon;
    int nVersionControl = 0;
    int nLegalNoticeControl = 0;
};

QString ProductVersionText();
QString LegalNoticeText();

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(const ABOUT_BOX& box, QWidget* pParent = nullptr);

    QLabel& VersionField() { return *m_pVersion; }
    QLabel& LegalNoticeField() { return *m_pLegalNotice; }
    QPushButton& OkButton() { return *m_pOk; }

private:
    QLabel* m_pVersion = nullptr;
    QLabel* m_pLegalNotice = nullptr;
    QPushButton* m_pOk = nullptr;
};

}  // namespace orvex
