#pragma once
// Every dialog of both programs has the size its layout gives it: no resize
// grip, no minimise or maximise button, only the close button in the title.
// Call once the dialog's layout is set. GUI thread only.

class QDialog;

namespace orvex {

void MakeFixedSizeDialog(QDialog& dialog);

}  // namespace orvex
