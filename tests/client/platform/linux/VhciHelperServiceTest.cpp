// The vhci helper's checks: a table of bad requests served over a socket
// pair against the fake vhci sysfs tree, the client side against a real
// listening socket, and the peer check with a real unprivileged peer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/client/platform/linux/FakeVhci.h"
#include "client/platform/linux/VhciHelperClient.h"
#include "client/platform/linux/VhciHelperProtocol.h"
#include "client/platform/linux/VhciHelperService.h"
#include "client/platform/linux/VhciPorts.h"
#include "common/platform/SystemGroup.h"

namespace orvex {
namespace {

using test::CFakeVhci;

// Each kind stands for a descriptor a client might pass along with a request. Only ConnectedUnix
// is acceptable for an attach.
enum class EPassed { None, ConnectedUnix, TwoSockets, RegularFile, UnixDatagram, UnboundStream, Listening, Udp };

// Descriptors of the kinds above; the test keeps its own copies open.
std::vector<CUniqueFd> MakeDescriptors(EPassed eKind, std::vector<CUniqueFd>& aKeep) {
    std::vector<CUniqueFd> aFds;
    // One end is handed to the caller and the other goes to aKeep, so the passed socket keeps a
    // living peer for as long as the caller holds aKeep.
    auto pair = [&](int nType) {
        int a[2];
        EXPECT_EQ(::socketpair(AF_UNIX, nType | SOCK_CLOEXEC, 0, a), 0);
        aFds.emplace_back(a[0]);
        aKeep.emplace_back(a[1]);
    };
    switch (eKind) {
        case EPassed::None: break;
        case EPassed::ConnectedUnix: pair(SOCK_STREAM); break;
        case EPassed::TwoSockets: pair(SOCK_STREAM); pair(SOCK_STREAM); break;
        case EPassed::RegularFile: aFds.emplace_back(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); break;
        case EPassed::UnixDatagram: pair(SOCK_DGRAM); break;
        case EPassed::UnboundStream: aFds.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); break;
        case EPassed::Listening: {
            // The address leaves the port at 0, so the kernel chooses a free one and test runs do
            // not collide. A test that wants to connect has to ask for the port with getsockname.
            CUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            EXPECT_EQ(::listen(fd.Get(), 1), 0);
            aFds.push_back(std::move(fd));
            break;
        }
        case EPassed::Udp: aFds.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); break;
    }
    return aFds;
}

// Sends raw bytes and descriptors as one message.
void SendMessage(int fd, const void* pBytes, size_t nBytes, const std::vector<CUniqueFd>& aFds) {
    // sendmsg only reads the buffer, but iovec has no const form, hence the cast.
    iovec part{const_cast<void*>(pBytes), nBytes};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // CMSG_SPACE includes the padding after the descriptors, which the buffer needs, while
    // cmsg_len below uses CMSG_LEN without it, since the receiver works out the number of
    // descriptors from that length. With an empty list the control fields stay null and the
    // message is plain data.
    std::vector<char> aControl(CMSG_SPACE(sizeof(int) * aFds.size()));
    if (!aFds.empty()) {
        message.msg_control = aControl.data();
        message.msg_controllen = aControl.size();
        cmsghdr* pHeader = CMSG_FIRSTHDR(&message);
        pHeader->cmsg_level = SOL_SOCKET;
        pHeader->cmsg_type = SCM_RIGHTS;
        pHeader->cmsg_len = CMSG_LEN(sizeof(int) * aFds.size());
        for (size_t i = 0; i < aFds.size(); ++i) {
            const int n = aFds[i].Get();
            // Copied bytewise, because CMSG_DATA is not guaranteed to be aligned for an int.
            std::memcpy(CMSG_DATA(pHeader) + i * sizeof(int), &n, sizeof n);
        }
    }
    // MSG_NOSIGNAL turns a closed peer into an error this check can report, where SIGPIPE would
    // end the test process.
    ASSERT_EQ(::sendmsg(fd, &message, MSG_NOSIGNAL), static_cast<ssize_t>(nBytes));
}

