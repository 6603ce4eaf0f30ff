#include "server/app/PropertiesDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/widgets/FixedSizeDialog.h"
#include "common/widgets/MessageBoxes.h"
#include "server/engine/ServerFramework.h"

namespace orvex {

namespace {

// The length is passed explicitly, so the conversion does not look for a terminator and an empty
// string gives an empty result.
QString FromU16(const std::u16string& str) {
    return QString::fromUtf16(str.data(), static_cast<qsizetype>(str.size()));
}

// The cast only changes the type name of the 16-bit units. The size counts units, not characters,
// so a surrogate pair is copied as two units.
std::u16string ToU16(const QString& str) {
    return std::u16string(reinterpret_cast<const char16_t*>(str.utf16()), static_cast<size_t>(str.size()));
}

// Plain text is forced because QLabel otherwise guesses the format, and a value that looks like
// markup would be rendered instead of shown literally.
QLabel* NewValueLabel(const std::u16string& strText, QWidget* pParent) {
    auto* pLabel = new QLabel(FromU16(strText), pParent);
    pLabel->setTextFormat(Qt::PlainText);
    pLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pLabel->setWordWrap(true);
    return pLabel;
}

}  // namespace

CDevicePropertiesDlg::CDevicePropertiesDlg(const DEVICE_DETAILS& record, bool bShared, QWidget* pParent)
    : QDialog(pParent), m_record(record), m_bShared(bShared) {
    setWindowTitle(QStringLiteral("USB Device Properties"));

    auto* pGeneral = new QWidget;
    m_pTabs = new QTabWidget(this);
    m_pTabs->addTab(pGeneral, QStringLiteral("General"));
    // One page only: its tab is no stop for Tab, there is nothing to switch to.
    if (auto* pBar = m_pTabs->findChild<QTabBar*>()) pBar->setFocusPolicy(Qt::NoFocus);

    auto* pDetails = new QGroupBox(QStringLiteral("Details"), pGeneral);
    auto* pDetailsLayout = new QFormLayout(pDetails);
    m_pInstanceId = NewValueLabel(GetDetailsText(record, DetailsText::InstanceId), pDetails);
    m_pHardwareId = NewValueLabel(GetDetailsText(record, DetailsText::HardwareId), pDetails);
    m_pCompatibleId = NewValueLabel(GetDetailsText(record, DetailsText::CompatibleId), pDetails);
    m_pPdoName = NewValueLabel(GetDetailsText(record, DetailsText::PdoName), pDetails);
    m_pDeviceDesc = NewValueLabel(GetDetailsText(record, DetailsText::DeviceDesc), pDetails);
    pDetailsLayout->addRow(QStringLiteral("Device Instance ID:"), m_pInstanceId);
    pDetailsLayout->addRow(QStringLiteral("Hardware ID:"), m_pHardwareId);
    pDetailsLayout->addRow(QStringLiteral("Compatible ID:"), m_pCompatibleId);
    pDetailsLayout->addRow(QStringLiteral("PDO Name:"), m_pPdoName);
    pDetailsLayout->addRow(QStringLiteral("Device Description:"), m_pDeviceDesc);

    auto* pOptions = new QGroupBox(QStringLiteral("Options"), pGeneral);
    m_pNickName = new QLineEdit(pOptions);
    m_pNickName->setMaxLength(kMaxNickNameChars);
    m_pAutoShare = new QCheckBox(QStringLiteral("Auto Share on Startup "), pOptions);
    m_pDenySharing = new QCheckBox(QStringLiteral("Deny sharing of this device"), pOptions);
    m_pInactivity = new QCheckBox(QStringLiteral("Enable Inactivity Timeout"), pOptions);
    m_pMinutes = new QLineEdit(pOptions);
    m_pMinutes->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pMinutes));
    m_pMinutes->setMaximumWidth(64);

    auto* pNickRow = new QHBoxLayout;
    auto* pNickLabel = new QLabel(QStringLiteral("Nick Name:"), pOptions);
    pNickLabel->setBuddy(m_pNickName);
    pNickRow->addWidget(pNickLabel);
    pNickRow->addWidget(m_pNickName, 1);
    auto* pTimeoutRow = new QHBoxLayout;
    pTimeoutRow->addWidget(new QLabel(QStringLiteral("Disconnect after "), pOptions));
    pTimeoutRow->addWidget(m_pMinutes);
    pTimeoutRow->addWidget(new QLabel(QStringLiteral("minutes inactivity"), pOptions));
    pTimeoutRow->addStretch(1);
    auto* pOptionsLayout = new QVBoxLayout(pOptions);
    pOptionsLayout->addLayout(pNickRow);
    pOptionsLayout->addWidget(m_pAutoShare);
    pOptionsLayout->addWidget(m_pDenySharing);
    pOptionsLayout->addWidget(m_pInactivity);
    pOptionsLayout->addLayout(pTimeoutRow);

    auto* pGeneralLayout = new QVBoxLayout(pGeneral);
    pGeneralLayout->addWidget(pDetails);
    pGeneralLayout->addWidget(pOptions);

    m_pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(m_pButtons, &QDialogButtonBox::accepted, this, &CDevicePropertiesDlg::accept);
    connect(m_pButtons, &QDialogButtonBox::rejected, this, &CDevicePropertiesDlg::reject);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(m_pTabs);
    pLayout->addWidget(m_pButtons);
    MakeFixedSizeDialog(*this);

    connect(m_pDenySharing, &QCheckBox::clicked, this, &CDevicePropertiesDlg::OnDenySharingClicked);
    connect(m_pInactivity, &QCheckBox::clicked, this, &CDevicePropertiesDlg::OnInactivityClicked);

    // Opening.
    m_pNickName->setText(FromU16(GetDetailsText(record, DetailsText::NickName)));
    m_pDenySharing->setChecked(record.bDenySharing != 0);
    if (record.bDenySharing) {
        m_bAutoShare = 0;
        m_pAutoShare->setEnabled(false);
    } else {
        m_bAutoShare = record.bAutoShare != 0;
    }
    m_pAutoShare->setChecked(m_bAutoShare != 0);
    if (m_bShared) {
        // Read-only fields that look it, and say why.
        const QString strWhy = QStringLiteral("Stop sharing the device to change this");
        for (QLineEdit* pEdit : {m_pNickName, m_pMinutes}) {
            pEdit->setReadOnly(true);
            pEdit->setBackgroundRole(QPalette::Window);
            QPalette palette = pEdit->palette();
            palette.setColor(QPalette::Base, palette.color(QPalette::Window));
            palette.setColor(QPalette::Text, palette.color(QPalette::Disabled, QPalette::Text));
            pEdit->setPalette(palette);
            pEdit->setToolTip(strWhy);
        }
        m_pInactivity->setEnabled(false);
        m_pInactivity->setToolTip(strWhy);
    }
    m_bInactivityTimeout = record.bInactivityTimeout != 0;
    m_nTimeoutMinutes = record.usTimeoutMinutes;
    m_pInactivity->setChecked(m_bInactivityTimeout != 0);
    m_pMinutes->setText(QString::number(m_nTimeoutMinutes));
    m_pMinutes->setEnabled(m_bInactivityTimeout != 0);
}

