/*
 * Shows the programs' modal message boxes and reads integers from edit fields, telling the user
 * when the text is refused. Every box here goes through ShowMessageBox, which hands it to the
 * newest live CMessageBoxRecorder when there is one and otherwise runs a QMessageBox.
 * TakeIntegerField parses the text and, on refusal, shows the matching box, then returns focus to
 * the field. The recorder pointer is the only file-level state.
 */
#include "common/widgets/MessageBoxes.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>

#include <limits>

namespace orvex {

namespace {

// GUI thread only, like every widget.
CMessageBoxRecorder* g_pRecorder = nullptr;

// The answer for a box nobody answered: the declining one where there is a choice, though the
// dialog's default button is OK or Yes.
EMessageAnswer DefaultAnswer(EMessageButtons eButtons) {
    switch (eButtons) {
        case EMessageButtons::OkCancel:
            return EMessageAnswer::Cancel;
        case EMessageButtons::YesNo:
            return EMessageAnswer::No;
        case EMessageButtons::Ok:
            break;
    }
    return EMessageAnswer::Ok;
}

bool AnswerFits(EMessageAnswer eAnswer, EMessageButtons eButtons) {
    switch (eButtons) {
        case EMessageButtons::Ok:
            return eAnswer == EMessageAnswer::Ok;
        case EMessageButtons::OkCancel:
            return eAnswer == EMessageAnswer::Ok || eAnswer == EMessageAnswer::Cancel;
        case EMessageButtons::YesNo:
            return eAnswer == EMessageAnswer::Yes || eAnswer == EMessageAnswer::No;
    }
    return false;
}

}  // namespace

// Recorders nest: the newest takes the boxes and its destructor reinstates the one before, so they
// must be destroyed in reverse order of construction.
CMessageBoxRecorder::CMessageBoxRecorder() : m_pPrevious(g_pRecorder) {
    g_pRecorder = this;
}

CMessageBoxRecorder::~CMessageBoxRecorder() {
    g_pRecorder = m_pPrevious;
}

QStringList CMessageBoxRecorder::Texts() const {
    QStringList aTexts;
    for (const SMessageBoxRecord& record : m_aRecords) aTexts << record.strText;
    return aTexts;
}

EMessageAnswer CMessageBoxRecorder::Record(SMessageBoxRecord record) {
    // Read before the move below, because the default answer still needs it afterwards.
    const EMessageButtons eButtons = record.eButtons;
    m_aRecords.push_back(std::move(record));
    if (m_aAnswers.empty()) return DefaultAnswer(eButtons);
    // Each box uses up one scripted answer, even one that turns out not to fit.
    const EMessageAnswer eAnswer = m_aAnswers.front();
    m_aAnswers.pop_front();
    // A scripted answer no button of this box could give is a fault of the
    // script; the box's default keeps the caller on a path a user could take.
    return AnswerFits(eAnswer, eButtons) ? eAnswer : DefaultAnswer(eButtons);
}

EMessageAnswer ShowMessageBox(QWidget* pOwner, const QString& strText, EMessageIcon eIcon, EMessageButtons eButtons,
                              const QString& strCaption) {
    // No window opens and no event loop runs under a recorder; the answer comes back at once.
    if (g_pRecorder) return g_pRecorder->Record({pOwner, strCaption, strText, eIcon, eButtons});

    QMessageBox::Icon qIcon = QMessageBox::Information;
    if (eIcon == EMessageIcon::Warning)
        qIcon = QMessageBox::Warning;
    else if (eIcon == EMessageIcon::Question)
        qIcon = QMessageBox::Question;

    QMessageBox box(qIcon, strCaption, strText, QMessageBox::NoButton, pOwner);
    switch (eButtons) {
        case EMessageButtons::Ok:
            box.setStandardButtons(QMessageBox::Ok);
            box.setEscapeButton(QMessageBox::Ok);
            break;
        case EMessageButtons::OkCancel:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            box.setDefaultButton(QMessageBox::Ok);
            box.setEscapeButton(QMessageBox::Cancel);
            break;
        case EMessageButtons::YesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(QMessageBox::Yes);
            // Escape or closing the window counts as No, the same as DefaultAnswer.
            box.setEscapeButton(QMessageBox::No);
            break;
    }
    // Texts are shown as written, never interpreted as markup.
    box.setTextFormat(Qt::PlainText);
    const int nResult = box.exec();
    switch (nResult) {
        case QMessageBox::Ok:
            return EMessageAnswer::Ok;
        case QMessageBox::Cancel:
            return EMessageAnswer::Cancel;
        case QMessageBox::Yes:
            return EMessageAnswer::Yes;
        case QMessageBox::No:
            return EMessageAnswer::No;
        default:
            break;
    }
    return DefaultAnswer(eButtons);
}

QString IntegerExpectedText() {
    return QStringLiteral("Enter an integer.");
}

QString IntegerRangeText(int64_t nMin, int64_t nMax) {
    return QStringLiteral("Enter an integer between %1 and %2.").arg(nMin).arg(nMax);
}

QString TooManyCharactersText(int nMaxChars) {
    return QStringLiteral("Enter no more than %1 characters.").arg(nMaxChars);
}

QString FrameworkMessageCaption() {
    // One caption for every box of both programs, whatever the application is called.
    return kMessageCaption;
}

void ShowIntegerExpected(QWidget* pOwner) {
    ShowMessageBox(pOwner, IntegerExpectedText(), EMessageIcon::Warning, EMessageButtons::Ok,
                   FrameworkMessageCaption());
}

void ShowIntegerRange(QWidget* pOwner, int64_t nMin, int64_t nMax) {
    ShowMessageBox(pOwner, IntegerRangeText(nMin, nMax), EMessageIcon::Warning, EMessageButtons::Ok,
                   FrameworkMessageCaption());
}

void ShowTooManyCharacters(QWidget* pOwner, int nMaxChars) {
    ShowMessageBox(pOwner, TooManyCharactersText(nMaxChars), EMessageIcon::Warning, EMessageButtons::Ok,
                   FrameworkMessageCaption());
}

bool ParseFrameworkInteger(const QString& strText, int32_t& nValue) {
    const QString strTrimmed = strText.trimmed();
    int nPos = 0;
    bool bNegative = false;
    if (nPos < strTrimmed.size() && (strTrimmed[nPos] == u'-' || strTrimmed[nPos] == u'+')) {
        bNegative = strTrimmed[nPos] == u'-';
        ++nPos;
    }
    // Refuses empty or blank text and a sign with no digits after it.
    if (nPos == strTrimmed.size()) return false;
    // Accumulated as a negative number, so that INT32_MIN fits too.
    int64_t nAccumulated = 0;
    for (; nPos < strTrimmed.size(); ++nPos) {
        const QChar c = strTrimmed[nPos];
        // ASCII digits only, so inner spaces, as in "- 5", and digits of other scripts are
        // refused.
        if (c < u'0' || c > u'9') return false;
        // Each digit is subtracted: "42" goes 0, -4, -42 and is negated at the end.
        nAccumulated = nAccumulated * 10 - (c.unicode() - u'0');
        // Checked after each digit, so the 64-bit value can't overflow however long the text is.
        if (nAccumulated < std::numeric_limits<int32_t>::min()) return false;
    }
    if (!bNegative) {
        // "2147483648" passes the check in the loop as INT32_MIN, but has no positive 32-bit form,
        // so it is refused here.
        if (-nAccumulated > std::numeric_limits<int32_t>::max()) return false;
        nAccumulated = -nAccumulated;
    }
    nValue = static_cast<int32_t>(nAccumulated);
    return true;
}

void FocusRefusedField(QLineEdit& edit) {
    edit.setFocus(Qt::OtherFocusReason);
    edit.selectAll();
}

bool TakeIntegerField(QWidget* pOwner, QLineEdit& edit, int32_t& nValue) {
    if (ParseFrameworkInteger(edit.text(), nValue)) return true;
    // The box is modal, so the field gets focus and its selection only once the user has dismissed
    // it.
    ShowIntegerExpected(pOwner);
    FocusRefusedField(edit);
    return false;
}

bool TakeIntegerField(QWidget* pOwner, QLineEdit& edit, int32_t nMin, int32_t nMax, int32_t& nValue) {
    // Parsed into a local so that nValue keeps its old content when the number is out of range.
    // Text beyond 32 bits already fails in the parse and brings up the plain integer message, not
    // the range.
    int32_t nTaken = 0;
    if (!TakeIntegerField(pOwner, edit, nTaken)) return false;
    // Both bounds are themselves allowed values.
    if (nTaken < nMin || nTaken > nMax) {
        ShowIntegerRange(pOwner, nMin, nMax);
        FocusRefusedField(edit);
        return false;
    }
    nValue = nTaken;
    return true;
}

}  // namespace orvex
