#include "common/widgets/FixedSizeDialog.h"

#include <QDialog>
#include <QLayout>

namespace orvex {

void MakeFixedSizeDialog(QDialog& dialog) {
    dialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint);
    dialog.setSizeGripEnabled(false);
    // The layout keeps minimum and maximum at its size hint, so the window manager cannot resize it.
    if (QLayout* pLayout = dialog.layout()) pLayout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace orvex
