/*
 * Runs the claim, listen, find and send steps of SingleInstance in a temporary directory that is
 * new for each test. The instance that gets the lock listens on a Unix socket; a later one finds
 * that window and sends it a tag with a payload, and the handler's 32-bit result comes back. The
 * receiving side is served on the test's own thread, so senders and readers that block run on
 * other threads. Raw sockets, a hand-written lock file and a forked child set up the states that a
 * proper start would not produce.
 */
#include "platform/single_instance/single_instance.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// Searches give up fast (nothing asserts on how fast); sends and receives are generous,
// so a loaded machine never cuts a proper message off. Tests that need a time-out to fire
// ask for a short one.
SingleInstanceTiming quick(std::chrono::milliseconds sendTimeout = 20s, std::chrono::milliseconds receiveTimeout = 20s)
{
    SingleInstanceTiming t;
    t.searchPasses = 3;
    t.passInterval = 10ms;
    t.sendTimeout = sendTimeout;
    t.receiveTimeout = receiveTimeout;
    return t;
}

// One message as the handler saw it, kept so that the test can compare it after the callback has
// returned.
struct Received {
    quint32 tag = 0;
    QByteArray payload;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    // Only the parent exists at first. The SingleInstance constructor has to make this folder, and
    // a test that needs it earlier makes it itself.
    QString dir() const { return root.path() + QStringLiteral("/veltrano"); }

    // The sending side blocks, so it runs on a thread while this one serves the socket.
    std::optional<quint32> sendFromAnotherStart(quint32 tag, QByteArray payload)
    {
        auto sent = std::async(std::launch::async, [this, tag, payload] {
            SingleInstance later(dir(), quick());
            // 99 and 98 tell which step failed before anything was sent: 99 when the lock was not
            // held by another instance, 98 when no window was found. An empty optional can then
            // only come from sendMessage.
            if (later.claim() != SingleInstance::Claim::running)
                return std::optional<quint32>(99);
            auto window = later.findMainWindow();
            if (!window)
                return std::optional<quint32>(98);
            return later.sendMessage(*window, tag, payload);
        });
        // Waiting in get() first would block the thread that has to serve the socket, so the
        // future is polled until it is ready.
        EXPECT_TRUE(waitUntil([&] { return sent.wait_for(0s) == std::future_status::ready; }));
        return sent.get();
    }

    // A raw peer on the socket, for what a well-behaved start never sends.
    int rawConnect()
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(SingleInstance::socketPath(dir()));
        // The address was zeroed above, which supplies the NUL after the copied path.
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        // The caller owns the descriptor and closes it.
        return fd;
    }

    QTemporaryDir root;
};

TEST_F(SingleInstanceTest, MakesAPrivateDirectoryAndTakesTheLockOnce)
{
    SingleInstance first(dir(), quick());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir()).constData(), &st), 0);
    // The mask leaves only the permission bits, as st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(first.claim(), SingleInstance::Claim::first);
    EXPECT_TRUE(first.holdsLock());

    // Both objects live in this one process, so the lock has to exclude a second object and not
    // just a second process.
    SingleInstance second(dir(), quick());
    EXPECT_EQ(second.claim(), SingleInstance::Claim::running);
    EXPECT_FALSE(second.listen([](quint32, const QByteArray &) { return 1u; }));
    // Nobody listens yet: the search gives up after its passes.
    EXPECT_FALSE(second.findMainWindow().has_value());
}

TEST_F(SingleInstanceTest, LoosePermissionsAreTightenedAndASymlinkIsRefused)
{
    ASSERT_TRUE(QDir().mkpath(dir()));
    ASSERT_EQ(::chmod(QFile::encodeName(dir()).constData(), 0777), 0);
    // Constructing the object is enough to tighten 0777 to 0700; no claim is made here.
    SingleInstance loose(dir(), quick());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The target is a proper 0700 folder by now, so the refusal can only be due to the link
    // itself.
    const QString link = root.path() + QStringLiteral("/linked");
    ASSERT_TRUE(QFile::link(dir(), link));
    SingleInstance viaLink(link, quick());
    EXPECT_EQ(viaLink.claim(), SingleInstance::Claim::unavailable);
    EXPECT_FALSE(viaLink.findMainWindow().has_value());
}

