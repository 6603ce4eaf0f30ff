#pragma once
// Command numbers and the texts of the server's frame, view and About box:
// the menu and toolbar share each command's number, so a command reaches the
// view the same way from either.

#include <QString>

namespace orvex {

// Commands of menu 128 and toolbar 128.
enum ServerCommand : int {
    ID_DEVICE_SHARE = 32771,
    ID_DEVICE_STOP_SHARING = 32772,
    ID_DEVICE_DISCONNECT = 32777,
    ID_SERVER_SETTINGS = 32783,
    ID_HELP_FILE = 32838,
    ID_DEVICE_PROPERTIES = 32839,
    ID_SERVER_REFRESH = 32842,
    ID_SERVER_CONNECT_CLIENT = 32843,
    ID_SERVER_EXIT = 32844,
    ID_APP_ABOUT = 57664,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
};

// The document title and the application title make the frame's caption;
// a second start finds the first by it.
inline const QString kDocumentTitle = QStringLiteral("Pellmarch");
inline const QString kApplicationTitle = QStringLiteral("Orvex-Server");
inline const QString kFrameCaption = kDocumentTitle + QStringLiteral(" - ") + kApplicationTitle;

constexpr const char* SINGLE_INSTANCE_MUTEX_NAME = "KELPORTSERVER-1RUN-MUTEX";
constexpr const char* LOGON_TASK_NAME = "Orvex Server";
constexpr const char* PROFILE_VALUE_RUN_AT_STARTUP = "Run at Startup";

inline const QString kTrayTip = QStringLiteral("Orvex - Server");
inline const QString kIdleStatusText = QStringLiteral("Ready");
inline const QString kSharingStatusText = QStringLiteral("Sharing Device..");
inline const QString kUnsharingStatusText = QStringLiteral("Unsharing Device..");

// Messages.
inline const QString kAdministratorRequiredText =
    QStringLiteral("Orvex requires administrative privileges\n\nPlease run as administrator");
inline const QString kShareDeniedText = QStringLiteral("Sharing is denied for this device");
inline const QString kShareFailedText = QStringLiteral(
    "Sharing device failed!\nClose all applications which might be using the device and try again..");
inline const QString kConnectClientFailedText = QStringLiteral("Failed to create connection with the client");
inline const QString kExitQuestionText =
    QStringLiteral("There are shared/connected devices. Would you like to exit anyway ?");
inline const QString kHelpFailedText = QStringLiteral("Failed to launch the help file");
inline const QString kNoBackendText = QStringLiteral(
    "Orvex-Server cannot reach this machine's USB devices (%1).\n\n"
    "Start it with --simulate=KINDS (a comma list of storage, loopback, keyboard, generic, hub) "
    "to share the devices of a simulated machine.");

// Item state words of the tree.
inline const QString kSharedWord = QStringLiteral("Shared");
inline const QString kSharedConnectedWord = QStringLiteral("Shared,Connected");

// Resource paths (resources/server.qrc).
inline const QString kAppIconPath = QStringLiteral(":/icons/orvex-server.svg");
inline const QString kMachineIconPath = QStringLiteral(":/icons/tree-machine.svg");
inline const QString kDeviceIconPath = QStringLiteral(":/icons/tree-device.svg");
inline const QString kSharedIconPath = QStringLiteral(":/icons/tree-shared.svg");
inline const QString kSharedConnectedIconPath = QStringLiteral(":/icons/tree-shared-connected.svg");
inline const QString kToolbarNormalPath = QStringLiteral(":/toolbar/toolbar-normal.svg");
inline const QString kToolbarHotPath = QStringLiteral(":/toolbar/toolbar-hot.svg");
inline const QString kToolbarDisabledPath = QStringLiteral(":/toolbar/toolbar-disabled.svg");

}  // namespace orvex
