#pragma once
// Include in exactly one file of a widget test binary. The distribution's Qt
// and fontconfig are not built with the sanitizers, so two things they do
// internally are reported although no code of ours takes part:
// - fontconfig keeps blocks of the parsed system font configuration that it no
//   longer points to (a leak at FcInitLoadConfigAndFonts);
// - QtGui paints tall spans (a tab widget's frame) on QThreadPool workers and
//   hands the work over through futex-based locks the race detector cannot
//   see, so the allocation, copy and release of those jobs look like races
//   between the workers and the GUI thread.
// For the second, the memory calls that QtCore and QtGui make themselves are
// not checked; every access made by our own code still is.

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n";
}
