#pragma once
// The "Server Settings" sheet: General, IP Filter and Security pages, OK and
// Cancel, no Apply. As in a tabbed sheet, a page is set up when it is first
// shown; a page never shown is neither validated nor applied. Leaving a page
// validates it, and a page that refuses keeps the focus. OK validates the
// shown page, then applies every page that was set up, in page order; Cancel
// gives every set-up page its cancel (only the IP Filter page has one: it puts
// back the live filter it changed).
//
// GUI thread only.

#include <QDialog>

#include <functional>
#include <vector>

class QTabWidget;
class QDialogButtonBox;

namespace orvex {

class CProfile;
class CIPFilterPropertyPage;
class CSettingsPropertyPage;
class CIPFilterPage;
class CSecurityPage;

// One page of the sheet.
class CPropertyPage : public QWidget {
    Q_OBJECT
public:
    explicit CPropertyPage(QWidget* pParent = nullptr) : QWidget(pParent) {}

    bool IsSetUp() const { return m_bSetUp; }
    // Sets the page up once (the sheet calls it before the page is first shown).
    void SetUpOnce();

    // Leaving the page or OK: false (after telling the user) keeps the page.
    virtual bool OnKillActive() { return true; }
    virtual void OnOK() {}
    virtual void OnCancel() {}

protected:
    // Reads the settings into the controls.
    virtual void OnInitPage() {}

private:
    bool m_bSetUp = false;
};

struct SETTINGS_SHEET_RESULT {
    bool bAccepted = false;     // ended with OK
    bool bPortChanged = false;  // the General page stored a different port
};

class CSettingsSheet : public QDialog {
    Q_OBJECT
public:
    // pfnSetRunAtStartup receives the General page's start-at-logon box on
    // OK (the main frame's m_bRunAtStartup); may be empty.
    CSettingsSheet(CProfile& profile, CIPFilterPropertyPage& filter, std::function<void(bool)> pfnSetRunAtStartup,
                   QWidget* pParent = nullptr);
    ~CSettingsSheet() override;

    // Runs the sheet modally.
    static SETTINGS_SHEET_RESULT Run(QWidget* pParent, CProfile& profile, CIPFilterPropertyPage& filter,
                                     std::function<void(bool)> pfnSetRunAtStartup);
    // The view's "&Settings" command: Run, then after OK with a changed port
    // the restart message owned by pView.
    static SETTINGS_SHEET_RESULT RunCommand(QWidget* pView, CProfile& profile, CIPFilterPropertyPage& filter,
                                            std::function<void(bool)> pfnSetRunAtStartup);

    SETTINGS_SHEET_RESULT Result() const;

    CSettingsPropertyPage& GeneralPage() { return *m_pGeneralPage; }
    CIPFilterPage& IPFilterPage() { return *m_pIPFilterPage; }
    CSecurityPage& SecurityPage() { return *m_pSecurityPage; }
    QTabWidget& Tabs() { return *m_pTabs; }
    QDialogButtonBox& Buttons() { return *m_pButtons; }

    void accept() override;
    void reject() override;

protected:
    void showEvent(QShowEvent* pEvent) override;

private:
    void OnCurrentChanged(int nIndex);
    CPropertyPage* PageAt(int nIndex) const;

    QTabWidget* m_pTabs = nullptr;
    QDialogButtonBox* m_pButtons = nullptr;
    CSettingsPropertyPage* m_pGeneralPage = nullptr;
    CIPFilterPage* m_pIPFilterPage = nullptr;
    CSecurityPage* m_pSecurityPage = nullptr;
    int m_nActive = 0;
    bool m_bSwitching = false;
};

}  // namespace orvex
