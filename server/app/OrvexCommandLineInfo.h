#pragma once
// The server's command line. The one parameter of the program is "Hide"
// (start in the tray): a parameter that reads exactly "Hide" once one
// leading "/" or "-" is taken off. Every other parameter is ignored, except
// our own --simulate[=KINDS], which runs the program on a simulated machine.

#include <QStringList>

#include <vector>

#include "sim/devices/UsbDevice.h"

namespace orvex {

class COrvexCommandLineInfo {
public:
    // One parameter as the shell hands it over.
    void ParseParam(const QString& strParam);
    // Every parameter after the program's own name.
    void ParseCommandLine(const QStringList& aArguments);

    bool m_bHide = false;

    // --simulate: run on the simulated machine. Without a list of kinds it
    // is the standard machine (one device of each kind); with one, exactly
    // those devices (a kind may repeat).
    bool m_bSimulate = false;
    bool m_bStandardMachine = false;
    std::vector<sim::SimDeviceKind> m_aSimKinds;
    // The first kind that is not one, if any.
    QString m_strBadKind;
};

}  // namespace orvex
