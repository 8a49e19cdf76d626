// The state-file writer: jobs run on its own thread in the order handed over, the newest content
// of a whole file replaces a write of it that has not started, and a failed write is reported to
// its caller and on the debug console while the file keeps what it had.
#include "base/atomic_file.h"
#include "base/state_file_writer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vx {
namespace {

// A file that cannot be opened reads as empty bytes, so a missing file and an empty one look the
// same here.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Qt's message handler is a plain function pointer, so its lambda can capture nothing and the
// lines live in statics. Constructing a second capture clears the lines of the first. The mutex is
// needed because messages may come from the writer thread while the test reads.
struct DebugCapture {
    static inline std::mutex mutex;
    static inline QStringList lines;
    QtMessageHandler previous;
    DebugCapture()
    {
        std::lock_guard lock(mutex);
        lines.clear();
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            std::lock_guard lock(mutex);
            lines.append(text);
        });
    }
    ~DebugCapture() { qInstallMessageHandler(previous); }
};

// The destructor installs an empty hook rather than the previous one, so guards do not nest.
// Whatever the hook captures by reference must be declared before the guard, so that it outlives
// it.
struct HookGuard {
    explicit HookGuard(SaveFaultHook hook) { setSaveFaultHook(std::move(hook)); }
    ~HookGuard() { setSaveFaultHook({}); }
};

// Holds the writer on a job of its own until released, so what is queued behind it waits.
struct Gate {
    std::promise<void> open;
    // Declared after the promise because its initializer uses it.
    std::shared_future<void> opened = open.get_future().share();
    QFuture<bool> job;
    Gate(StateFileWriter &writer, const QString &file)
    {
        // The job takes its own copy of the shared future, so it never touches the Gate and may
        // outlive it. Were the Gate destroyed unopened, the broken promise would still end the
        // wait.
        auto waitFor = opened;
        job = writer.run(file, [waitFor] {
            waitFor.wait();
            return true;
        });
    }
};

TEST(StateFileWriter, KeepsTheOrderOfEachFileAndWritesOffTheCallersThread)
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.json"));
    const QString b = dir.filePath(QStringLiteral("b.json"));
    std::mutex mutex;
    std::vector<QString> opened;
    bool everOnWriter = true;
    HookGuard hook([&](SaveStep step, const QString &file) {
        if (step == SaveStep::open) {
            std::lock_guard lock(mutex);
            opened.push_back(file);
            everOnWriter = everOnWriter && StateFileWriter::onWriterThread();
        }
        // Zero lets the step go ahead; an errno value makes it fail.
        return 0;
    });

    StateFileWriter writer;
    std::vector<QByteArray> log;
    std::vector<QFuture<bool>> results;
    for (int i = 0; i < 50; ++i) {
        // Odd numbers go to a and even ones to b, so the last contents are 49 and 48.
        results.push_back(writer.write(i % 2 ? a : b, QByteArray::number(i)));
        // An append job between the whole-file writes runs in its place too.
        results.push_back(writer.run(a, [&log, i] {
            log.push_back(QByteArray::number(i));
            return true;
        }));
    }
    writer.waitForIdle();
    for (QFuture<bool> &result : results) {
        // Checked before result(), which would block and hide a wait that returned too early.
        ASSERT_TRUE(result.isFinished());
        EXPECT_TRUE(result.result());
    }
    EXPECT_EQ(readAll(a), "49");
    EXPECT_EQ(readAll(b), "48");
    ASSERT_EQ(log.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(log[size_t(i)], QByteArray::number(i));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(everOnWriter);
    EXPECT_FALSE(StateFileWriter::onWriterThread());
}

TEST(StateFileWriter, TheNewestContentReplacesAWriteThatHasNotStarted)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.json"));
    int opens = 0;
    HookGuard hook([&](SaveStep step, const QString &) {
        opens += step == SaveStep::open;
        return 0;
    });
    StateFileWriter writer;
    // With the writer held, all three writes are queued before any can start. The file is then
    // opened once, for "3", and that single write answers all three futures.
    Gate gate(writer, file);
    QFuture<bool> first = writer.write(file, "1");
    QFuture<bool> second = writer.write(file, "2");
    QFuture<bool> third = writer.write(file, "3");
    gate.open.set_value();
    writer.waitForFile(file);
    EXPECT_EQ(readAll(file), "3");
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(first.result() && second.result() && third.result());
}

TEST(StateFileWriter, AFailedWriteIsReportedAndTheFileKeepsWhatItHad)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("library.json"));
    StateFileWriter writer;
    // Waiting for the result puts the old content on disk before the fault is set.
    ASSERT_TRUE(writer.write(file, "[\"old\"]").result());

    DebugCapture capture;
    {
        HookGuard hook([](SaveStep step, const QString &) { return step == SaveStep::sync ? EIO : 0; });
        // The result is awaited inside this scope, so the hook is still set when the write reaches
        // its sync step and gone for the later writes.
        QFuture<bool> failed = writer.write(file, "[\"new\"]");
        EXPECT_FALSE(failed.result());
    }
    EXPECT_EQ(readAll(file), "[\"old\"]");
    EXPECT_FALSE(QFile::exists(file + QStringLiteral(".tmp")));
    {
        // The scope ends the lock before the next job: a message logged by the writer would
        // otherwise wait for this mutex while the test waits for the writer.
        std::lock_guard lock(DebugCapture::mutex);
        EXPECT_TRUE(DebugCapture::lines.contains(QStringLiteral("save library.json failed: %1 %2")
                                                     .arg(EIO)
                                                     .arg(QString::fromLocal8Bit(std::strerror(EIO)))))
            << DebugCapture::lines.join(u'\n').toStdString();
    }

    // A job that throws is a failed write too, and the writer goes on.
    QFuture<bool> thrown = writer.run(file, []() -> bool { throw std::runtime_error("disk gone"); });
    // The exception ends as a false result and is not rethrown to the caller.
    EXPECT_FALSE(thrown.result());
    EXPECT_TRUE(writer.write(file, "[\"next\"]").result());
    EXPECT_EQ(readAll(file), "[\"next\"]");
}

TEST(StateFileWriter, WhatIsQueuedAtTheEndIsStillWritten)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("late.json"));
    {
        // The scope makes the writer's destructor run before the file is read. Nothing waits for
        // the write explicitly, so the destructor has to finish the queue.
        StateFileWriter writer;
        Gate gate(writer, file);
        writer.write(file, "kept");
        gate.open.set_value();
    }
    EXPECT_EQ(readAll(file), "kept");
}

} // namespace
} // namespace vx
