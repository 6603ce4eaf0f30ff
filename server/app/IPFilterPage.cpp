#include "server/app/IPFilterPage.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QValidator>

#include <algorithm>
#include <optional>
#include <string>

#include "common/protocol/AddressText.h"
#include "common/widgets/MessageBoxes.h"
#include "server/engine/IPFilter.h"

namespace orvex {

namespace {

// QString::utf16 returns unsigned short pointers, hence the cast; the explicit size spares a
// search for the terminator.
std::u16string ToU16(const QString& str) {
    return std::u16string(reinterpret_cast<const char16_t*>(str.utf16()), static_cast<size_t>(str.size()));
}

QString FromU16(const std::u16string& str) {
    return QString::fromUtf16(str.data(), static_cast<qsizetype>(str.size()));
}

// An address field for either family: digits, hex letters, dots, colons and
// brackets can be typed, nothing else. The filter compares entries with the
// peer's address, so a host name could never match (and a "blocked" name
// would block nothing).
class CAddressValidator : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString& strInput, int&) const override {
        if (strInput.isEmpty()) return Intermediate;
        for (QChar c : strInput) {
            const bool bAllowed = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') ||
                                  c == u'.' || c == u':' || c == u'[' || c == u']';
            if (!bAllowed) return Invalid;
        }
        // Dotted text without a colon is IPv4: at most four numbers of 0..255 while typing.
        if (strInput.contains(u'.') && !strInput.contains(u':') && !strInput.contains(u'[')) {
            const QStringList aParts = strInput.split(u'.');
            if (aParts.size() > 4) return Invalid;
            for (const QString& strPart : aParts) {
                if (strPart.size() > 3) return Invalid;
                for (QChar c : strPart)
                    if (c < u'0' || c > u'9') return Invalid;
                if (!strPart.isEmpty() && strPart.toInt() > 255) return Invalid;
            }
        }
        return ParseAddress(strInput) ? Acceptable : Intermediate;
    }

    // The address in the form the peer's address takes (IPv4 without leading
    // zeros, IPv6 shortest, mapped IPv4 as IPv4); none when incomplete.
    static std::optional<QString> ParseAddress(const QString& strInput) {
        const std::optional<std::string> strNormal = NormaliseAddressText(strInput.toStdString());
        if (!strNormal) return std::nullopt;
        return QString::fromStdString(*strNormal);
    }
};

}  // namespace

CIPFilterPage::CIPFilterPage(CIPFilterPropertyPage& filter, QWidget* pParent)
    : CPropertyPage(pParent), m_filter(filter) {
    m_pBlock = new QRadioButton(QStringLiteral("Block connections from following addresses"), this);
    m_pAllowOnly = new QRadioButton(QStringLiteral("Allow connections only from the following addresses"), this);
    m_pDisable = new QRadioButton(QStringLiteral("Disable IP Filter"), this);
    auto* pGroup = new QButtonGroup(this);
    pGroup->addButton(m_pBlock);
    pGroup->addButton(m_pAllowOnly);
    pGroup->addButton(m_pDisable);

    m_pAddress = new QLineEdit(this);
    m_pAddress->setMaxLength(kMaxAddressChars);
    m_pAddress->setValidator(new CAddressValidator(m_pAddress));
    m_pAdd = new QPushButton(QStringLiteral("+"), this);
    m_pList = new QListWidget(this);
    m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pRemove = new QPushButton(QStringLiteral("-"), this);
    // The page has no labels: the field, the list and the two sign buttons are named for a screen reader.
    m_pAddress->setAccessibleName(QStringLiteral("Address"));
    m_pList->setAccessibleName(QStringLiteral("Addresses"));
    m_pAdd->setAccessibleName(QStringLiteral("Add address"));
    m_pAdd->setToolTip(QStringLiteral("Add the address to the list"));
    m_pRemove->setAccessibleName(QStringLiteral("Remove address"));
    m_pRemove->setToolTip(QStringLiteral("Remove the selected address from the list"));
    for (QPushButton* pButton : {m_pAdd, m_pRemove}) {
        pButton->setAutoDefault(false);
        pButton->setFixedWidth(32);
    }

    connect(m_pBlock, &QRadioButton::clicked, this, &CIPFilterPage::OnBlock);
    connect(m_pAllowOnly, &QRadioButton::clicked, this, &CIPFilterPage::OnAllowOnly);
    connect(m_pDisable, &QRadioButton::clicked, this, &CIPFilterPage::OnDisable);
    connect(m_pAdd, &QPushButton::clicked, this, &CIPFilterPage::OnAdd);
    connect(m_pRemove, &QPushButton::clicked, this, &CIPFilterPage::OnRemove);

    auto* pEntry = new QGridLayout;
    pEntry->addWidget(m_pAddress, 0, 0);
    pEntry->addWidget(m_pAdd, 0, 1);
    pEntry->addWidget(m_pList, 1, 0);
    pEntry->addWidget(m_pRemove, 1, 1, Qt::AlignTop);

    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(m_pBlock);
    pLayout->addWidget(m_pAllowOnly);
    pLayout->addWidget(m_pDisable);
    pLayout->addLayout(pEntry);
}