// Finds a value label by its control number. A number not listed here yields the device
// description label, so the caller gets a valid reference for any input.
QLabel& CDevicePropertiesDlg::ValueLabel(int nControlId) {
    switch (nControlId) {
        case 1028:
            return *m_pInstanceId;
        case 1026:
            return *m_pHardwareId;
        case 1025:
            return *m_pCompatibleId;
        case 1021:
            return *m_pPdoName;
        default:
            break;
    }
    return *m_pDeviceDesc;
}

// Ticking the box clears and locks auto-share; unticking only unlocks it. A tick lost this way
// does not come back, so ticking and unticking leaves auto-share off.
void CDevicePropertiesDlg::OnDenySharingClicked() {
    if (m_pDenySharing->isChecked()) {
        m_pAutoShare->setChecked(false);
        m_pAutoShare->setEnabled(false);
    } else {
        m_pAutoShare->setEnabled(true);
    }
}

// Only the enabled state of the minutes field changes. Its text stays, so with 30 entered and the
// box cleared, accept still picks up 30 and the record keeps it beside a flag of 0.
void CDevicePropertiesDlg::OnInactivityClicked() {
    m_bInactivityTimeout = m_pInactivity->isChecked();
    m_pMinutes->setEnabled(m_bInactivityTimeout != 0);
}

