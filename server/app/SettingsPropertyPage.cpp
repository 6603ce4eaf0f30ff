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

constexpr const char* kRunAtStartupValue = "Run at Startup";
constexpr int32_t kLargestPort = 65535;

}  // namespace

CUpDownEdit::CUpDownEdit(int32_t nMin, int32_t nMax, QWidget* pParent) : QWidget(pParent), m_nMin(nMin), m_nMax(nMax) {
    m_pEdit = new QLineEdit(this);
    // Digits only, as a number edit: a sign or a letter cannot be typed or pasted.
    m_pEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pEdit));
    m_pEdit->installEventFilter(this);

    m_pUp = new QToolButton(this);
    m_pUp->setArrowType(Qt::UpArrow);
    m_pUp->setAutoRepeat(true);
    m_pUp->setFocusPolicy(Qt::NoFocus);
    m_pDown = new QToolButton(this);
    m_pDown->setArrowType(Qt::DownArrow);
    m_pDown->setAutoRepeat(true);
    m_pDown->setFocusPolicy(Qt::NoFocus);
    connect(m_pUp, &QToolButton::clicked, this, [this] { Step(1); });
    connect(m_pDown, &QToolButton::clicked, this, [this] { Step(-1); });

    auto* pArrows = new QVBoxLayout;
    pArrows->setContentsMargins(0, 0, 0, 0);
    pArrows->setSpacing(0);
    const int nArrowHeight = std::max(8, m_pEdit->sizeHint().height() / 2);
    m_pUp->setFixedSize(16, nArrowHeight);
    m_pDown->setFixedSize(16, nArrowHeight);
    pArrows->addWidget(m_pUp);
    pArrows->addWidget(m_pDown);

    auto* pLayout = new QHBoxLayout(this);
    pLayout->setContentsMargins(0, 0, 0, 0);
    pLayout->setSpacing(0);
    pLayout->addWidget(m_pEdit);
    pLayout->addLayout(pArrows);
    setFocusProxy(m_pEdit);
}

void CUpDownEdit::SetValue(int64_t nValue) {
    m_pEdit->setText(QString::number(nValue));
}

void CUpDownEdit::Step(int nSteps) {
    int32_t nCurrent = m_nMin;
    if (ParseFrameworkInteger(m_pEdit->text(), nCurrent))
        nCurrent = std::clamp(nCurrent, m_nMin, m_nMax);
    else
        nCurrent = m_nMin;
    const int64_t nNext = std::clamp<int64_t>(static_cast<int64_t>(nCurrent) + nSteps, m_nMin, m_nMax);
    SetValue(nNext);
}

void CUpDownEdit::SetLabel(QLabel& label) {
    label.setBuddy(m_pEdit);
    QString strName = label.text();
    strName.remove(QRegularExpression(QStringLiteral("&(?!&)")));  // the mnemonic marks, "&&" left as "&"
    if (strName.endsWith(QLatin1Char(':'))) strName.chop(1);
    m_pEdit->setAccessibleName(strName.trimmed());
}

bool CUpDownEdit::eventFilter(QObject* pObject, QEvent* pEvent) {
    if (pObject == m_pEdit && pEvent->type() == QEvent::KeyPress) {
        const int nKey = static_cast<QKeyEvent*>(pEvent)->key();
        if (nKey == Qt::Key_Up || nKey == Qt::Key_Down) {
            Step(nKey == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(pObject, pEvent);
}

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
    if (m_pfnSetRunAtStartup) m_pfnSetRunAtStartup(m_bRunAtStartup);
    m_profile.WriteInt(PROFILE_SECTION_SERVER, kRunAtStartupValue, m_bRunAtStartup ? 1 : 0);
}

}  // namespace orvex