class VhciHelperServiceTest : public ::testing::Test {
protected:
    // The test process's own group stands for "orvex", so it is served as root or not.
    VhciHelperServiceTest() : m_service(m_fake, ::getegid(), [this](const std::string& s) { m_aLog.push_back(s); }) {}

    // One connection: the message goes in, the service answers; the reply's error.
    uint32_t Serve(const void* pBytes, size_t nBytes, EPassed ePassed) {
        // Client and helper share one thread. That works because the socket pair buffers the
        // request before the service reads it and the reply before the client does. SOCK_SEQPACKET
        // also keeps the message boundary, so the service can see the exact size of a request.
        int a[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, a), 0);
        CUniqueFd client(a[0]), helper(a[1]);
        std::vector<CUniqueFd> aKeep;
        // The descriptors made here are closed at the end of this statement. The message in flight
        // holds its own references, so the service still receives working ones, and aKeep holds
        // their peers until the call is over.
        SendMessage(client.Get(), pBytes, nBytes, MakeDescriptors(ePassed, aKeep));
        const uint32_t ulServed = m_service.ServeConnection(helper.Get());
        VHCI_HELPER_REPLY reply{};
        // The reply must already be queued when ServeConnection returns. MSG_DONTWAIT makes a
        // missing reply fail the test instead of blocking it for good.
        EXPECT_EQ(::recv(client.Get(), &reply, sizeof reply, MSG_DONTWAIT), static_cast<ssize_t>(sizeof reply));
        EXPECT_EQ(reply.ulMagic, VHCI_HELPER_MAGIC);
        EXPECT_EQ(reply.ulError, ulServed);
        return reply.ulError;
    }
    uint32_t Serve(const VHCI_HELPER_REQUEST& request, EPassed ePassed) {
        return Serve(&request, sizeof request, ePassed);
    }

    CFakeVhci m_fake{2};  // ports 0, 1 high-speed hub; 2, 3 SuperSpeed hub
    std::vector<std::string> m_aLog;
    // Declared last because members are built in declaration order: the constructor is given
    // m_fake, and its log callback appends to m_aLog.
    CVhciHelperService m_service;
};

constexpr uint32_t kHigh = static_cast<uint32_t>(UsbDeviceSpeed::High);
constexpr uint32_t kSuper = static_cast<uint32_t>(UsbDeviceSpeed::Super);

