/*
 * Tests message boxes and the integer fields that use them, without a person at the screen. While
 * a CMessageBoxRecorder exists, ShowMessageBox opens nothing: it stores the request and answers
 * from the queued script, so the recorder's scope decides which boxes are caught and answers must
 * be queued before the call. Without a recorder a real modal box opens, and a timer running in the
 * box's own event loop inspects it and presses a button. The field tests use the recorder to see
 * which message a refused input produced.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

#include "common/widgets/MessageBoxes.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"
#include "tests/support/QtTestApp.h"

namespace orvex::test {
namespace {

class MessageBoxesTest : public ::testing::Test {
protected:
    void SetUp() override { QtTestApp(); }
};

TEST_F(MessageBoxesTest, RecorderKeepsEverythingAndAnswersFromTheScript) {
    QWidget owner;
    CMessageBoxRecorder recorder;
    recorder.PushAnswer(EMessageAnswer::Yes);
    recorder.PushAnswer(EMessageAnswer::Cancel);
    // Answers are taken in the order they were pushed: Yes goes to this box and Cancel to the
    // next.
    EXPECT_EQ(ShowMessageBox(&owner, "Exit?", EMessageIcon::Question, EMessageButtons::YesNo), EMessageAnswer::Yes);
    EXPECT_EQ(ShowMessageBox(nullptr, "Sure?", EMessageIcon::Warning, EMessageButtons::OkCancel, "Orvex-Server"),
              EMessageAnswer::Cancel);
    // With the script used up, each box gets the answer that takes no action.
    EXPECT_EQ(ShowMessageBox(&owner, "a", EMessageIcon::Information, EMessageButtons::OkCancel),
              EMessageAnswer::Cancel);
    EXPECT_EQ(ShowMessageBox(&owner, "b", EMessageIcon::Question, EMessageButtons::YesNo), EMessageAnswer::No);
    // The call gives neither icon nor buttons. The record shows the information icon, and Ok is
    // the answer as there is nothing to decline.
    EXPECT_EQ(ShowMessageBox(&owner, "c"), EMessageAnswer::Ok);

    ASSERT_EQ(recorder.Count(), 5u);
    const SMessageBoxRecord& first = recorder.Records()[0];
    EXPECT_EQ(first.pOwner, &owner);
    // No caption was passed for this box, so it got the default one; the second box shows that a
    // given caption replaces it.
    EXPECT_EQ(first.strCaption, "Orvex");
    EXPECT_EQ(first.strText, "Exit?");
    EXPECT_EQ(first.eIcon, EMessageIcon::Question);
    EXPECT_EQ(first.eButtons, EMessageButtons::YesNo);
    const SMessageBoxRecord& second = recorder.Records()[1];
    EXPECT_EQ(second.pOwner, nullptr);
    EXPECT_EQ(second.strCaption, "Orvex-Server");
    EXPECT_EQ(second.eIcon, EMessageIcon::Warning);
    EXPECT_EQ(recorder.Records()[4].eIcon, EMessageIcon::Information);
    EXPECT_EQ(recorder.Texts(), (QStringList{"Exit?", "Sure?", "a", "b", "c"}));
}

TEST_F(MessageBoxesTest, AScriptedAnswerNoButtonCouldGiveFallsBackToTheDefault) {
    CMessageBoxRecorder recorder;
    // A box with OK and Cancel has no Yes button. Passing the scripted Yes on would give the
    // caller an answer it can never get from the real box.
    recorder.PushAnswer(EMessageAnswer::Yes);
    EXPECT_EQ(ShowMessageBox(nullptr, "x", EMessageIcon::Information, EMessageButtons::OkCancel),
              EMessageAnswer::Cancel);
}

TEST_F(MessageBoxesTest, RecordersNest) {
    CMessageBoxRecorder outer;
    {
        // The innermost recorder takes the boxes alone, and the outer one takes over again when it
        // is destroyed. They must therefore end in the reverse order of their creation, as scopes
        // ensure.
        CMessageBoxRecorder inner;
        ShowMessageBox(nullptr, "inner");
        EXPECT_EQ(inner.Texts(), QStringList{"inner"});
    }
    ShowMessageBox(nullptr, "outer");
    EXPECT_EQ(outer.Texts(), QStringList{"outer"});
}

// Without a recorder the real box is shown: caption, icon, text and buttons
// as asked, the text never taken as markup, and the button pressed answered.
TEST_F(MessageBoxesTest, RealBoxShowsWhatWasAskedAndReturnsThePressedButton) {
    // Holds copies of the box's properties, because they are checked after ShowMessageBox has
    // returned, when the box can no longer be asked.
    struct SEEN {
        QString strTitle, strText;
        QMessageBox::Icon eIcon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        Qt::TextFormat eFormat = Qt::AutoText;
        QWidget* pParent = nullptr;
    };
    // ShowMessageBox blocks until a button is pressed, so the press has to come from inside its
    // event loop. The timer is started before the call for that reason, and it is destroyed when
    // the lambda returns, so it cannot touch a later box.
    auto showAndPress = [](QWidget* pOwner, const QString& strText, EMessageIcon eIcon, EMessageButtons eButtons,
                           QMessageBox::StandardButton ePress, SEEN& seen) {
        bool bSeen = false;
        QTimer timer;
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The timer may fire before the box is up, in which case the next tick, 10 ms later,
            // tries again. bSeen keeps further ticks from pressing a second time while the box is
            // closing.
            if (!pBox || bSeen) return;
            bSeen = true;
            seen = {pBox->windowTitle(),     pBox->text(),       pBox->icon(),
                    pBox->standardButtons(), pBox->textFormat(), pBox->parentWidget()};
            pBox->button(ePress)->click();
        });
        timer.start();
        return ShowMessageBox(pOwner, strText, eIcon, eButtons);
    };

    QWidget owner;
    SEEN seen;
    EXPECT_EQ(showAndPress(&owner, "<b>There are connected servers</b>", EMessageIcon::Question, EMessageButtons::YesNo,
                           QMessageBox::Yes, seen),
              EMessageAnswer::Yes);
    EXPECT_EQ(seen.strTitle, "Orvex");
    EXPECT_EQ(seen.strText, "<b>There are connected servers</b>");
    EXPECT_EQ(seen.eIcon, QMessageBox::Question);
    EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);
    // As plain text the <b> tags are displayed literally. With automatic detection the same string
    // would be taken as rich text.
    EXPECT_EQ(seen.eFormat, Qt::PlainText);
    EXPECT_EQ(seen.pParent, &owner);

    EXPECT_EQ(
        showAndPress(nullptr, "Sure?", EMessageIcon::Warning, EMessageButtons::OkCancel, QMessageBox::Cancel, seen),
        EMessageAnswer::Cancel);
    EXPECT_EQ(seen.eIcon, QMessageBox::Warning);
    EXPECT_EQ(seen.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(seen.pParent, nullptr);

    EXPECT_EQ(showAndPress(nullptr, "Done", EMessageIcon::Information, EMessageButtons::Ok, QMessageBox::Ok, seen),
              EMessageAnswer::Ok);
    EXPECT_EQ(seen.eIcon, QMessageBox::Information);
    EXPECT_EQ(seen.buttons, QMessageBox::Ok);
}

TEST_F(MessageBoxesTest, FrameworkMessagesHaveTheirTextsTheWarningIconAndTheOneCaption) {
    const QString strSavedName = QCoreApplication::applicationName();
    // Makes the program's name differ from the expected caption, so a caption taken from the
    // application name would be noticed. The name is global to the process and is put back at the
    // end.
    QCoreApplication::setApplicationName("Orvex-Server");
    CMessageBoxRecorder recorder;
    QWidget owner;
    ShowIntegerExpected(&owner);
    ShowTooManyCharacters(&owner, 20);
    ShowIntegerRange(&owner, 0, 65535);
    EXPECT_EQ(recorder.Texts(), (QStringList{"Enter an integer.", "Enter no more than 20 characters.",
                                             "Enter an integer between 0 and 65535."}));
    for (const SMessageBoxRecord& record : recorder.Records()) {
        EXPECT_EQ(record.strCaption, "Orvex") << "not the program's name";
        EXPECT_EQ(record.eIcon, EMessageIcon::Warning);
        EXPECT_EQ(record.eButtons, EMessageButtons::Ok);
        EXPECT_EQ(record.pOwner, &owner);
    }
    QCoreApplication::setApplicationName(strSavedName);
}

TEST_F(MessageBoxesTest, IntegersAreReadAsTheFrameworkReadsThem) {
    struct {
        const char* pszText;
        // No value means that the text must be refused.
        std::optional<int32_t> nValue;
    } aCases[] = {
        {"4540", 4540},
        {"0", 0},
        {"  17  ", 17},
        {"-5", -5},
        {"+5", 5},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"٣", std::nullopt},  // a digit of another script is no decimal digit here
    };
    for (const auto& test : aCases) {
        // A start value that no case expects, so a parser that returns true without storing a
        // result fails the comparison.
        int32_t nValue = -12345;
        const bool bOk = ParseFrameworkInteger(QString::fromUtf8(test.pszText), nValue);
        EXPECT_EQ(bOk, test.nValue.has_value()) << test.pszText;
        if (test.nValue && bOk) {
            EXPECT_EQ(nValue, *test.nValue) << test.pszText;
        }
    }
}

TEST_F(MessageBoxesTest, ARefusedFieldGetsTheMessageAndTheFocus) {
    QWidget window;
    auto* pEdit = new QLineEdit(&window);
    auto* pOther = new QLineEdit(&window);
    window.show();
    // A widget has the keyboard focus only within the active window, so the hasFocus checks below
    // depend on this.
    QApplication::setActiveWindow(&window);
    // The focus starts on the other field, so finding it on pEdit later proves that the refusal
    // moved it.
    pOther->setFocus();

    CMessageBoxRecorder recorder;
    int32_t nValue = 99;
    pEdit->setText("");
    EXPECT_FALSE(TakeIntegerField(&window, *pEdit, nValue));
    // A refused field leaves the caller's variable as it was.
    EXPECT_EQ(nValue, 99);
    EXPECT_EQ(recorder.Texts(), QStringList{"Enter an integer."});
    EXPECT_TRUE(pEdit->hasFocus());

    pOther->setFocus();
    // This is a valid integer, so it passes the parsing and is refused by the range check, which
    // has its own message.
    pEdit->setText("70000");
    EXPECT_FALSE(TakeIntegerField(&window, *pEdit, 0, 65535, nValue));
    EXPECT_EQ(nValue, 99);
    EXPECT_EQ(recorder.Texts().back(), "Enter an integer between 0 and 65535.");
    EXPECT_TRUE(pEdit->hasFocus());
    // The refused text is selected as well, so the user's next input replaces it.
    EXPECT_EQ(pEdit->selectedText(), "70000");

    // The upper limit itself is allowed. The count of boxes staying at 2 shows that an accepted
    // field gives no message.
    pEdit->setText("65535");
    EXPECT_TRUE(TakeIntegerField(&window, *pEdit, 0, 65535, nValue));
    EXPECT_EQ(nValue, 65535);
    EXPECT_EQ(recorder.Count(), 2u);
}

}  // namespace
}  // namespace orvex::test
