// The pool of large body buffers: what it hands out, what it takes back and what it makes ready.
#include "base/block_buffers.h"
#include "base/http_send.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

using namespace vx;
using namespace vx::test;

namespace {

constexpr qsizetype kMiB = 1024 * 1024;

// Every page of the first `size` bytes of the buffer's room is in memory.
bool faultedIn(const QByteArray &bytes, qsizetype size)
{
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> pages(size_t((size + page - 1) / page));
    if (::mincore(const_cast<char *>(bytes.constData()), size_t(size), pages.data()) != 0)
        return false;
    return std::all_of(pages.begin(), pages.end(), [](unsigned char in) { return (in & 1) != 0; });
}

} // namespace

// A buffer taken back is handed out again empty: a body gathered in it is that body alone, however
// little of the room it takes, and nothing of what the buffer held before shows.
TEST(BlockBuffers, ABufferTakenBackGathersOnlyTheNextBody)
{
    BlockBuffers pool(8 * kMiB, 60000, 0);
    QByteArray used = pool.take(2 * kMiB);
    ASSERT_EQ(quintptr(used.constData()) % quintptr(kHugePageBytes), 0u);
    used.fill('\xee', 2 * kMiB);
    const char *room = used.constData();
    pool.give(std::move(used));
    ASSERT_EQ(pool.readyCount(), 1);

    BufferedBodyStream stream("the next body");
    const QByteArray body = runTask(
        readBody(stream, 8 * kMiB, 200, {}, 2 * kMiB, std::shared_ptr<BlockBuffers>(&pool, [](BlockBuffers *) {})));
    EXPECT_EQ(body, QByteArray("the next body"));
    EXPECT_EQ(body.constData(), room) << "gathered in the buffer taken back";
    EXPECT_EQ(pool.readyCount(), 0);
}

// Only a buffer of the pool's size that nobody else holds comes back; the others are let go.
TEST(BlockBuffers, OnlyAnUnsharedBufferOfTheSizeAskedComesBack)
{
    BlockBuffers pool(8 * kMiB, 60000, 0);
    QByteArray held = pool.take(2 * kMiB);
    held.fill('h', 2 * kMiB);
    const QByteArray response = held; // a response still writing it
    pool.give(held);
    EXPECT_EQ(pool.readyCount(), 0) << "a buffer still held elsewhere";
    EXPECT_EQ(response, QByteArray(2 * kMiB, 'h')) << "and its bytes untouched";

    pool.give(QByteArray(2 * kMiB, 'p'));
    EXPECT_EQ(pool.readyCount(), 0) << "a buffer the pool did not make";

    QByteArray larger = pool.take(4 * kMiB);
    pool.take(2 * kMiB); // the size asked now
    pool.give(std::move(larger));
    EXPECT_EQ(pool.readyCount(), 0) << "a buffer of another size";

    for (int i = 0; i < 6; ++i)
        pool.give(pool.take(2 * kMiB));
    QList<QByteArray> taken;
    for (int i = 0; i < 6; ++i)
        taken.append(pool.take(2 * kMiB));
    for (QByteArray &bytes : taken)
        pool.give(std::move(bytes));
    EXPECT_EQ(pool.readyCount(), 4) << "no more than the ready memory is kept";
}

// Buffers of the size asked last are made ready, their memory faulted in, and let go again once
// takes stop; a smaller body gets a plain buffer.
TEST(BlockBuffers, BuffersAreMadeReadyAheadAndLetGoWhenTakesStop)
{
    BlockBuffers pool(8 * kMiB, 300, 2);
    const QByteArray small = pool.take(100 * 1024);
    EXPECT_GE(small.capacity(), 100 * 1024);
    EXPECT_EQ(pool.readyCount(), 0) << "small bodies make nothing ready";

    const QByteArray first = pool.take(2 * kMiB);
    ASSERT_TRUE(waitUntil([&] { return pool.readyCount() == 4; }));
    const QByteArray ready = pool.take(2 * kMiB);
    EXPECT_TRUE(ready.isEmpty());
    EXPECT_EQ(quintptr(ready.constData()) % quintptr(kHugePageBytes), 0u);
    EXPECT_TRUE(faultedIn(ready, 2 * kMiB));

    const QByteArray larger = pool.take(3 * kMiB);
    ASSERT_TRUE(waitUntil([&] { return pool.readyCount() == 2; })) << "two of 4 MiB in 8 MiB";
    ASSERT_TRUE(waitUntil([&] { return pool.readyCount() == 0; }, std::chrono::seconds(5)))
        << "the ready memory goes when nothing is taken";
}