void CDevicePropertiesDlg::accept() {
    // The record keeps 16 bits of minutes; a larger number would be cut to a
    // different time-out (65536 to none at all), so it is refused.
    int32_t nMinutes = 0;
    // Runs before any member is written. On a refusal QDialog::accept is not reached, so the
    // dialog stays open with the members as they were.
    if (!TakeIntegerField(this, *m_pMinutes, 0, kMaxTimeoutMinutes, nMinutes)) return;
    m_nTimeoutMinutes = nMinutes;
    m_bAutoShare = m_pAutoShare->isChecked();
    m_bDenySharing = m_pDenySharing->isChecked();
    m_bInactivityTimeout = m_pInactivity->isChecked();
    m_strNickName = ToU16(m_pNickName->text().left(kMaxNickNameChars));
    QDialog::accept();
}

// Writes the accepted values into the given record and returns whether the settings need saving.
// Flags are compared as numbers with 0 or 1, so a stored flag of 2 shows as ticked, is rewritten
// as 1 and counts as a change.
bool CDevicePropertiesDlg::ApplyTo(DEVICE_DETAILS& record) const {
    bool bChanged = false;
    if (!m_bShared) {
        // A non-empty nick name counts as a change even when it is the old one.
        if (!m_strNickName.empty()) {
            SetDetailsText(record, DetailsText::NickName, m_strNickName);
            bChanged = true;
        } else if (!GetDetailsText(record, DetailsText::NickName).empty()) {
            SetDetailsText(record, DetailsText::NickName, u"");
            bChanged = true;
        }
    }
    if (static_cast<uint32_t>(m_bAutoShare) != record.bAutoShare) {
        record.bAutoShare = static_cast<uint32_t>(m_bAutoShare);
        bChanged = true;
    }
    if (static_cast<uint32_t>(m_bDenySharing) != record.bDenySharing) {
        record.bDenySharing = static_cast<uint32_t>(m_bDenySharing);
        bChanged = true;
    }
    // Flag and minutes are written as a pair when either differs: going from 15 to 30 minutes also
    // rewrites the unchanged flag. The mask drops nothing, because accept has already limited the
    // number.
    if (static_cast<uint32_t>(m_bInactivityTimeout) != record.bInactivityTimeout ||
        m_nTimeoutMinutes != static_cast<int32_t>(record.usTimeoutMinutes)) {
        record.bInactivityTimeout = static_cast<uint32_t>(m_bInactivityTimeout);
        record.usTimeoutMinutes = static_cast<uint16_t>(m_nTimeoutMinutes & 0xFFFF);
        bChanged = true;
    }
    return bChanged;
}

// Returns true once OK was pressed and the record was stored, even if nothing differed; false on
// Cancel, or when the record cannot be read or now belongs to another device.
bool CDevicePropertiesDlg::Run(QWidget* pParent, CServerFramework& framework, int32_t nDevIndex, bool bShared) {
    DEVICE_DETAILS record{};
    if (!framework.GetDeviceRecord(nDevIndex, record)) return false;
    CDevicePropertiesDlg dialog(record, bShared, pParent);
    if (dialog.exec() != QDialog::Accepted) return false;
    // Applied to the record as it is now, not as it was at opening: a share
    // may have set its uchDeviceId meanwhile. A record whose device left
    // while the dialog was open (cleared, or its slot reused) is left alone.
    DEVICE_DETAILS current{};
    if (!framework.GetDeviceRecord(nDevIndex, current) ||
        GetDetailsText(current, DetailsText::InstanceId) != GetDetailsText(record, DetailsText::InstanceId))
        return false;
    const bool bSave = dialog.ApplyTo(current);
    // The record is stored in either case; only the save through the settings cache depends on
    // ApplyTo's result.
    framework.SetDeviceRecord(nDevIndex, current);
    if (bSave) framework.SettingsCache().SaveDeviceSettings(current);
    return true;
}

}  // namespace orvex
