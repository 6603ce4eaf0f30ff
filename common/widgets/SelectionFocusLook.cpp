#include "common/widgets/SelectionFocusLook.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>

namespace orvex {

namespace {

void ApplyLook(QAbstractItemView& view, bool bFocused) {
    // The colours are the application palette's, taken anew at each change of focus.
    const QPalette app = QApplication::palette(&view);
    QPalette palette = view.palette();
    for (QPalette::ColorGroup eGroup : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(eGroup, QPalette::Highlight,
                         app.color(eGroup, bFocused ? QPalette::Highlight : QPalette::Midlight));
        palette.setColor(eGroup, QPalette::HighlightedText,
                         app.color(eGroup, bFocused ? QPalette::HighlightedText : QPalette::Text));
    }
    view.setPalette(palette);
}

class CFocusWatch : public QObject {
public:
    explicit CFocusWatch(QAbstractItemView& view) : QObject(&view), m_view(view) {}

    bool eventFilter(QObject* pObject, QEvent* pEvent) override {
        if (pObject == &m_view && (pEvent->type() == QEvent::FocusIn || pEvent->type() == QEvent::FocusOut))
            ApplyLook(m_view, pEvent->type() == QEvent::FocusIn);
        return false;
    }

private:
    QAbstractItemView& m_view;
};

}  // namespace

void ShowFocusBySelection(QAbstractItemView& view) {
    view.installEventFilter(new CFocusWatch(view));
    ApplyLook(view, view.hasFocus());
}

}  // namespace orvex
