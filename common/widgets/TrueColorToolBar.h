#pragma once
// The frame's toolbar: its button images come from one strip image per look
// (normal, hot, disabled), 32 pixels wide per button, in the order of the
// toolbar's buttons (separators have none).
//
// GUI thread only.

#include <QToolBar>

namespace orvex {

class CTrueColorToolBar : public QToolBar {
    Q_OBJECT
public:
    enum class EImageList { Normal, Hot, Disabled };
    static constexpr int kButtonImageWidth = 32;

    explicit CTrueColorToolBar(const QString& strTitle, QWidget* pParent = nullptr);

    // Cuts the strip into button images and gives them to the buttons for
    // that look. False when the strip cannot be read or is narrower than
    // one image per button.
    bool SetTrueColorToolBar(EImageList eKind, const QString& strStripPath);
    // The buttons (not the separators) become stops of the Tab key, right
    // after pBefore in the window's tab order, in their order on the bar.
    void MakeKeyboardReachable(QWidget& before);
};

}  // namespace orvex
