// libFuzzer target: the fragmented MP4 cursor over a file in memory. Two plans (the second may
// jump and make an island), then every copied part fetched; the plan's parts must stay inside
// the file, in order, and add up to its size.
#include "src/media/fmp4_cursor.h"

#include <QByteArray>

#include <cmath>
#include <cstdlib>

namespace {

QCoro::Task<void> planTwice(vx::Fmp4Cursor &cursor, vx::Fmp4Reader reader, double second)
{
    try {
        for (const auto &[start, end, jump] : {std::tuple{0.0, 2.0, 0.0}, std::tuple{second, second + 5, 1.0}}) {
            auto planning = cursor.plan(reader, start, end, jump);
            const vx::Fmp4WindowPlan plan = co_await std::move(planning);
            int64_t total = plan.init.size();
            int64_t last = 0;
            for (const vx::Fmp4Part &part : plan.parts) {
                if (part.start < last || part.end <= part.start || part.end > cursor.size())
                    std::abort();
                last = part.end;
                total += part.end - part.start;
                if (part.copy) {
                    auto copying = cursor.copy(reader, part.start, part.end);
                    if ((co_await std::move(copying)).size() != part.end - part.start)
                        std::abort();
                }
            }
            if (total != plan.bytes())
                std::abort();
        }
    } catch (const vx::Fmp4Unusable &) {
    } catch (const vx::Fmp4BudgetExceeded &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The memory reader answers at once, so the whole plan runs without an event loop.
    const vx::Fmp4Reader reader = [bytes](int64_t start, int64_t end) -> QCoro::Task<QByteArray> {
        co_return bytes.mid(qsizetype(start), qsizetype(end - start));
    };
    vx::Fmp4Cursor cursor(bytes.size());
    const double second = size ? double(data[size - 1]) : 0;
    auto task = planTwice(cursor, reader, second);
    if (!task.isReady())
        std::abort();
    return 0;
}
