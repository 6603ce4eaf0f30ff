#pragma once
// "Accept Connection from Server" (dialog 145): the local port on which to
// wait for a server's call-back. Its OK stores the port.

#include <QDialog>

#include <cstdint>

class QLineEdit;

namespace orvex {
class CUpDownEdit;
}

namespace orvex {

class CProfile;

class CConnectionWaitDlg : public QDialog {
    Q_OBJECT
public:
    CConnectionWaitDlg(CProfile& profile, QWidget* pParent = nullptr);

    int32_t m_nLocalPort = 0;
    QLineEdit* PortEdit() const { return m_pPortEdit; }  // 1001
    CUpDownEdit& PortField() const { return *m_pPort; }

public slots:
    void accept() override;

private:
    CProfile& m_profile;
    CUpDownEdit* m_pPort = nullptr;  // its edit is m_pPortEdit
    QLineEdit* m_pPortEdit = nullptr;
};

}  // namespace orvex
