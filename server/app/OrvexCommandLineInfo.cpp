/*
 * Turns the arguments into start-up flags and a list of simulated device kinds; results build up
 * in the object's fields from one ParseParam call to the next, and errors are kept for the caller
 * to report.
 */
#include "server/app/OrvexCommandLineInfo.h"

#include "sim/devices/SimDeviceFactory.h"

namespace orvex {

void COrvexCommandLineInfo::ParseParam(const QString& strParam) {
    if (strParam == QStringLiteral("--simulate")) {
        m_bSimulate = true;
        m_bStandardMachine = true;
        return;
    }
    static const QString kSimulatePrefix = QStringLiteral("--simulate=");
    if (strParam.startsWith(kSimulatePrefix)) {
        m_bSimulate = true;
        m_bStandardMachine = false;
        m_aSimKinds.clear();
        const QStringList aKinds = strParam.mid(kSimulatePrefix.size()).split(QLatin1Char(','), Qt::SkipEmptyParts);
        // "--simulate=hub,,xyz" yields one kind: the empty part is skipped and "xyz" is kept as
        // the bad kind, while parsing goes on.
        for (const QString& strKind : aKinds) {
            sim::SimDeviceKind eKind;
            if (sim::ParseSimDeviceKind(strKind.toStdString(), eKind))
                m_aSimKinds.push_back(eKind);
            else if (m_strBadKind.isEmpty())
                m_strBadKind = strKind;
        }
        return;
    }
    QString strWord = strParam;
    // "-Hide" matches, but "--Hide" becomes "-Hide" and is ignored.
    if (strWord.startsWith(QLatin1Char('/')) || strWord.startsWith(QLatin1Char('-'))) strWord.remove(0, 1);
    if (strWord == QStringLiteral("Hide")) m_bHide = true;
}

void COrvexCommandLineInfo::ParseCommandLine(const QStringList& aArguments) {
    for (qsizetype i = 1; i < aArguments.size(); ++i) ParseParam(aArguments.at(i));
}

}  // namespace orvex
