/*
 * Gives the bar's buttons pictures cut from a strip image and links them into the window's Tab
 * chain. Both jobs walk the actions present at the time of the call, so buttons must be added
 * first; one added later gets neither.
 */
#include "common/widgets/TrueColorToolBar.h"

#include <QAction>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>

#include <vector>

namespace orvex {

CTrueColorToolBar::CTrueColorToolBar(const QString& strTitle, QWidget* pParent) : QToolBar(strTitle, pParent) {}

bool CTrueColorToolBar::SetTrueColorToolBar(EImageList eKind, const QString& strStripPath) {
    QImageReader reader(strStripPath);
    const QSize stripSize = reader.size();
    if (!stripSize.isValid()) return false;
    std::vector<QAction*> aButtons;
    for (QAction* pAction : actions())
        if (!pAction->isSeparator()) aButtons.push_back(pAction);
    // Counts whole images only: a strip 100 pixels wide holds 3, too few for four buttons. Surplus
    // images are ignored.
    const int nImages = stripSize.width() / kButtonImageWidth;
    if (nImages < static_cast<int>(aButtons.size())) return false;

    // The strip is drawn for one and two device pixels per pixel; each size
    // is cut the same way so the icons stay sharp on dense screens.
    const QIcon::Mode eMode = eKind == EImageList::Hot        ? QIcon::Active
                              : eKind == EImageList::Disabled ? QIcon::Disabled
                                                              : QIcon::Normal;
    for (int nScale = 1; nScale <= 2; ++nScale) {
        QImageReader scaled(strStripPath);
        scaled.setScaledSize(stripSize * nScale);
        const QImage strip = scaled.read();
        if (strip.isNull()) return false;
        for (size_t i = 0; i < aButtons.size(); ++i) {
            // At scale 2 the third button's image starts at x = 2 * 32 * 2 = 128 and is 64 wide.
            QPixmap image = QPixmap::fromImage(strip.copy(static_cast<int>(i) * kButtonImageWidth * nScale, 0,
                                                          kButtonImageWidth * nScale, strip.height()));
            image.setDevicePixelRatio(nScale);
            // Extending the button's present icon keeps the looks set by earlier calls; starting
            // from an empty QIcon would drop them.
            QIcon icon = aButtons[i]->icon();
            icon.addPixmap(image, eMode);
            aButtons[i]->setIcon(icon);
        }
    }
    return true;
}

void CTrueColorToolBar::MakeKeyboardReachable(QWidget& before) {
    QWidget* pPrevious = &before;
    for (QAction* pAction : actions()) {
        QWidget* pButton = widgetForAction(pAction);
        if (!pButton || pAction->isSeparator()) continue;
        pButton->setFocusPolicy(Qt::TabFocus);
        // Each button is chained behind the previous one, so skipped actions leave no gap.
        QWidget::setTabOrder(pPrevious, pButton);
        pPrevious = pButton;
    }
}

}  // namespace orvex
