// "Reconnect automatically" in the desktop client, against orvex-serverd as a
// real process: a server lost for good (resuming is off in the profile, so a
// dropped connection is lost at once) is tried again with short injected
// waits, and what was attached from it is attached again.

#include <netinet/in.h>
#include <sys/socket.h>

#include "server/engine/PasswordSettings.h"
#include "tests/client/app/ClientAppTestSupport.h"
#include "tests/common/widgets/QtSanitizerSuppressions.h"

namespace orvex::test {
namespace {

// Longer than many tries at the injected pace.
constexpr int kManyTriesMs = 1000;

class ClientReconnectTest : public CClientFrameTest {
protected:
    // A frame with the device of a running server attached; the profile's
    // setting as given (none: its default); the server asks for the password when one is given.
    void AttachWithSetting(std::optional<int> nReconnect, const QString& strPassword = QString()) {
        InHome(m_serverHome, [&] {
            CProfile profile("Orvex-Server");
            EXPECT_TRUE(WritePasswordSetting(profile, !strPassword.isNull(), strPassword.toStdU16String()));
        });
        ASSERT_TRUE(StartServer("loopback"));
        CProfile profile(CLIENT_PROFILE_TITLE);  // this process's home is the client's
        profile.WriteInt("Client Settings", "Resume Grace Seconds", 0);
        if (nReconnect) profile.WriteInt("Client Settings", PROFILE_VALUE_RECONNECT_AUTOMATICALLY, *nReconnect);
        MakeFrame([](CClientViewOptions& options) {
            options.ulRetryFirstMs = 20;
            options.ulRetryMaxMs = 80;
        });
        AddServer(strPassword);
        ASSERT_EQ(Server()->childCount(), 1);
        View().setCurrentItem(Server()->child(0));
        m_pFrame->Action(ID_CLIENT_CONNECT)->trigger();
        ASSERT_TRUE(WaitUntil([&] { return DeviceText(0).endsWith(" [Connected]"); })) << DeviceText(0).toStdString();
        m_strServerText = Server()->text(0);
        m_strLabel = DeviceText(0).chopped(QStringLiteral(" [Connected]").size());
        ASSERT_TRUE(m_pServer->WaitForLine("device 0 attached by", kWaitMs));
        m_nAfterAttach = static_cast<size_t>(m_pServer->IndexOf("device 0 attached by")) + 1;
    }
    void DropConnection() {
        const int fdClient = ConnectionToPort(m_nPort);
        ASSERT_GE(fdClient, 0);
        shutdown(fdClient, SHUT_RDWR);
    }
    bool WaitOffline() {
        return WaitUntil([&] { return HasServers() && Server()->text(0).endsWith(" [Offline]"); });
    }
    bool HasServers() { return View().RootItem()->childCount() > 0; }

