#pragma once
// "Add Orvex-Server" (dialog 130): the server's name and port, and whether to
// connect to it at start-up. Its OK stores the name and port as the last
// server used and updates the server's auto-connect entry.

#include <QDialog>

#include <cstdint>

class QCheckBox;
class QLineEdit;

namespace orvex {

class CProfile;

class CAddServerDlg : public QDialog {
    Q_OBJECT
public:
    // The arrows stop here; the field itself takes any number a port can be.
    static constexpr int kSpinMin = 1;
    static constexpr int kSpinMax = 65535;

    CAddServerDlg(CProfile& profile, QWidget* pParent = nullptr);

    QString m_strServerName;
    int32_t m_nServerPort = 0;

    QLineEdit* NameEdit() const { return m_pNameEdit; }      // 1000
    QLineEdit* PortEdit() const { return m_pPortEdit; }      // 1001
    QCheckBox* AutoConnectBox() const { return m_pAutoConnect; }  // 1020
    // The up-down control 1002: one step, within kSpinMin..kSpinMax (every usable port).
    void StepPort(int nDelta);

public slots:
    void accept() override;

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    CProfile& m_profile;
    QLineEdit* m_pNameEdit = nullptr;
    QLineEdit* m_pPortEdit = nullptr;
    QCheckBox* m_pAutoConnect = nullptr;
};

// The port field's value as the dialogs take it: none for an empty field or
// one that is not a number ("Enter an integer.").
bool ParsePortField(const QString& strText, int32_t* pnPort);
// A port a socket can use; larger values would be cut to 16 bits and reach
// another port.
// Port 0 names no server.
constexpr bool IsUsablePort(int32_t nPort) { return nPort >= 1 && nPort <= 65535; }
QString PortRangeText();  // "Enter an integer between 1 and 65535."

}  // namespace orvex