TEST_F(VhciHelperServiceTest, BadRequestsAreRefusedLoggedAndNeverWritten) {
    // Gives the "port in use" row its target, and accounts for the one used port expected at the
    // end.
    m_fake.Occupy(1);
    // The request fields are magic, operation, port, device id and speed. Most rows take an
    // otherwise valid attach to port 0 and spoil one thing, so the error points at that one check.
    // With ports 0 to 3, port 4 is the first beyond the end, while ~0 would show a bound check
    // that overflows. A missing socket gives EBADF, but one too many gives EINVAL.
    struct Case {
        const char* pszWhat;
        VHCI_HELPER_REQUEST request;
        EPassed ePassed;
        uint32_t ulError;
    } const aCases[] = {
        {"bad magic", {0x12345678, VHCI_HELPER_ATTACH, 0, 7, kHigh}, EPassed::ConnectedUnix, EINVAL},
        {"unknown operation", {VHCI_HELPER_MAGIC, 3, 0, 7, kHigh}, EPassed::None, EINVAL},
        {"operation 0", {VHCI_HELPER_MAGIC, 0, 0, 7, kHigh}, EPassed::None, EINVAL},
        {"attach without a socket", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, kHigh}, EPassed::None, EBADF},
        {"attach with two", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, kHigh}, EPassed::TwoSockets, EINVAL},
        {"a file", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, kHigh}, EPassed::RegularFile, ENOTSOCK},
        {"a datagram socket", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, kHigh}, EPassed::UnixDatagram,
         EPROTOTYPE},
        {"UDP", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, kHigh}, EPassed::Udp, EPROTOTYPE},
        {"unconnected", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, kHigh}, EPassed::UnboundStream, ENOTCONN},
        {"listening", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, kHigh}, EPassed::Listening, ENOTCONN},
        {"speed 0", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, 0}, EPassed::ConnectedUnix, EINVAL},
        {"SuperSpeedPlus", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 2, 7, 6}, EPassed::ConnectedUnix, EINVAL},
        {"speed ~0", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, ~0u}, EPassed::ConnectedUnix, EINVAL},
        {"device id 0", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 0, kHigh}, EPassed::ConnectedUnix, EINVAL},
        {"port past the last", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 4, 7, kHigh}, EPassed::ConnectedUnix, EINVAL},
        {"port ~0", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, ~0u, 7, kHigh}, EPassed::ConnectedUnix, EINVAL},
        {"high speed, SuperSpeed port", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 2, 7, kHigh}, EPassed::ConnectedUnix,
         EINVAL},
        {"SuperSpeed, high-speed port", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, kSuper},
         EPassed::ConnectedUnix, EINVAL},
        {"port in use", {VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 1, 7, kHigh}, EPassed::ConnectedUnix, EBUSY},
        {"detach with a socket", {VHCI_HELPER_MAGIC, VHCI_HELPER_DETACH, 1, 0, 0}, EPassed::ConnectedUnix, EINVAL},
        {"detach with a speed", {VHCI_HELPER_MAGIC, VHCI_HELPER_DETACH, 1, 0, kHigh}, EPassed::None, EINVAL},
        {"detach of no port", {VHCI_HELPER_MAGIC, VHCI_HELPER_DETACH, 9, 0, 0}, EPassed::None, EINVAL},
    };
    for (const Case& c : aCases) {
        // Cleared for each row so that exactly one line can be demanded below: a refusal is logged
        // once, begins with "refused " and names the uid of the peer, which is this process.
        m_aLog.clear();
        EXPECT_EQ(Serve(c.request, c.ePassed), c.ulError) << c.pszWhat;
        ASSERT_EQ(m_aLog.size(), 1u) << c.pszWhat;
        EXPECT_EQ(m_aLog[0].rfind("refused ", 0), 0u) << m_aLog[0];
        EXPECT_NE(m_aLog[0].find("uid " + std::to_string(::getuid())), std::string::npos) << m_aLog[0];
    }
    const VHCI_HELPER_REQUEST good{VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 7, kHigh};
    // A request must have exactly the size of the structure, so both a message one byte short and
    // one four bytes too long are refused.
    const uint8_t aLonger[sizeof good + 4] = {};
    EXPECT_EQ(Serve(&good, sizeof good - 1, EPassed::ConnectedUnix), uint32_t(EINVAL)) << "short";
    EXPECT_EQ(Serve(aLonger, sizeof aLonger, EPassed::ConnectedUnix), uint32_t(EINVAL)) << "long";
    // None of the refusals reached the attach or detach files, and the only port in use is the one
    // occupied at the start.
    EXPECT_TRUE(m_fake.Writes().empty());
    EXPECT_EQ(m_fake.UsedPorts(), 1);
}

TEST_F(VhciHelperServiceTest, AttachWritesTheHelpersOwnDescriptorAndDetachFreesThePort) {
    EXPECT_EQ(Serve(VHCI_HELPER_REQUEST{VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 2, 0x10001, kSuper},
                    EPassed::ConnectedUnix),
              0u);
    ASSERT_EQ(m_fake.Writes().size(), 1u);
    // The line reads port, descriptor number, device id, speed. The descriptor number is whatever
    // the service received, so only the parts around it are compared: 0x10001 is 65537 in decimal
    // and SuperSpeed is 5.
    EXPECT_EQ(m_fake.Writes()[0].rfind("attach: 2 ", 0), 0u) << m_fake.Writes()[0];
    EXPECT_NE(m_fake.Writes()[0].find(" 65537 5"), std::string::npos) << m_fake.Writes()[0];
    EXPECT_EQ(m_fake.Port(2).ulDevId, 0x10001u);
    // A detach names only the port; device id and speed must be 0 and no socket may come along, as
    // the table of refusals shows.
    EXPECT_EQ(Serve(VHCI_HELPER_REQUEST{VHCI_HELPER_MAGIC, VHCI_HELPER_DETACH, 2, 0, 0}, EPassed::None), 0u);
    EXPECT_EQ(m_fake.Writes().back(), "detach: 2");
    EXPECT_EQ(m_fake.UsedPorts(), 0);
}

