#pragma once
// The "IP Filter" page: a view over the server engine's live filter object.
// The radio buttons, "+" and "-" change that object as they are used, so the
// engine's accept thread applies each change to the next connection at once
// (every change holds the filter's lock). OK saves the filter to the profile;
// Cancel saves nothing and puts back the mode and lists that were in force
// when the page was set up, so a cancelled sheet leaves the running server as
// it found it.
//
// GUI thread only (the filter object itself may be tested from any thread).

#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "server/app/SettingsSheet.h"

class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace orvex {

class CIPFilterPropertyPage;

class CIPFilterPage : public CPropertyPage {
    Q_OBJECT
public:
    // The address field's longest text.
    static constexpr int kMaxAddressChars = 259;

    explicit CIPFilterPage(CIPFilterPropertyPage& filter, QWidget* pParent = nullptr);

    void OnOK() override;
    void OnCancel() override;

    QRadioButton& BlockButton() { return *m_pBlock; }
    QRadioButton& AllowOnlyButton() { return *m_pAllowOnly; }
    QRadioButton& DisableButton() { return *m_pDisable; }
    QLineEdit& AddressField() { return *m_pAddress; }
    QPushButton& AddButton() { return *m_pAdd; }
    QPushButton& RemoveButton() { return *m_pRemove; }
    QListWidget& List() { return *m_pList; }

protected:
    void OnInitPage() override;

private:
    void OnBlock();
    void OnAllowOnly();
    void OnDisable();
    void OnAdd();
    void OnRemove();
    void ShowList(int32_t nMode, const std::vector<std::u16string>& list);
    void EnableEditing(bool bEnable);

    CIPFilterPropertyPage& m_filter;
    // The filter as it was when the page was set up, for Cancel.
    int32_t m_nSavedMode = 0;
    std::vector<std::u16string> m_savedBlocked;
    std::vector<std::u16string> m_savedAllowed;

    QRadioButton* m_pBlock = nullptr;
    QRadioButton* m_pAllowOnly = nullptr;
    QRadioButton* m_pDisable = nullptr;
    QLineEdit* m_pAddress = nullptr;
    QPushButton* m_pAdd = nullptr;
    QPushButton* m_pRemove = nullptr;
    QListWidget* m_pList = nullptr;
};

}  // namespace orvex
