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

#include "common/widgets/UpDownEdit.h"
#include "server/app/SettingsSheet.h"

class QCheckBox;
class QLineEdit;

namespace orvex {

class CProfile;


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
