/*
 * Edits the listening port and two start-up switches that live in the profile's server section.
 * OnInitPage loads them and remembers the port as it was, TakePort checks the field both on
 * leaving the page and on OK, and OnOK stores the result. m_bPortChanged is set only when a
 * different port was written, and the sheet reads it afterwards through PortChanged to decide on
 * the restart message.
 */
#include "server/app/SettingsPropertyPage.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "common/platform/Profile.h"
#include "common/widgets/MessageBoxes.h"
#include "server/engine/ServerSettings.h"

namespace orvex {

namespace {

// Has the same text as PROFILE_VALUE_RUN_AT_STARTUP in ServerResources.h; the two must stay equal
// to name the same profile value.
constexpr const char* kRunAtStartupValue = "Run at Startup";
constexpr int32_t kLargestPort = 65535;

}  // namespace

CSettingsPropertyPage::CSettingsPropertyPage(CProfile& profile, std::function<void(bool)> pfnSetRunAtStartup,
                                             QWidget* pParent)
    : CPropertyPage(pParent), m_profile(profile), m_pfnSetRunAtStartup(std::move(pfnSetRunAtStartup)) {
    auto* pPortLabel = new QLabel(QStringLiteral("Server Port:"), this);
    m_pPort = new CUpDownEdit(kPortSpinMin, kPortSpinMax, this);
    m_pPort->SetLabel(*pPortLabel);
    auto* pNote =
        new QLabel(QStringLiteral("Note: Use the same port number at client while making the connection."), this);
    pNote->setWordWrap(true);
    m_pAutoShare = new QCheckBox(QStringLiteral(" Automatically share newly plugged in devices"), this);
    m_pRunAtStartup = new QCheckBox(QStringLiteral(" Automatically run when you log in"), this);

    auto* pPortRow = new QHBoxLayout;
    pPortRow->addWidget(pPortLabel);
    pPortRow->addWidget(m_pPort);
    pPortRow->addStretch(1);

    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pPortRow);
    pLayout->addWidget(pNote);
    pLayout->addSpacing(8);
    pLayout->addWidget(m_pAutoShare);
    pLayout->addWidget(m_pRunAtStartup);
    pLayout->addStretch(1);
}

void CSettingsPropertyPage::OnInitPage() {
    // Kept beside the edited value so that OnOK can tell a new port from the old one.
    m_nPortAtOpen =
        static_cast<int32_t>(m_profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PORT, DEFAULT_SERVER_PORT));
    m_nServerPort = m_nPortAtOpen;
    m_bAutoShare = m_profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, 0) != 0;
    m_bRunAtStartup = m_profile.GetInt(PROFILE_SECTION_SERVER, kRunAtStartupValue, 0) != 0;
    m_pPort->SetValue(m_nServerPort);
    m_pAutoShare->setChecked(m_bAutoShare);
    m_pRunAtStartup->setChecked(m_bRunAtStartup);
}

bool CSettingsPropertyPage::TakePort() {
    // A port is 16 bits: a larger number would be cut to some other port
    // when listening, so it is refused here rather than stored.
    return TakeIntegerField(this, m_pPort->Edit(), 0, kLargestPort, m_nServerPort);
}

bool CSettingsPropertyPage::OnKillActive() {
    return TakePort();
}

// Opened with 4540, a field of 5000 is stored and flagged, while 4540 or 0 writes no port. A
// refused port does not hold back the two check boxes, which are stored in either case.
void CSettingsPropertyPage::OnOK() {
    const bool bPortTaken = TakePort();
    m_bAutoShare = m_pAutoShare->isChecked();
    m_bRunAtStartup = m_pRunAtStartup->isChecked();
    // A port of 0 is never stored: the previous one stays.
    if (bPortTaken && m_nServerPort != 0 && m_nServerPort != m_nPortAtOpen) {
        m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PORT, static_cast<uint32_t>(m_nServerPort));
        m_bPortChanged = true;
    }
    m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, m_bAutoShare ? 1 : 0);
    // The function may be empty, and calling an empty std::function throws, hence the test.
    if (m_pfnSetRunAtStartup) m_pfnSetRunAtStartup(m_bRunAtStartup);
    m_profile.WriteInt(PROFILE_SECTION_SERVER, kRunAtStartupValue, m_bRunAtStartup ? 1 : 0);
}

}  // namespace orvex
