#pragma once
// The "General" page of the server settings: listening port, automatic
// sharing of newly plugged-in devices, and start at logon. The port takes
// effect after a restart, so the page reports whether OK stored a different
// one.
//
// GUI thread only.

#include <QWidget>

#include <cstdint>
#include <functional>

#include "server/app/SettingsSheet.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace orvex {

class CProfile;

// A digits-only edit with an up-down control beside it: the arrows (and the
// arrow keys in the edit) step within [nMin, nMax] and set the edit's number,
// without thousands separator; typing is not limited to that range.
class CUpDownEdit : public QWidget {
    Q_OBJECT
public:
    CUpDownEdit(int32_t nMin, int32_t nMax, QWidget* pParent = nullptr);

    QLineEdit& Edit() { return *m_pEdit; }
    QToolButton& UpButton() { return *m_pUp; }
    QToolButton& DownButton() { return *m_pDown; }
    void SetValue(int64_t nValue);
    // One step up (+1) or down (-1) as the arrows do.
    void Step(int nSteps);
    // The label's mnemonic gives the edit the focus, and its text is the
    // edit's name for a screen reader (a buddy outside the edit's own parent
    // is not found by the accessibility tree).
    void SetLabel(QLabel& label);

protected:
    bool eventFilter(QObject* pObject, QEvent* pEvent) override;

private:
    QLineEdit* m_pEdit = nullptr;
    QToolButton* m_pUp = nullptr;
    QToolButton* m_pDown = nullptr;
    int32_t m_nMin;
    int32_t m_nMax;
};

class CSettingsPropertyPage : public CPropertyPage {
    Q_OBJECT
public:
    // Arrow range of the port field.
    static constexpr int32_t kPortSpinMin = 0;
    static constexpr int32_t kPortSpinMax = 65535;

    CSettingsPropertyPage(CProfile& profile, std::function<void(bool)> pfnSetRunAtStartup, QWidget* pParent = nullptr);

    bool OnKillActive() override;
    void OnOK() override;

    bool PortChanged() const { return m_bPortChanged; }

    CUpDownEdit& PortField() { return *m_pPort; }
    QCheckBox& AutoShareBox() { return *m_pAutoShare; }
    QCheckBox& RunAtStartupBox() { return *m_pRunAtStartup; }

protected:
    void OnInitPage() override;

private:
    // Takes the port field into m_nServerPort; false after the message.
    bool TakePort();

    CProfile& m_profile;
    std::function<void(bool)> m_pfnSetRunAtStartup;
    int32_t m_nServerPort = 0;
    int32_t m_nPortAtOpen = 0;
    bool m_bPortChanged = false;
    bool m_bAutoShare = false;
    bool m_bRunAtStartup = false;

    CUpDownEdit* m_pPort = nullptr;
    QCheckBox* m_pAutoShare = nullptr;
    QCheckBox* m_pRunAtStartup = nullptr;
};

}  // namespace orvex
