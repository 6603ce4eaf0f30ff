#pragma once
// "About Orvex-Client" (dialog 100): icon, version and legal notice compiled in.

#include <QDialog>

namespace orvex {

QString ClientVersionText();
QString ClientLegalNotice();

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* pParent = nullptr);
};

}  // namespace orvex
