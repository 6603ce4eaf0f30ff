#pragma once
// "Requires Authentication" (dialog 144): the password for a server that
// refused the empty one. The password is handed to the caller only.

#include <QDialog>

class QLabel;
class QLineEdit;

namespace orvex {

class CAuthDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxChars = 20;

    explicit CAuthDlg(QWidget* pParent = nullptr);

    QString m_strPassword;
    QLineEdit* PasswordEdit() const { return m_pPasswordEdit; }  // 1021
    // The server refused the password typed last: the dialog says so.
    void SetWrongPassword(bool bWrong);
    bool IsWrongPasswordShown() const;

public slots:
    void accept() override;

private:
    QLineEdit* m_pPasswordEdit = nullptr;
    QLabel* m_pWrong = nullptr;
};

}  // namespace orvex