TEST_F(SingleInstanceTest, ALockLeftByADeadProcessIsTakenOverWithItsSocket)
{
    ASSERT_TRUE(QDir().mkpath(dir()));
    // A crashed instance: its lock names a process that is gone, its socket has no listener.
    const pid_t child = ::fork();
    // _exit leaves the child without running the exit handlers it shares with the test program.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // Reaping the child matters: until then it is a zombie whose process id still exists, and the
    // lock would not look abandoned.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    {
        QFile lock(SingleInstance::lockFilePath(dir()));
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(child) + "\nveltrano_app\n\n\n\n");
    }
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(SingleInstance::socketPath(dir()));
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        // bind() creates the socket file and close() does not remove it, so the path stays behind
        // with nobody listening.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(QFileInfo::exists(SingleInstance::socketPath(dir())));

    SingleInstance next(dir(), quick());
    EXPECT_EQ(next.claim(), SingleInstance::Claim::first);
    // The claim has already removed the old socket, before listen() is called. Binding to a path
    // that exists fails with EADDRINUSE.
    EXPECT_FALSE(QFileInfo::exists(SingleInstance::socketPath(dir())));
    EXPECT_TRUE(next.listen([](quint32, const QByteArray &) { return 1u; }));
}

TEST_F(SingleInstanceTest, AMessageReachesTheHandlerAndItsResultComesBack)
{
    SingleInstance running(dir(), quick());
    ASSERT_EQ(running.claim(), SingleInstance::Claim::first);
    std::vector<Received> received;
    // The result depends on the tag, so an answer of 1 or 0 shows both that the tag arrived intact
    // and that the handler's own value came back.
    ASSERT_TRUE(running.listen([&](quint32 tag, const QByteArray &payload) {
        received.push_back({tag, payload});
        return tag == 0x5658304C ? 1u : 0u;
    }));
    EXPECT_TRUE(QFileInfo::exists(SingleInstance::socketPath(dir())));

    // The length is given because the constructor would otherwise stop at the NUL and send only
    // "a".
    EXPECT_EQ(sendFromAnotherStart(0x5658304C, QByteArray("a\0b", 3)), 1u);
    EXPECT_EQ(sendFromAnotherStart(0x5658304C, QByteArray()), 1u);
    EXPECT_EQ(sendFromAnotherStart(0x12345678, QByteArray("x")), 0u);
    // 1 MiB is more than a Linux socket buffer holds by default, so the receiver has to put the
    // message together from several reads.
    const QByteArray large(1 << 20, 'z');
    EXPECT_EQ(sendFromAnotherStart(0x5658304C, large), 1u);

    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].payload, QByteArray("a\0b", 3));
    EXPECT_TRUE(received[1].payload.isEmpty());
    EXPECT_EQ(received[2].tag, 0x12345678u);
    EXPECT_EQ(received[3].payload, large);

    running.stopListening();
    EXPECT_FALSE(QFileInfo::exists(SingleInstance::socketPath(dir())));
}

TEST_F(SingleInstanceTest, BadPeersAreAnsweredOrDroppedWithoutReachingTheHandler)
{
    // The receive time-out is short because the stalled peer below is dropped only when it fires.
    SingleInstance running(dir(), quick(20s, 500ms));
    ASSERT_EQ(running.claim(), SingleInstance::Claim::first);
    int calls = 0;
    ASSERT_TRUE(running.listen([&](quint32, const QByteArray &) { return quint32(++calls); }));

    // A length past the limit is refused from the header alone.
    int oversized = rawConnect();
    char header[8];
    // The header is eight bytes: the tag, then the payload length, both 32-bit big-endian. No
    // payload follows this one.
    qToBigEndian<quint32>(0x5658304C, header);
    qToBigEndian<quint32>(quint32(kMaxInstanceMessageBytes + 1), header + 4);
    ASSERT_EQ(::write(oversized, header, 8), 8);

    // A peer that stops halfway is cut off.
    int stalled = rawConnect();
    // Three of the eight header bytes, so not even the tag is complete.
    ASSERT_EQ(::write(stalled, header, 3), 3);

    const auto readAll = [](int fd) {
        QByteArray got;
        char buffer[16];
        ssize_t n;
        // Reads until the instance closes the connection (0) or an error ends it (-1), so a
        // finished future also shows that the peer was dropped.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            got.append(buffer, n);
        return got;
    };
    auto oversizedAnswer = std::async(std::launch::async, readAll, oversized);
    auto stalledAnswer = std::async(std::launch::async, readAll, stalled);
    ASSERT_TRUE(waitUntil([&] {
        return oversizedAnswer.wait_for(0s) == std::future_status::ready
            && stalledAnswer.wait_for(0s) == std::future_status::ready;
    }));
    // The refused peer gets four zero bytes, a result of 0; the stalled one gets no answer at all
    // before the close.
    EXPECT_EQ(oversizedAnswer.get().toHex(), QByteArray("00000000"));
    EXPECT_TRUE(stalledAnswer.get().isEmpty());
    ::close(oversized);
    ::close(stalled);
    EXPECT_EQ(calls, 0);

    // And the window still answers a proper start.
    EXPECT_EQ(sendFromAnotherStart(0x5658304C, QByteArray("ok")), 1u);
}