TEST(VhciHelperSocket, StreamSocketsOfUnixAndTcpOnlyWhenConnected) {
    std::vector<CUniqueFd> aKeep;
    // The returned vector lives until the end of the statement, so its descriptor is still open
    // while it is checked.
    EXPECT_EQ(CheckAttachSocket(MakeDescriptors(EPassed::ConnectedUnix, aKeep)[0].Get()), 0);
    // A connected TCP socket over loopback.
    CUniqueFd listener(MakeDescriptors(EPassed::Listening, aKeep)[0].Release());
    sockaddr_in address{};
    socklen_t nLength = sizeof address;
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &nLength), 0);
    CUniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // This succeeds although accept is never called, because the kernel completes the connection
    // on behalf of the listening socket and keeps it in the backlog.
    ASSERT_EQ(::connect(tcp.Get(), reinterpret_cast<sockaddr*>(&address), nLength), 0);
    EXPECT_EQ(CheckAttachSocket(tcp.Get()), 0);
    EXPECT_EQ(CheckAttachSocket(listener.Get()), ENOTCONN);
    CUniqueFd unconnectedTcp(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // IPv6 may be switched off on the machine, in which case there is no socket to check.
    if (unconnectedTcp) {
        EXPECT_EQ(CheckAttachSocket(unconnectedTcp.Get()), ENOTCONN);
    }
    CUniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (netlink) {
        // A raw netlink socket has both a wrong family and a wrong type. The answer names the
        // family, whereas UDP, whose family is fine, gets EPROTOTYPE.
        EXPECT_EQ(CheckAttachSocket(netlink.Get()), EAFNOSUPPORT);
    }
    EXPECT_EQ(CheckAttachSocket(MakeDescriptors(EPassed::RegularFile, aKeep)[0].Get()), ENOTSOCK);
}

