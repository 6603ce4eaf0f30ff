#include "client/app/DevicePropertiesDlg.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/platform/Text.h"
#include "common/widgets/FixedSizeDialog.h"

namespace orvex::client {
namespace {

// Multi-strings show their first string only: reading stops at the first terminator.
QString FieldOf(const void* pField) {
    // The reader takes a length in bytes, hence two for each UTF-16 unit.
    return QString::fromStdString(Utf16ToUtf8(ReadFixedUtf16Bytes(pField, DEVICE_DETAILS_STRING_UNITS * 2)));
}

}  // namespace

CDevicePropertiesDlg::CDevicePropertiesDlg(const DEVICE_DETAILS* pDeviceDetails, QWidget* pParent)
    : QDialog(pParent), m_pDeviceDetails(pDeviceDetails) {
    setWindowTitle(QStringLiteral("USB Device Properties"));
    setObjectName(QStringLiteral("DevicePropertiesDlg"));
    m_pTab = new QTabWidget(this);
    m_pTab->setObjectName(QStringLiteral("tab1005"));
    auto* pPage = new QWidget(m_pTab);
    auto* pFrame = new QFrame(pPage);
    pFrame->setFrameShape(QFrame::StyledPanel);
    auto* pGrid = new QGridLayout(pFrame);

    struct SRow {
        const char* pszLabel;
        int nValue;
    };
    static const SRow aRows[] = {
        {"Device ID:", 1007},   {"Device Instance ID:", 1017}, {"Hardware ID:", 1009}, {"Compatible ID:", 1011},
        {"PDO Name:", 1015},    {"Device Description:", 1012}, {"Nick Name:", 1019},
    };
    int nRow = 0;
    for (const SRow& row : aRows) {
        pGrid->addWidget(new QLabel(QString::fromLatin1(row.pszLabel), pFrame), nRow, 0, Qt::AlignTop);
        auto* pValue = new QLabel(pFrame);
        pValue->setObjectName(QStringLiteral("value%1").arg(row.nValue));
        pValue->setTextInteractionFlags(Qt::TextSelectableByMouse);
        pValue->setWordWrap(true);
        pValue->setMinimumWidth(280);
        pGrid->addWidget(pValue, nRow, 1);
        ++nRow;
    }
    auto* pPageLayout = new QVBoxLayout(pPage);
    pPageLayout->addWidget(pFrame);
    m_pTab->addTab(pPage, QStringLiteral("General"));
    // One page only: its tab is no stop for Tab, there is nothing to switch to.
    if (auto* pBar = m_pTab->findChild<QTabBar*>()) pBar->setFocusPolicy(Qt::NoFocus);

    auto* pButtons = new QDialogButtonBox(this);
    pButtons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    connect(pButtons, &QDialogButtonBox::accepted, this, &CDevicePropertiesDlg::accept);
    auto* pMain = new QVBoxLayout(this);
    pMain->addWidget(m_pTab);
    pMain->addWidget(pButtons);
    MakeFixedSizeDialog(*this);

    if (!m_pDeviceDetails) return;
    const DEVICE_DETAILS& d = *m_pDeviceDetails;
    auto set = [this](int nControl, const QString& strText) {
        if (auto* pLabel = findChild<QLabel*>(QStringLiteral("value%1").arg(nControl))) pLabel->setText(strText);
    };
    set(1007, QString::number(d.uchDeviceId));
    set(1009, FieldOf(d.szHardwareId));
    set(1011, FieldOf(d.szCompatibleId));
    set(1015, FieldOf(d.szPdoName));
    set(1017, FieldOf(d.szInstanceId));
    set(1012, FieldOf(d.szDeviceDesc));
    const QString strNick = FieldOf(d.szNickName);
    set(1019, strNick.isEmpty() ? QStringLiteral("--") : strNick);
}

// Returns what is on screen, not the record's field. An unknown number gives a null QString.
QString CDevicePropertiesDlg::FieldText(int nControl) const {
    const auto* pLabel = findChild<QLabel*>(QStringLiteral("value%1").arg(nControl));
    return pLabel ? pLabel->text() : QString();
}

}  // namespace orvex::client
