#pragma once
// The one way both desktop programs put a message box in front of the user.
// Every box goes through ShowMessageBox, so that a test can install a
// CMessageBoxRecorder, see what would have been shown and answer it without a
// modal loop.
//
// All functions run on the GUI thread only; ShowMessageBox blocks in a modal
// loop until the user answers (or returns at once with the recorder's scripted
// answer while one is installed).

#include <QString>

#include <cstdint>
#include <deque>
#include <vector>

class QLineEdit;
class QWidget;

namespace orvex {

enum class EMessageIcon { Information, Warning, Question };
enum class EMessageButtons { Ok, OkCancel, YesNo };
enum class EMessageAnswer { Ok, Cancel, Yes, No };

inline const QString kMessageCaption = QStringLiteral("Orvex");

// What one box showed; pOwner is the window it was owned by (nullptr: none).
struct SMessageBoxRecord {
    QWidget* pOwner = nullptr;
    QString strCaption;
    QString strText;
    EMessageIcon eIcon = EMessageIcon::Information;
    EMessageButtons eButtons = EMessageButtons::Ok;
};

// Shows a modal box owned by pOwner (nullptr: no owner) and returns the
// button the user chose. Closing the box with Escape or the title bar gives
// Cancel for OK+Cancel, No for Yes+No and Ok for a single OK.
EMessageAnswer ShowMessageBox(QWidget* pOwner, const QString& strText, EMessageIcon eIcon = EMessageIcon::Information,
                              EMessageButtons eButtons = EMessageButtons::Ok,
                              const QString& strCaption = kMessageCaption);

// The application framework's own data-validation messages. Like the
// framework's, they carry the warning icon; their caption is "Orvex", as every
// other box of both programs has.
QString IntegerExpectedText();                         // "Enter an integer."
QString IntegerRangeText(int64_t nMin, int64_t nMax);  // "Enter an integer between 0 and 65535."
QString TooManyCharactersText(int nMaxChars);          // "Enter no more than 19 characters."
void ShowIntegerExpected(QWidget* pOwner);
void ShowIntegerRange(QWidget* pOwner, int64_t nMin, int64_t nMax);
void ShowTooManyCharacters(QWidget* pOwner, int nMaxChars);
QString FrameworkMessageCaption();

// The framework's reading of an integer field: optional blanks, an optional
// sign, decimal digits, optional blanks, and a value that fits 32 bits.
bool ParseFrameworkInteger(const QString& strText, int32_t& nValue);
// Takes an integer field as the framework's data exchange does: on failure
// it shows "Enter an integer." owned by pOwner, gives the field the focus with
// its text selected, and answers false.
bool TakeIntegerField(QWidget* pOwner, QLineEdit& edit, int32_t& nValue);
// The same, and the value must lie in [nMin, nMax] ("Enter an integer between
// %1 and %2." otherwise).
bool TakeIntegerField(QWidget* pOwner, QLineEdit& edit, int32_t nMin, int32_t nMax, int32_t& nValue);
// Gives a field the focus with its text selected, as after a refused value.
void FocusRefusedField(QLineEdit& edit);

// While alive, every box is recorded instead of shown and answered from the
// script (first in, first out); with the script empty a box gets its default
// answer (Ok, Cancel for OK+Cancel, No for Yes+No). Recorders nest: the newest
// one gets the boxes and the previous one is back when it goes.
class CMessageBoxRecorder {
public:
    CMessageBoxRecorder();
    ~CMessageBoxRecorder();
    CMessageBoxRecorder(const CMessageBoxRecorder&) = delete;
    CMessageBoxRecorder& operator=(const CMessageBoxRecorder&) = delete;

    void PushAnswer(EMessageAnswer eAnswer) { m_aAnswers.push_back(eAnswer); }
    const std::vector<SMessageBoxRecord>& Records() const { return m_aRecords; }
    size_t Count() const { return m_aRecords.size(); }
    // The texts only, in order: what most tests compare.
    QStringList Texts() const;
    void Clear() { m_aRecords.clear(); }

    // Used by ShowMessageBox.
    EMessageAnswer Record(SMessageBoxRecord record);

private:
    CMessageBoxRecorder* m_pPrevious = nullptr;
    std::vector<SMessageBoxRecord> m_aRecords;
    std::deque<EMessageAnswer> m_aAnswers;
};

}  // namespace orvex
