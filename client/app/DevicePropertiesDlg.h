#pragma once
// "USB Device Properties" (dialog 140): a read-only view of one device record.

#include <QDialog>

#include "common/protocol/Packet.h"

class QLabel;
class QTabWidget;

// In orvex::client: the server program has a properties dialog of the same name.
namespace orvex::client {

class CDevicePropertiesDlg : public QDialog {
    Q_OBJECT
public:
    // pDeviceDetails may be null (every field stays empty); it is read here only.
    explicit CDevicePropertiesDlg(const DEVICE_DETAILS* pDeviceDetails, QWidget* pParent = nullptr);

    // A value field by its control number (1007, 1009, 1011, 1012, 1015, 1017, 1019).
    QString FieldText(int nControl) const;

private:
    const DEVICE_DETAILS* m_pDeviceDetails = nullptr;
    QTabWidget* m_pTab = nullptr;  // 1005
};

}  // namespace orvex::client
