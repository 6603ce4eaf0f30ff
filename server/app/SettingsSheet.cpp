/*
 * Runs the tabbed settings dialog and decides when each page loads, validates, stores or cancels.
 * Tab changes pass through OnCurrentChanged, which lets the page being left refuse; accept and
 * reject then walk the pages that were set up. m_nActive is the page last entered with consent,
 * and m_bSwitching marks tab changes made by the sheet itself.
 */
#include "server/app/SettingsSheet.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/widgets/FixedSizeDialog.h"
#include "common/widgets/MessageBoxes.h"
#include "server/app/IPFilterPage.h"
#include "server/app/SecurityPage.h"
#include "server/app/SettingsPropertyPage.h"

namespace orvex {

// The flag is set before OnInitPage, so a nested call during set-up returns at once.
void CPropertyPage::SetUpOnce() {
    if (m_bSetUp) return;
    m_bSetUp = true;
    OnInitPage();
}

CSettingsSheet::CSettingsSheet(CProfile& profile, CIPFilterPropertyPage& filter,
                               std::function<void(bool)> pfnSetRunAtStartup, QWidget* pParent)
    : QDialog(pParent) {
    setWindowTitle(QStringLiteral("Server Settings"));

    // The pages are created without a parent; addTab hands them to the tab widget, which then
    // deletes them with the sheet.
    m_pGeneralPage = new CSettingsPropertyPage(profile, std::move(pfnSetRunAtStartup));
    m_pIPFilterPage = new CIPFilterPage(filter);
    m_pSecurityPage = new CSecurityPage(profile);

    m_pTabs = new QTabWidget(this);
    m_pTabs->addTab(m_pGeneralPage, QStringLiteral("General"));
    m_pTabs->addTab(m_pIPFilterPage, QStringLiteral("IP Filter"));
    m_pTabs->addTab(m_pSecurityPage, QStringLiteral("Security"));

    m_pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(m_pButtons, &QDialogButtonBox::accepted, this, &CSettingsSheet::accept);
    connect(m_pButtons, &QDialogButtonBox::rejected, this, &CSettingsSheet::reject);

    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(m_pTabs);
    pLayout->addWidget(m_pButtons);
    MakeFixedSizeDialog(*this);

    // The first page is set up before anything can be shown or pressed, as a
    // sheet creates its active page when it is created.
    m_pGeneralPage->SetUpOnce();
    // Connected after the tabs were added, because adding the first tab already emits
    // currentChanged.
    connect(m_pTabs, &QTabWidget::currentChanged, this, &CSettingsSheet::OnCurrentChanged);
}

CSettingsSheet::~CSettingsSheet() = default;

// Null for an index without a tab, so callers test the result.
CPropertyPage* CSettingsSheet::PageAt(int nIndex) const {
    return qobject_cast<CPropertyPage*>(m_pTabs->widget(nIndex));
}

void CSettingsSheet::showEvent(QShowEvent* pEvent) {
    if (CPropertyPage* pPage = PageAt(m_pTabs->currentIndex())) pPage->SetUpOnce();
    QDialog::showEvent(pEvent);
}

// Qt reports the change after making it. Going from tab 0 to tab 2, the sheet first returns to 0,
// asks that page, and only on consent sets up page 2, shows it and records 2 in m_nActive. On
// refusal tab 0 is already back in view.
void CSettingsSheet::OnCurrentChanged(int nIndex) {
    if (m_bSwitching) return;
    CPropertyPage* pLeaving = PageAt(m_nActive);
    // The page being left decides first, while it is still the one shown.
    m_bSwitching = true;
    m_pTabs->setCurrentIndex(m_nActive);
    m_bSwitching = false;
    if (pLeaving && !pLeaving->OnKillActive()) return;
    if (CPropertyPage* pEntering = PageAt(nIndex)) pEntering->SetUpOnce();
    m_bSwitching = true;
    m_pTabs->setCurrentIndex(nIndex);
    m_bSwitching = false;
    m_nActive = nIndex;
}

// Checking the active page is enough, since the others had to agree when they were left. It
// happens before the first OnOK, so a refusal leaves nothing half stored.
void CSettingsSheet::accept() {
    CPropertyPage* pActive = PageAt(m_nActive);
    if (pActive && !pActive->OnKillActive()) return;
    for (int i = 0; i < m_pTabs->count(); ++i) {
        CPropertyPage* pPage = PageAt(i);
        if (pPage && pPage->IsSetUp()) pPage->OnOK();
    }
    QDialog::accept();
}

// Escape and the window's close button arrive here too, through QDialog.
void CSettingsSheet::reject() {
    for (int i = 0; i < m_pTabs->count(); ++i) {
        CPropertyPage* pPage = PageAt(i);
        if (pPage && pPage->IsSetUp()) pPage->OnCancel();
    }
    QDialog::reject();
}

SETTINGS_SHEET_RESULT CSettingsSheet::Result() const {
    SETTINGS_SHEET_RESULT result;
    // Qualified because the local variable hides the inherited result().
    result.bAccepted = QDialog::result() == QDialog::Accepted;
    result.bPortChanged = result.bAccepted && m_pGeneralPage->PortChanged();
    return result;
}

SETTINGS_SHEET_RESULT CSettingsSheet::Run(QWidget* pParent, CProfile& profile, CIPFilterPropertyPage& filter,
                                          std::function<void(bool)> pfnSetRunAtStartup) {
    CSettingsSheet sheet(profile, filter, std::move(pfnSetRunAtStartup), pParent);
    sheet.exec();
    return sheet.Result();
}

// The sheet is already destroyed when the message appears, so the view is its parent.
SETTINGS_SHEET_RESULT CSettingsSheet::RunCommand(QWidget* pView, CProfile& profile, CIPFilterPropertyPage& filter,
                                                 std::function<void(bool)> pfnSetRunAtStartup) {
    const SETTINGS_SHEET_RESULT result = Run(pView, profile, filter, std::move(pfnSetRunAtStartup));
    if (result.bPortChanged)
        ShowMessageBox(pView, QStringLiteral("Please restart the server for the changes to take effect"));
    return result;
}

}  // namespace orvex
