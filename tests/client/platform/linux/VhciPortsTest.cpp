/*
 * Feeds vhci status text to the parser, then drives CVhciPorts over a CFakeVhci and checks both
 * what the caller gets back and what the fake recorded. In the fake, ports 0 and 1 belong to the
 * hub for speeds up to High, and ports 2 and 3 to the SuperSpeed hub. Attach and Detach return 0
 * or a positive errno value. An attachment filled in by Attach is what IsAttached and Detach work
 * from later.
 */
#include "client/platform/linux/VhciPorts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "client/platform/linux/VhciVirtualBus.h"
#include "tests/client/platform/linux/FakeVhci.h"

namespace orvex {
namespace {

using test::CFakeVhci;

bool Contains(const std::vector<std::string>& a, const std::string& s) {
    return std::find(a.begin(), a.end(), s) != a.end();
}

// The header, the cut-off "hs  00" and the blank line give no entry. The port column is decimal
// ("0015" is 15), while the device id is hexadecimal ("0000abcd" is 0xABCD).
TEST(VhciStatus, ReadsPortLinesAndSkipsTheRest) {
    const std::string strText =
        "hub port sta spd dev      sockfd local_busid\n"
        "hs  0000 004 000 00000000 000000 0-0\n"
        "hs  0001 006 003 00010002 000005 1-1\n"
        "ss  0015 006 005 0000abcd 000007 2-1\n"
        "hs  00\n"
        "\n";
    const auto aPorts = ParseVhciStatus(strText, "/f");
    // Fatal on a mismatch, since the lines below index up to aPorts[2].
    ASSERT_EQ(aPorts.size(), 3u);
    EXPECT_FALSE(aPorts[0].bSuperSpeedHub);
    EXPECT_EQ(aPorts[0].ulState, VHCI_PORT_FREE);
    EXPECT_EQ(aPorts[1].ulPort, 1u);
    EXPECT_EQ(aPorts[1].ulSpeed, 3u);
    EXPECT_EQ(aPorts[1].ulDevId, 0x00010002u);
    EXPECT_TRUE(aPorts[2].bSuperSpeedHub);
    EXPECT_EQ(aPorts[2].ulPort, 15u);
    EXPECT_EQ(aPorts[2].ulDevId, 0xABCDu);
    EXPECT_EQ(aPorts[2].strFolder, "/f");
}

TEST(VhciPorts, AttachesToTheFirstFreePortOfTheSpeedsHub) {
    struct Case {
        UsbDeviceSpeed eSpeed;
        uint32_t ulPort;
        uint32_t ulWrittenSpeed;
    } aCases[] = {
        {UsbDeviceSpeed::Low, 0, 1},   {UsbDeviceSpeed::Full, 0, 2},  {UsbDeviceSpeed::High, 0, 3},
        {UsbDeviceSpeed::Super, 2, 5}, {UsbDeviceSpeed::SuperPlus, 2, 5},  // vhci refuses 6
    };
    for (const Case& k : aCases) {
        // A new fake per case keeps ports taken in one round from shifting the next.
        CFakeVhci fake;
        CVhciPorts ports(fake);
        fake.Occupy(k.ulPort);  // taken by someone else: the next one of the hub is used
        CVhciAttachment attachment;
        ASSERT_EQ(ports.Attach(k.eSpeed, 77, &attachment), 0);
        // With port 0 occupied High lands on 1; with port 2 occupied Super lands on 3.
        EXPECT_EQ(attachment.ulPort, k.ulPort + 1);
        EXPECT_TRUE(attachment.fdOurs.IsValid());
        EXPECT_EQ(fake.Port(k.ulPort + 1).ulSpeed, k.ulWrittenSpeed);
        EXPECT_EQ(fake.Port(k.ulPort + 1).ulDevId, 77u);
        EXPECT_TRUE(ports.IsAttached(attachment, 77));
    }
}

TEST(VhciPorts, APortTakenMeanwhileMovesOnAndAFullHubFails) {
    CFakeVhci fake;
    CVhciPorts ports(fake);
    fake.LoseNextAttachRace();
    CVhciAttachment first;
    ASSERT_EQ(ports.Attach(UsbDeviceSpeed::High, 1, &first), 0);
    EXPECT_EQ(first.ulPort, 1u) << "port 0 went to another attacher between status and attach";

    CVhciAttachment second;
    // Port 0 was lost to the race and port 1 holds the first device, so the hub is full although 2
    // and 3 are free.
    EXPECT_EQ(ports.Attach(UsbDeviceSpeed::High, 2, &second), ENOSPC);
    EXPECT_FALSE(ports.HasFreePort(false));
    EXPECT_TRUE(ports.HasFreePort(true)) << "the SuperSpeed hub is apart";
}

TEST(VhciPorts, ARefusedSocketIsTheAttachError) {
    // The datagram pair itself is created without trouble, so SocketPair returns 0 and the refusal
    // comes from the attach step.
    struct CDatagramVhci : CFakeVhci {
        int SocketPair(CUniqueFd* pOurs, CUniqueFd* pKernels) override {
            int a[2];
            if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, a) != 0) return errno;
            pOurs->Reset(a[0]);
            pKernels->Reset(a[1]);
            return 0;
        }
    } fake;
    CVhciPorts ports(fake);
    CVhciAttachment attachment;
    EXPECT_EQ(ports.Attach(UsbDeviceSpeed::High, 1, &attachment), EINVAL);
    // A failed attach must leave no port in use.
    EXPECT_EQ(fake.UsedPorts(), 0);
}

