#pragma once
// The server's "USB Device Properties" dialog: a device's identification and
// the options the server keeps for it across restarts (nick name, automatic
// sharing at start-up, denial of sharing, inactivity time-out). The nick name
// and the minutes of a device that is shared now are read-only: the running
// share already uses them.
//
// GUI thread only.

#include <QDialog>

#include <cstdint>

#include "common/protocol/Packet.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTabWidget;
class QDialogButtonBox;

namespace orvex {

class CServerFramework;

class CDevicePropertiesDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxNickNameChars = 259;
    static constexpr int32_t kMaxTimeoutMinutes = 0xFFFF;

    // record: the device's record as listed; bShared: the device is shared now.
    CDevicePropertiesDlg(const DEVICE_DETAILS& record, bool bShared, QWidget* pParent = nullptr);

    // The "&Properties" command: runs the dialog on the listed device nDevIndex
    // and, after OK, writes the edited options into the engine's record and,
    // when an option changed, into the settings cache. True after OK (the
    // caller then redraws the item from the record).
    static bool Run(QWidget* pParent, CServerFramework& framework, int32_t nDevIndex, bool bShared);

    // After OK: writes the dialog's options into record (the device's current
    // record, so that fields the engine changed meanwhile stay) and answers
    // whether the settings cache must be written.
    bool ApplyTo(DEVICE_DETAILS& record) const;

    QLineEdit& NickNameField() { return *m_pNickName; }
    QCheckBox& AutoShareBox() { return *m_pAutoShare; }
    QCheckBox& DenySharingBox() { return *m_pDenySharing; }
    QCheckBox& InactivityBox() { return *m_pInactivity; }
    QLineEdit& MinutesField() { return *m_pMinutes; }
    QDialogButtonBox& Buttons() { return *m_pButtons; }
    QLabel& ValueLabel(int nControlId);

    void accept() override;

private:
    void OnDenySharingClicked();
    void OnInactivityClicked();

    const DEVICE_DETAILS m_record;  // as opened
    const bool m_bShared;
    // The values OK took from the controls.
    int32_t m_bAutoShare = 0;
    int32_t m_bInactivityTimeout = 0;
    int32_t m_nTimeoutMinutes = 0;
    int32_t m_bDenySharing = 0;
    std::u16string m_strNickName;

    QTabWidget* m_pTabs = nullptr;
    QLabel* m_pInstanceId = nullptr;
    QLabel* m_pHardwareId = nullptr;
    QLabel* m_pCompatibleId = nullptr;
    QLabel* m_pPdoName = nullptr;
    QLabel* m_pDeviceDesc = nullptr;
    QLineEdit* m_pNickName = nullptr;
    QCheckBox* m_pAutoShare = nullptr;
    QCheckBox* m_pDenySharing = nullptr;
    QCheckBox* m_pInactivity = nullptr;
    QLineEdit* m_pMinutes = nullptr;
    QDialogButtonBox* m_pButtons = nullptr;
};

}  // namespace orvex