// A listening helper socket in a temporary folder, open to every user.
class CHelperListener {
public:
    // Another user must be able to connect, which takes search permission on the folder and write
    // permission on the socket file. The second chmod comes after bind, since bind creates that
    // file. Once the constructor is done a client may connect before Accept is called, as it then
    // waits in the backlog.
    CHelperListener() {
        ::chmod(m_dir.Path().c_str(), 0755);
        m_strPath = m_dir.File("helper.sock");
        m_fd.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // One byte is left out of the copy, and the zeroed address supplies the terminator. A path
        // longer than that would be cut short.
        std::strncpy(address.sun_path, m_strPath.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd.Get(), 4), 0);
        ::chmod(m_strPath.c_str(), 0666);
    }
    const std::string& Path() const { return m_strPath; }
    // Blocks until a client connects. A failed accept gives an empty descriptor, which callers
    // test before serving.
    CUniqueFd Accept() { return CUniqueFd(::accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    test::CTempDir m_dir;
    std::string m_strPath;
    CUniqueFd m_fd;
};

TEST(VhciHelperClient, PortsAttachAndDetachThroughTheHelper) {
    CFakeVhci fake(2);
    std::vector<std::string> aLog;
    CVhciHelperService service(fake, ::getegid(), [&](const std::string& s) { aLog.push_back(s); });
    CHelperListener listener;
    // Serves exactly two connections, one for the attach and one for the detach, since each of
    // them connects anew. If the client opened one more, it would wait for a reply that no one
    // sends, so the count here must follow any change in the calls below.
    std::thread helper([&] {
        for (int i = 0; i < 2; ++i) {
            CUniqueFd connection = listener.Accept();
            if (connection) service.ServeConnection(connection.Get());
        }
    });
    // The client reads the fake's files itself and sends only the writes.
    class CClientSide : public CVhciHelperSystem {
    public:
        // Overriding PlatformRoot points the reads at the fake tree, while attaching and detaching
        // keep the base class's way through the helper socket.
        CClientSide(const std::string& strSocket, CFakeVhci& fake) : CVhciHelperSystem(strSocket), m_fake(fake) {}
        std::string PlatformRoot() const override { return m_fake.PlatformRoot(); }

    private:
        CFakeVhci& m_fake;
    } client(listener.Path(), fake);
    EXPECT_EQ(client.CheckWritable(fake.Folder() + "/attach"), 0);
    CVhciPorts ports(client);
    CVhciAttachment attachment;
    EXPECT_EQ(ports.Attach(UsbDeviceSpeed::High, 0x20001, &attachment), 0);
    EXPECT_EQ(attachment.ulPort, 0u);
    EXPECT_TRUE(ports.IsAttached(attachment, 0x20001));
    EXPECT_EQ(ports.Detach(attachment), 0);
    // The thread appends to aLog and works on the fake, so both are inspected only after it has
    // ended.
    helper.join();
    EXPECT_EQ(fake.UsedPorts(), 0);
    ASSERT_EQ(fake.Writes().size(), 2u);
    EXPECT_EQ(fake.Writes()[1], "detach: 0");
    EXPECT_TRUE(aLog.size() == 2 && aLog[0].rfind("attached port 0", 0) == 0) << (aLog.empty() ? "" : aLog[0]);
    // The attach file still exists in this case and only the socket is absent, so ENOENT shows
    // that the check concerns the helper and not the file.
    CVhciHelperSystem noHelper(listener.Path() + ".gone");
    EXPECT_EQ(noHelper.CheckWritable(fake.Folder() + "/attach"), ENOENT);
    EXPECT_EQ(noHelper.DetachPort(fake.Folder(), 0), ENOENT);
}

// Runs a request as the user "nobody" in a child process; the reply's error.
uint32_t RequestAsNobody(CHelperListener& listener, CVhciHelperService& service, const VHCI_HELPER_REQUEST& request,
                         bool bPassSocket) {
    // The ids are looked up and copied before the fork, because getpwnam returns storage that
    // later calls may overwrite. Without such a user the result is ~0u, which matches no error
    // number.
    const passwd* pNobody = ::getpwnam("nobody");
    if (!pNobody) return ~0u;
    const uid_t uid = pNobody->pw_uid;
    const gid_t gid = pNobody->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Clearing the supplementary groups first keeps the child from carrying root's
        // memberships along. Exit codes from 200 upwards mark the step that failed, and lower ones
        // are the error from the reply, since an exit status has only 8 bits.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(200);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, listener.Path().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(201);
        int aPair[2] = {-1, -1};
        if (bPassSocket && ::socketpair(AF_UNIX, SOCK_STREAM, 0, aPair) != 0) ::_exit(202);
        iovec part{const_cast<VHCI_HELPER_REQUEST*>(&request), sizeof request};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // CMSG_FIRSTHDR treats the start of this buffer as a cmsghdr, so a plain char array needs
        // the explicit alignment.
        alignas(cmsghdr) char aControl[CMSG_SPACE(sizeof(int))] = {};
        if (bPassSocket) {
            message.msg_control = aControl;
            message.msg_controllen = sizeof aControl;
            cmsghdr* pHeader = CMSG_FIRSTHDR(&message);
            pHeader->cmsg_level = SOL_SOCKET;
            pHeader->cmsg_type = SCM_RIGHTS;
            pHeader->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(pHeader), &aPair[0], sizeof(int));
        }
        if (::sendmsg(fd, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) ::_exit(203);
        VHCI_HELPER_REPLY reply{};
        if (::recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) ::_exit(204);
        ::_exit(reply.ulError < 200 ? static_cast<int>(reply.ulError) : 205);
    }
    // Only the parent gets here, as the child leaves through _exit. The listening socket existed
    // before the fork, so it does not matter whether the child connects before or after this call.
    CUniqueFd connection = listener.Accept();
    // A failed accept gives ~0u, which no exit status can equal, so the comparison below then
    // fails as well.
    const uint32_t ulServed = connection ? service.ServeConnection(connection.Get()) : ~0u;
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    EXPECT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(static_cast<uint32_t>(WEXITSTATUS(nStatus)), ulServed) << "the child's view of the reply";
    return ulServed;
}