TEST_F(SingleInstanceTest, ManyHalfSentMessagesHoldABoundedAmountAndAFreshStartStillGetsThrough)
{
    // Both time-outs are far longer than the two seconds of sending below, so it is the limits and
    // not a time-out that keep the amounts down.
    SingleInstance running(dir(), quick(20s, 20s));
    ASSERT_EQ(running.claim(), SingleInstance::Claim::first);
    int calls = 0;
    ASSERT_TRUE(running.listen([&](quint32, const QByteArray &) { return quint32(++calls); }));

    // Each peer announces a message of the largest size and sends 2 MiB of it, then stops.
    char header[8];
    qToBigEndian<quint32>(0x5658304C, header);
    qToBigEndian<quint32>(quint32(kMaxInstanceMessageBytes), header + 4);
    const QByteArray half(2 * 1024 * 1024, 'p');
    std::vector<int> peers;
    // Three times as many peers as there are slots. They do not block, since this thread also has
    // to serve the receiving side.
    for (int i = 0; i < 3 * kMaxInstanceConnections; ++i) {
        const int fd = rawConnect();
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        EXPECT_EQ(::write(fd, header, 8), 8);
        peers.push_back(fd);
    }
    std::vector<qsizetype> sent(peers.size(), 0);
    qsizetype mostHeld = 0;
    int mostConnections = 0;
    waitUntil(
        [&] {
            for (size_t i = 0; i < peers.size(); ++i) {
                if (sent[i] < half.size()) {
                    // The instance may already have closed this peer; without MSG_NOSIGNAL the
                    // resulting SIGPIPE would end the test program. A short send resumes at
                    // sent[i], and a failed one leaves it unchanged.
                    const ssize_t n = ::send(peers[i], half.constData() + sent[i], size_t(half.size() - sent[i]),
                                             MSG_NOSIGNAL);
                    if (n > 0)
                        sent[i] += n;
                }
            }
            mostHeld = std::max(mostHeld, running.bytesHeld());
            mostConnections = std::max(mostConnections, running.connectionCount());
            // Never satisfied on purpose: waitUntil then runs for its full two seconds, sending
            // and sampling the peaks in each round.
            return false;
        },
        2s);
    // Without this check the two limits below would also hold for an instance that read nothing.
    EXPECT_GT(mostHeld, 0);
    EXPECT_LE(mostHeld, kMaxInstanceBytesHeld);
    EXPECT_LE(mostConnections, kMaxInstanceConnections);
    EXPECT_EQ(calls, 0);

    // A real start, with every slot taken by a stalled peer, is answered.
    EXPECT_EQ(sendFromAnotherStart(0x5658304C, QByteArray("open this")), 1u);
    for (int fd : peers)
        ::close(fd);
    // Once the peers have closed, every slot and every held byte has to be given back.
    EXPECT_TRUE(waitUntil([&] { return running.connectionCount() == 0 && running.bytesHeld() == 0; }));
}

TEST_F(SingleInstanceTest, AReceiverThatNeverAnswersTimesTheSenderOut)
{
    // Holds the lock but never calls listen(), which leaves the socket path free for the raw
    // listener below.
    SingleInstance running(dir(), quick());
    ASSERT_EQ(running.claim(), SingleInstance::Claim::first);
    // A listener that accepts connections in the kernel but never reads them, as a hung
    // instance would.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(SingleInstance::socketPath(dir()));
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);

    SingleInstance later(dir(), quick(300ms));
    ASSERT_EQ(later.claim(), SingleInstance::Claim::running);
    auto window = later.findMainWindow();
    ASSERT_TRUE(window.has_value());
    // The one-byte message fits in the socket buffer, so it is the wait for the answer that runs
    // out after 300 ms. An empty optional keeps "no answer" apart from a handler's result of 0.
    EXPECT_EQ(later.sendMessage(*window, 0x5658304C, QByteArray("a")), std::nullopt);
    ::close(fd);
}

} // namespace
} // namespace vx
