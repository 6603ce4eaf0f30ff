#pragma once
// A tree or list shows whether it has the keyboard focus by its selection:
// the highlight colour while it has the focus, a quiet grey while it has
// not, as desktop lists do. Without it the selection looks the same either
// way and a keyboard user cannot tell when Tab has reached the tree.
// GUI thread only.

class QAbstractItemView;

namespace orvex {

// From now on, for the view's lifetime.
void ShowFocusBySelection(QAbstractItemView& view);

}  // namespace orvex
