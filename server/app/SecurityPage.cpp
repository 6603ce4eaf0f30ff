/*
 * Edits the password and the TLS mode kept in the profile. OnInitPage loads both into the
 * controls, the two click handlers keep dependent controls greyed or cleared, OnKillActive vets
 * the password while the page is still shown, and OnOK writes both settings back. m_bUnreadable
 * carries one fact from loading to OK: the stored password could not be decoded and nothing has
 * been typed since. OnInitPage must run before OnOK, or the empty controls would be written over
 * the stored settings.
 */
#include "server/app/SecurityPage.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "common/platform/Profile.h"
#include "common/protocol/Packet.h"
#include "common/widgets/MessageBoxes.h"
#include "server/engine/PasswordSettings.h"
#include "server/engine/TlsSettings.h"

namespace orvex {

// AUTH_PASSWORD_UNITS counts the terminator, so with kMaxPasswordChars at 19 it has to be 20;
// changing either one alone stops the build.
static_assert(CSecurityPage::kMaxPasswordChars == AUTH_PASSWORD_UNITS - 1,
              "the page keeps exactly what an AUTH_REQUEST can carry");
static_assert(CSecurityPage::kMaxPasswordChars <= MAX_PASSWORD_UNITS);

// Builds the controls only; no setting is read until OnInitPage, so the unreadable note starts
// hidden.
CSecurityPage::CSecurityPage(CProfile& profile, QWidget* pParent) : CPropertyPage(pParent), m_profile(profile) {
    m_pEnable = new QCheckBox(QStringLiteral("Enable Password Authentication"), this);
    auto* pNote = new QLabel(QStringLiteral("If password authentication is enabled, clients can connect to this "
                                            "server only after authenticating with the given password."),
                             this);
    pNote->setWordWrap(true);
    auto* pLabel = new QLabel(QStringLiteral("Password :"), this);
    m_pPassword = new QLineEdit(this);
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pPassword->setMaxLength(kMaxPasswordChars);
    pLabel->setBuddy(m_pPassword);
    m_pUnreadable = new QLabel(QStringLiteral("The stored password could not be read (its protection key is missing "
                                              "or was replaced). Enter the password again."),
                               this);
    m_pUnreadable->setWordWrap(true);
    m_pUnreadable->setVisible(false);

    m_pEncrypt = new QCheckBox(QStringLiteral("Encrypt connections"), this);
    m_pRequire = new QCheckBox(QStringLiteral("Require encryption"), this);
    auto* pTlsNote = new QLabel(QStringLiteral("Encrypted connections use TLS with this server's own certificate; "
                                               "clients check its fingerprint. With encryption required, clients "
                                               "that cannot encrypt are refused. Takes effect when the server "
                                               "next starts."),
                                this);
    pTlsNote->setWordWrap(true);

    // clicked is emitted for the user's clicks but not for setChecked, so OnInitPage can tick the
    // boxes without running these handlers. It therefore sets the enabled states itself.
    connect(m_pEnable, &QCheckBox::clicked, this, &CSecurityPage::OnEnableClicked);
    connect(m_pEncrypt, &QCheckBox::clicked, this, &CSecurityPage::OnEncryptClicked);
    // A longer password stored earlier is shown whole, so that OK refuses it
    // instead of cutting it unseen; once edited the limit closes in on it.
    connect(m_pPassword, &QLineEdit::textEdited, this, [this](const QString& strText) {
        // With 25 characters stored, deleting one gives a limit of 24, and so on down to 19, where
        // the limit stays. The text can shrink but not grow back past 19.
        m_pPassword->setMaxLength(std::max<int>(kMaxPasswordChars, static_cast<int>(strText.size())));
        // textEdited is not emitted by setText, so loading the page leaves the flag alone and only
        // typing clears it.
        m_bUnreadable = false;
    });

    auto* pRow = new QHBoxLayout;
    pRow->addWidget(pLabel);
    pRow->addWidget(m_pPassword, 1);

    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(m_pEnable);
    pLayout->addWidget(pNote);
    pLayout->addLayout(pRow);
    pLayout->addWidget(m_pUnreadable);
    pLayout->addSpacing(12);
    pLayout->addWidget(m_pEncrypt);
    pLayout->addWidget(m_pRequire);
    pLayout->addWidget(pTlsNote);
    pLayout->addStretch(1);
}

void CSecurityPage::OnInitPage() {
    const PASSWORD_SETTING setting = ReadPasswordSetting(m_profile);
    m_bPwdEnable = setting.bEnabled;
    m_strPassword = QString::fromUtf16(setting.strPassword.data(), static_cast<qsizetype>(setting.strPassword.size()));
    m_pEnable->setChecked(m_bPwdEnable);
    // The limit must be raised before setText, because QLineEdit cuts a new text to the current
    // maximum length.
    m_pPassword->setMaxLength(std::max<int>(kMaxPasswordChars, static_cast<int>(m_strPassword.size())));
    m_pPassword->setText(m_strPassword);
    m_pPassword->setEnabled(m_bPwdEnable);
    m_bUnreadable = setting.bEnabled && setting.bUnreadable;
    m_pUnreadable->setVisible(m_bUnreadable);
    // Off leaves both boxes clear and the second greyed, On ticks only the first, Required ticks
    // both.
    const ETlsMode eTls = ReadTlsMode(m_profile);
    m_pEncrypt->setChecked(eTls != ETlsMode::Off);
    m_pRequire->setChecked(eTls == ETlsMode::Required);
    m_pRequire->setEnabled(eTls != ETlsMode::Off);
}

void CSecurityPage::OnEncryptClicked() {
    // Requiring what is not offered would refuse every client.
    if (!m_pEncrypt->isChecked()) m_pRequire->setChecked(false);
    m_pRequire->setEnabled(m_pEncrypt->isChecked());
}

// Greying the field does not clear it, so ticking the box again brings the same password back.
void CSecurityPage::OnEnableClicked() {
    m_bPwdEnable = m_pEnable->isChecked();
    m_strPassword = m_pPassword->text();
    m_pPassword->setEnabled(m_bPwdEnable);
}

// The length counts UTF-16 units, so a character outside the basic plane counts as two: 18 letters
// and one emoji make 20 and are refused.
bool CSecurityPage::OnKillActive() {
    m_bPwdEnable = m_pEnable->isChecked();
    m_strPassword = m_pPassword->text();
    // With the box off the password is neither stored nor editable, so it
    // cannot be refused.
    if (m_bPwdEnable && m_strPassword.size() > kMaxPasswordChars) {
        ShowTooManyCharacters(this, kMaxPasswordChars);
        FocusRefusedField(*m_pPassword);
        return false;
    }
    return true;
}

void CSecurityPage::OnOK() {
    // Written before the password checks below, whose early returns would otherwise drop the
    // encryption choice as well.
    WriteTlsMode(m_profile, !m_pEncrypt->isChecked()    ? ETlsMode::Off
                            : m_pRequire->isChecked() ? ETlsMode::Required
                                                      : ETlsMode::On);
    m_bPwdEnable = m_pEnable->isChecked();
    m_strPassword = m_pPassword->text();
    // The sheet validated the page when it was left or accepted; a password
    // that still does not fit is never stored cut short.
    if (m_bPwdEnable && m_strPassword.size() > kMaxPasswordChars) return;
    // The empty field is not what was stored: storing it would open the server to anyone.
    if (m_bPwdEnable && m_bUnreadable) return;
    // The view points into m_strPassword's own buffer and takes its length explicitly, so the
    // string must stay unchanged until the call returns.
    WritePasswordSetting(m_profile, m_bPwdEnable,
                         std::u16string_view(reinterpret_cast<const char16_t*>(m_strPassword.utf16()),
                                             static_cast<size_t>(m_strPassword.size())));
}

}  // namespace orvex
