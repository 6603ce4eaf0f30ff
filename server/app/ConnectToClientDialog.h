#pragma once
// "Connect to Orvex-Client": the name or address of a client that waits for
// the server to call it, and the port it waits on. OK stores both in the
// server's profile ("CallbackSetting"), so the next opening offers them again.
//
// GUI thread only.

#include <QDialog>

#include <cstdint>
#include <string>

class QLineEdit;
class QPushButton;

namespace orvex {

class CProfile;
class CUpDownEdit;

class CConnectClientDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr uint32_t kDefaultClientPort = 4541;

    explicit CConnectClientDlg(CProfile& profile, QWidget* pParent = nullptr);

    // Runs the dialog modally; after OK strHost and nPort hold the values it
    // stored. False when cancelled. Fits the framework's connect dialog hook
    // (CServerFramework::SetConnectDialog).
    static bool Run(QWidget* pParent, CProfile& profile, std::u16string& strHost, int32_t& nPort);

    const QString& ClientName() const { return m_strClientName; }
    int32_t ClientPort() const { return m_nClientPort; }

    QLineEdit& NameField() { return *m_pName; }
    CUpDownEdit& PortField() { return *m_pPort; }
    QPushButton& ConnectButton() { return *m_pConnect; }
    QPushButton& CancelButton() { return *m_pCancel; }

    void accept() override;

private:
    CProfile& m_profile;
    QString m_strClientName;
    int32_t m_nClientPort = 0;

    QLineEdit* m_pName = nullptr;
    CUpDownEdit* m_pPort = nullptr;
    QPushButton* m_pConnect = nullptr;
    QPushButton* m_pCancel = nullptr;
};

}  // namespace orvex
