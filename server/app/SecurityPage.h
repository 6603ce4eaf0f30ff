#pragma once
// The "Security" page: whether clients must authenticate, and the password;
// whether connections are encrypted, and whether plain clients are refused
// (read when the server starts, as the port is).
// The password is limited to 19 characters: a client's AUTH_REQUEST carries
// at most 19 and a terminator, so a 20th character could never be presented
// and every client would be locked out.
//
// GUI thread only.

#include <QWidget>

#include <string>

#include "server/app/SettingsSheet.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace orvex {

class CProfile;

class CSecurityPage : public CPropertyPage {
    Q_OBJECT
public:
    static constexpr int kMaxPasswordChars = 19;

    explicit CSecurityPage(CProfile& profile, QWidget* pParent = nullptr);

    bool OnKillActive() override;
    void OnOK() override;

    QCheckBox& EnableBox() { return *m_pEnable; }
    QLineEdit& PasswordField() { return *m_pPassword; }
    // Shown while the stored password cannot be read (its protection key went).
    QLabel& UnreadableNote() { return *m_pUnreadable; }
    QCheckBox& EncryptBox() { return *m_pEncrypt; }
    // Only with EncryptBox checked.
    QCheckBox& RequireBox() { return *m_pRequire; }

protected:
    void OnInitPage() override;

private:
    void OnEnableClicked();
    void OnEncryptClicked();

    CProfile& m_profile;
    bool m_bPwdEnable = false;
    QString m_strPassword;
    bool m_bUnreadable = false;  // until a password is typed, OK keeps the stored one

    QCheckBox* m_pEnable = nullptr;
    QLineEdit* m_pPassword = nullptr;
    QLabel* m_pUnreadable = nullptr;
    QCheckBox* m_pEncrypt = nullptr;
    QCheckBox* m_pRequire = nullptr;
};

}  // namespace orvex
