#pragma once
// CUpDownEdit: the port field of both programs' dialogs. GUI thread only.

#include <QWidget>

#include <cstdint>

class QLabel;
class QLineEdit;
class QToolButton;

namespace orvex {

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

}  // namespace orvex