void CIPFilterPage::OnInitPage() {
    // Must be read before LoadIPFilter and the handlers below, which act on the same filter
    // object; read later, Cancel would restore the loaded state instead of the one in force
    // before.
    m_nSavedMode = m_filter.GetFilterMode();
    m_savedBlocked = m_filter.GetBlockedList();
    m_savedAllowed = m_filter.GetAllowedList();

    m_filter.LoadIPFilter();
    switch (m_filter.GetFilterMode()) {
        case IPFILTER_BLOCK:
            OnBlock();
            break;
        case IPFILTER_ALLOW_ONLY:
            OnAllowOnly();
            break;
        // Any mode other than the two list modes ends up here, and OnDisable writes
        // IPFILTER_DISABLED back to the filter.
        default:
            OnDisable();
            break;
    }
}

void CIPFilterPage::EnableEditing(bool bEnable) {
    m_pAddress->setEnabled(bEnable);
    m_pList->setEnabled(bEnable);
    m_pAdd->setEnabled(bEnable);
    m_pRemove->setEnabled(bEnable);
}

// Shared by both list modes. It switches the live filter to nMode and rebuilds the widget from
// that mode's own list, so entries of the other mode vanish from view but stay in the filter.
void CIPFilterPage::ShowList(int32_t nMode, const std::vector<std::u16string>& list) {
    (nMode == IPFILTER_BLOCK ? m_pBlock : m_pAllowOnly)->setChecked(true);
    EnableEditing(true);
    m_filter.SetFilterMode(nMode);
    m_pList->clear();
    for (const std::u16string& strEntry : list) m_pList->addItem(FromU16(strEntry));
}

void CIPFilterPage::OnBlock() {
    ShowList(IPFILTER_BLOCK, m_filter.GetBlockedList());
}

void CIPFilterPage::OnAllowOnly() {
    ShowList(IPFILTER_ALLOW_ONLY, m_filter.GetAllowedList());
}

// Changes only the mode. Both address lists stay in the filter, and the widget keeps its greyed
// rows, so choosing a list mode again brings the entries back.
void CIPFilterPage::OnDisable() {
    m_pDisable->setChecked(true);
    m_pAddress->clear();
    EnableEditing(false);
    m_filter.SetFilterMode(IPFILTER_DISABLED);
}

void CIPFilterPage::OnAdd() {
    const QString strText = m_pAddress->text().left(kMaxAddressChars);
    const std::optional<QString> strAddress = CAddressValidator::ParseAddress(strText);
    if (strText.isEmpty() || !strAddress) {
        ShowMessageBox(this, QStringLiteral("Please provide an IP Address/Host Name"));
        return;
    }
    m_pAddress->clear();
    m_pAddress->setFocus(Qt::OtherFocusReason);
    m_pList->addItem(*strAddress);
    // Only this page changes the lists while the engine runs, so reading,
    // appending and setting back loses nothing; each step holds the lock.
    const int32_t nMode = m_filter.GetFilterMode();
    if (nMode == IPFILTER_BLOCK) {
        std::vector<std::u16string> list = m_filter.GetBlockedList();
        list.push_back(ToU16(*strAddress));
        m_filter.SetBlockedList(std::move(list));
    } else if (nMode == IPFILTER_ALLOW_ONLY) {
        std::vector<std::u16string> list = m_filter.GetAllowedList();
        list.push_back(ToU16(*strAddress));
        m_filter.SetAllowedList(std::move(list));
    }
}

void CIPFilterPage::OnRemove() {
    const QList<QListWidgetItem*> aSelected = m_pList->selectedItems();
    if (aSelected.isEmpty()) {
        ShowMessageBox(this, QStringLiteral("Please select an item to remove"));
        return;
    }
    // Copied first, because the item is deleted on the next line. takeItem gives up ownership, so
    // the caller must delete it.
    const std::u16string strEntry = ToU16(aSelected.front()->text());
    delete m_pList->takeItem(m_pList->row(aSelected.front()));

    // Works on its own copy and erases one match at most, as one row was removed. With A, B, A and
    // the last A selected, the widget keeps A, B and the filter B, A: the same addresses in
    // another order.
    auto removeFirst = [&](std::vector<std::u16string> list) {
        const auto it = std::find(list.begin(), list.end(), strEntry);
        if (it != list.end()) list.erase(it);
        return list;
    };
    const int32_t nMode = m_filter.GetFilterMode();
    if (nMode == IPFILTER_BLOCK)
        m_filter.SetBlockedList(removeFirst(m_filter.GetBlockedList()));
    else if (nMode == IPFILTER_ALLOW_ONLY)
        m_filter.SetAllowedList(removeFirst(m_filter.GetAllowedList()));
}

void CIPFilterPage::OnOK() {
    m_filter.SaveIPFilter();
}

void CIPFilterPage::OnCancel() {
    // The lists go back before the mode, so the saved mode never takes effect with lists edited on
    // this page.
    m_filter.SetBlockedList(m_savedBlocked);
    m_filter.SetAllowedList(m_savedAllowed);
    m_filter.SetFilterMode(m_nSavedMode);
}

}  // namespace orvex