TEST(VhciHelperPeer, TheKernelsCredentialsDecideAndAPortIsDetachedOnlyForItsOwner) {
    // Only root can switch to another user in the child, so an ordinary run skips the test instead
    // of failing.
    if (::geteuid() != 0 || !::getpwnam("nobody")) GTEST_SKIP() << "needs root to act as another user";
    const gid_t gidNobody = ::getpwnam("nobody")->pw_gid;
    // The cases below rest on these memberships: nobody must be outside root's group and inside
    // its own, otherwise a refusal or an acceptance would prove nothing.
    ASSERT_FALSE(IsUserInGroup(::getpwnam("nobody")->pw_uid, 0));
    ASSERT_TRUE(IsUserInGroup(::getpwnam("nobody")->pw_uid, gidNobody));
    ASSERT_TRUE(IsUserInGroup(0, 0));
    EXPECT_FALSE(IsUserInGroup(0x7FFFFFF0, 0)) << "an unknown user is in no group";

    CFakeVhci fake(2);
    std::vector<std::string> aLog;
    // All the services below share this log, so the count of one line holds only after the first
    // request; later checks look at the last entry.
    auto log = [&](const std::string& s) { aLog.push_back(s); };
    CHelperListener listener;
    const std::string strNobody = "uid " + std::to_string(::getpwnam("nobody")->pw_uid);
    const VHCI_HELPER_REQUEST attach0{VHCI_HELPER_MAGIC, VHCI_HELPER_ATTACH, 0, 0x30001, kHigh};
    {
        // Root's group only: nobody is refused before anything is looked at.
        CVhciHelperService rootGroup(fake, 0, log);
        EXPECT_EQ(RequestAsNobody(listener, rootGroup, attach0, true), uint32_t(EPERM));
        ASSERT_EQ(aLog.size(), 1u);
        EXPECT_NE(aLog[0].find("refused attach of " + strNobody), std::string::npos) << aLog[0];
        EXPECT_NE(aLog[0].find("not root and not in the group"), std::string::npos) << aLog[0];
        // Without any group, membership cannot admit anyone, so a peer that is not root is refused
        // here too.
        CVhciHelperService noGroup(fake, std::nullopt, log);
        EXPECT_EQ(RequestAsNobody(listener, noGroup, attach0, true), uint32_t(EPERM));
        EXPECT_TRUE(fake.Writes().empty());
    }
    // nobody's own group: served, but only its own port is detached for it.
    CVhciHelperService members(fake, gidNobody, log);
    // The same request as before now succeeds; the only difference is the group the service was
    // given.
    EXPECT_EQ(RequestAsNobody(listener, members, attach0, true), 0u);
    EXPECT_EQ(fake.Port(0).ulDevId, 0x30001u);
    // Port 1 is taken without going through the helper, so it belongs to no user the service
    // knows. Being in the group is not enough to detach it.
    fake.Occupy(1);
    EXPECT_EQ(RequestAsNobody(listener, members, {VHCI_HELPER_MAGIC, VHCI_HELPER_DETACH, 1, 0, 0}, false),
              uint32_t(EPERM));
    EXPECT_NE(aLog.back().find("was not attached for this user"), std::string::npos) << aLog.back();
    EXPECT_EQ(RequestAsNobody(listener, members, {VHCI_HELPER_MAGIC, VHCI_HELPER_DETACH, 0, 0, 0}, false), 0u);
    // The port still in use is port 1, which the refused detach left alone.
    EXPECT_EQ(fake.UsedPorts(), 1);
    EXPECT_EQ(fake.Writes().back(), "detach: 0");
}

}  // namespace
}  // namespace orvex
