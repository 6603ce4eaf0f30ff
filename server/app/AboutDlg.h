#pragma once
// "About Orvex-Server": the program's icon, its version and its legal
// notice, both compiled in from the build's project settings.
//
// GUI thread only.

#include <QDialog>

class QLabel;
class QPushButton;

namespace orvex {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* pParent = nullptr);

    QLabel& VersionField() { return *m_pVersion; }
    QLabel& LegalNoticeField() { return *m_pLegalNotice; }
    QPushButton& OkButton() { return *m_pOk; }

private:
    QLabel* m_pVersion = nullptr;
    QLabel* m_pLegalNotice = nullptr;
    QPushButton* m_pOk = nullptr;
};

}  // namespace orvex
