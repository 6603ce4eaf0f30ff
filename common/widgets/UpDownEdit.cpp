/*
 * Builds a number field from a line edit and two arrow buttons. The edit's text is the only copy
 * of the number: arrow clicks and the Up and Down keys both end in Step, which reads the text,
 * moves it within the range and writes it back through SetValue.
 */
#include "common/widgets/UpDownEdit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "common/widgets/MessageBoxes.h"

namespace orvex {

CUpDownEdit::CUpDownEdit(int32_t nMin, int32_t nMax, QWidget* pParent) : QWidget(pParent), m_nMin(nMin), m_nMax(nMax) {
    m_pEdit = new QLineEdit(this);
    // Digits only, as a number edit: a sign or a letter cannot be typed or pasted.
    m_pEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pEdit));
    m_pEdit->installEventFilter(this);

    m_pUp = new QToolButton(this);
    m_pUp->setArrowType(Qt::UpArrow);
    m_pUp->setAutoRepeat(true);
    // Without focus of their own, the arrows leave the cursor in the edit when clicked and add no
    // Tab stops.
    m_pUp->setFocusPolicy(Qt::NoFocus);
    m_pDown = new QToolButton(this);
    m_pDown->setArrowType(Qt::DownArrow);
    m_pDown->setAutoRepeat(true);
    m_pDown->setFocusPolicy(Qt::NoFocus);
    connect(m_pUp, &QToolButton::clicked, this, [this] { Step(1); });
    connect(m_pDown, &QToolButton::clicked, this, [this] { Step(-1); });

    auto* pArrows = new QVBoxLayout;
    pArrows->setContentsMargins(0, 0, 0, 0);
    pArrows->setSpacing(0);
    // Two stacked arrows together match the edit's height: a hint of 24 gives 12 each.
    const int nArrowHeight = std::max(8, m_pEdit->sizeHint().height() / 2);
    m_pUp->setFixedSize(16, nArrowHeight);
    m_pDown->setFixedSize(16, nArrowHeight);
    pArrows->addWidget(m_pUp);
    pArrows->addWidget(m_pDown);

    auto* pLayout = new QHBoxLayout(this);
    pLayout->setContentsMargins(0, 0, 0, 0);
    pLayout->setSpacing(0);
    pLayout->addWidget(m_pEdit);
    pLayout->addLayout(pArrows);
    setFocusProxy(m_pEdit);
}

// Neither the range nor the validator is applied here, since setText bypasses validation; the
// caller answers for the value.
void CUpDownEdit::SetValue(int64_t nValue) {
    m_pEdit->setText(QString::number(nValue));
}

void CUpDownEdit::Step(int nSteps) {
    int32_t nCurrent = m_nMin;
    // Text that does not parse counts as the minimum, so with a range of 1 to 100 an empty edit
    // steps up to 2. A typed 500 is first pulled back to 100, and a step down then gives 99.
    if (ParseFrameworkInteger(m_pEdit->text(), nCurrent))
        nCurrent = std::clamp(nCurrent, m_nMin, m_nMax);
    else
        nCurrent = m_nMin;
    // The sum is made in 64 bits because a maximum near the int32_t limit would overflow before
    // the clamp.
    const int64_t nNext = std::clamp<int64_t>(static_cast<int64_t>(nCurrent) + nSteps, m_nMin, m_nMax);
    SetValue(nNext);
}

void CUpDownEdit::SetLabel(QLabel& label) {
    label.setBuddy(m_pEdit);
    QString strName = label.text();
    strName.remove(QRegularExpression(QStringLiteral("&(?!&)")));  // the mnemonic marks, "&&" left as "&"
    if (strName.endsWith(QLatin1Char(':'))) strName.chop(1);
    m_pEdit->setAccessibleName(strName.trimmed());
}

bool CUpDownEdit::eventFilter(QObject* pObject, QEvent* pEvent) {
    if (pObject == m_pEdit && pEvent->type() == QEvent::KeyPress) {
        const int nKey = static_cast<QKeyEvent*>(pEvent)->key();
        if (nKey == Qt::Key_Up || nKey == Qt::Key_Down) {
            Step(nKey == Qt::Key_Up ? 1 : -1);
            // Consumes the key so that the line edit does not handle it as well.
            return true;
        }
    }
    return QWidget::eventFilter(pObject, pEvent);
}

}  // namespace orvex