TEST(VhciPorts, DetachNamesThePortTheDeviceSitsAt) {
    CFakeVhci fake;
    CVhciPorts ports(fake);
    fake.SeatSuperSpeedAt(1);
    CVhciAttachment attachment;
    ASSERT_EQ(ports.Attach(UsbDeviceSpeed::Super, 9, &attachment), 0);
    EXPECT_EQ(attachment.ulPort, 3u) << "asked for 2, seated at 3";
    // Detach has to go by the port stored in the attachment, 3, not by the one first asked for.
    EXPECT_EQ(ports.Detach(attachment), 0);
    EXPECT_TRUE(Contains(fake.Writes(), "detach: 3"));
    EXPECT_EQ(fake.UsedPorts(), 0);
    // The attachment still names port 3, which is free by now.
    EXPECT_EQ(ports.Detach(attachment), EINVAL) << "a free port cannot be detached";
}

TEST(VhciPorts, LoadsTheModuleWhenMissingOrSaysWhy) {
    {
        CFakeVhci fake(2, false);
        CVhciPorts ports(fake);
        std::string strProblem;
        EXPECT_TRUE(ports.EnsureLoaded(&strProblem));
        // One load, by this exact name.
        EXPECT_EQ(fake.ModulesLoaded(), std::vector<std::string>{"vhci-hcd"});
        EXPECT_EQ(ports.AttachFile(), fake.Folder() + "/attach");
    }
    {
        CFakeVhci fake(2, false);
        fake.SetModprobeWorks(false);
        CVhciPorts ports(fake);
        std::string strProblem;
        EXPECT_FALSE(ports.EnsureLoaded(&strProblem));
        // The text has to carry both the cause and the command that cures it.
        EXPECT_NE(strProblem.find("vhci-hcd is not loaded"), std::string::npos) << strProblem;
        EXPECT_NE(strProblem.find("modprobe vhci-hcd"), std::string::npos) << strProblem;
    }
}

TEST(VhciPorts, UsableOnlyWithTheAttachFileWritable) {
    CFakeVhci fake;
    std::string strProblem;
    EXPECT_TRUE(CheckVhciUsable(fake, &strProblem)) << strProblem;
    // The module stays loaded here; write access alone decides the second answer.
    fake.SetWritable(false);
    EXPECT_FALSE(CheckVhciUsable(fake, &strProblem));
    EXPECT_NE(strProblem.find("needs root"), std::string::npos) << strProblem;
}

}  // namespace
}  // namespace orvex