    QString m_strServerText;
    QString m_strLabel;
    size_t m_nAfterAttach = 0;  // the server's output line after the first attach
};

// On (the default, and set so in the profile): the server comes back as it
// was, its device attached again, and the user is told; off: it stays offline.
TEST_F(ClientReconnectTest, ALostServerComesBackWithItsDeviceOnlyWhenTheSettingIsOn) {
    struct CCase {
        const char* pszName;
        std::optional<int> nSetting;
        bool bBack;
        QString strPassword;  // the one the user typed is tried again, never asked for unprompted
    };
    // "default" first: the client's profile is shared by the cases.
    for (const CCase& c : {CCase{"default", std::nullopt, true}, CCase{"on", 1, true},
                           CCase{"password", 1, true, QStringLiteral("open sesame")}, CCase{"off", 0, false}}) {
        SCOPED_TRACE(c.pszName);
        AttachWithSetting(c.nSetting, c.strPassword);
        if (HasFatalFailure()) return;
        EXPECT_EQ(m_pFrame->Action(ID_CLIENT_RECONNECT_AUTOMATICALLY)->isChecked(), c.bBack);
        DropConnection();
        if (c.bBack) {
            // The second attach the server sees is the client's own, once it is back.
            ASSERT_TRUE(WaitUntil([&] {
                return m_pServer->CountLines("attached by") == 2 && HasServers() &&
                       Server()->text(0) == m_strServerText && Server()->childCount() == 1 &&
                       DeviceText(0).endsWith(" [Connected]");
            })) << (HasServers() ? Server()->text(0).toStdString() : "no server");
            // Back before the server had freed the device, the client attaches it once freed, and the
            // notice names none.
            const QString strBack = QStringLiteral("Reconnected to 127.0.0.1:%1").arg(m_nPort);
            const QStringList expected{strBack + QStringLiteral("; attached again: ") + m_strLabel, strBack};
            EXPECT_TRUE(expected.contains(m_pFrame->LastNotification())) << m_pFrame->LastNotification().toStdString();
            EXPECT_EQ(m_pFrame->StatusText(), m_pFrame->LastNotification());
            EXPECT_TRUE(m_pServer->WaitForLine("device 0 available", kWaitMs, m_nAfterAttach)) << "freed when lost";
            EXPECT_FALSE(m_pPlatform->Bus().PluggedSerials().empty());
            EXPECT_EQ(Server()->foreground(0).color(), View().palette().color(QPalette::Active, QPalette::Text));
        } else {
            ASSERT_TRUE(WaitOffline());
            WaitUntil([] { return false; }, kManyTriesMs);
            EXPECT_TRUE(Server()->text(0).endsWith(" [Offline]")) << Server()->text(0).toStdString();
            EXPECT_EQ(View().RootItem()->childCount(), 1);
            EXPECT_EQ(m_pServer->CountLines("attached by"), 1u) << m_pServer->Output();
            EXPECT_TRUE(m_pPlatform->Bus().PluggedSerials().empty());
        }
        EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
        m_pFrame.reset();
        m_pPlatform.reset();
        m_pServer->Signal(SIGKILL);
        m_pServer->Wait(kWaitMs);
        m_pServer.reset();
    }
}

// Removing the offline server ends the tries: a server back on its port
// afterwards is left alone. Choosing the menu item off does the same.
TEST_F(ClientReconnectTest, RemovingTheServerOrSwitchingTheSettingOffStopsTheTries) {
    for (const bool bRemove : {true, false}) {
        SCOPED_TRACE(bRemove ? "removed" : "switched off");
        AttachWithSetting(std::nullopt);
        if (HasFatalFailure()) return;
        const int nPort = m_nPort;
        m_pServer->Signal(SIGKILL);
        m_pServer->Wait(kWaitMs);
        ASSERT_TRUE(WaitOffline());
        // Some tries fail against the closed port first.
        WaitUntil([] { return false; }, 200);
        if (bRemove) {
            View().setCurrentItem(Server());
            m_pFrame->Action(ID_CLIENT_REMOVE_SERVER)->trigger();
            EXPECT_FALSE(HasServers());
        } else {
            m_pFrame->Action(ID_CLIENT_RECONNECT_AUTOMATICALLY)->trigger();
            EXPECT_FALSE(m_pFrame->Action(ID_CLIENT_RECONNECT_AUTOMATICALLY)->isChecked());
            EXPECT_EQ(CProfile(CLIENT_PROFILE_TITLE).GetInt("Client Settings", PROFILE_VALUE_RECONNECT_AUTOMATICALLY, 1), 0u);
        }
        ASSERT_TRUE(StartServer("loopback", {"--port=" + std::to_string(nPort)}));
        ASSERT_EQ(m_nPort, nPort);
        WaitUntil([] { return false; }, kManyTriesMs);
        EXPECT_EQ(m_pServer->CountLines("attached by"), 0u) << m_pServer->Output();
        EXPECT_EQ(View().RootItem()->childCount(), bRemove ? 0 : 1);
        if (!bRemove) {
            EXPECT_TRUE(Server()->text(0).endsWith(" [Offline]")) << Server()->text(0).toStdString();
            // On again, the offline server is tried again (its device was forgotten with the tries).
            m_pFrame->Action(ID_CLIENT_RECONNECT_AUTOMATICALLY)->trigger();
            EXPECT_TRUE(WaitUntil([&] { return HasServers() && Server()->text(0) == m_strServerText; }))
                << Server()->text(0).toStdString();
        }
        EXPECT_EQ(m_boxes.Count(), 0u) << Boxes().toStdString();
        m_pFrame.reset();
        m_pPlatform.reset();
        m_pServer->Signal(SIGKILL);
        m_pServer->Wait(kWaitMs);
        m_pServer.reset();
        CProfile(CLIENT_PROFILE_TITLE).WriteInt("Client Settings", PROFILE_VALUE_RECONNECT_AUTOMATICALLY, 1);
    }
}

}  // namespace
}  // namespace orvex::test
