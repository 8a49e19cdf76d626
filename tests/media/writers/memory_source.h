// A ByteRangeSource over bytes in memory that records what was asked of it, and can claim a
// larger size than it holds (a file cut short after it was opened) or fail on a chosen read.
#pragma once

#include "src/media/byte_range_source.h"

#include <QByteArray>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vx::test {

class SourceBroke : public std::runtime_error {
public:
    SourceBroke() : std::runtime_error("source broke") {}
};

class MemorySource final : public ByteRangeSource {
public:
    explicit MemorySource(QByteArray bytes, std::optional<int64_t> claimedSize = std::nullopt)
        : _bytes(std::move(bytes)), _size(claimedSize.value_or(_bytes.size()))
    {}

    int64_t size() const override { return _size; }

    QCoro::Task<QByteArray> read(int64_t start, int64_t end) override
    {
        if (start < 0 || end < start)
            throw std::invalid_argument("bad range");
        ranges.emplace_back(start, end);
        if (failOnRead && int64_t(ranges.size()) == *failOnRead)
            throw SourceBroke();
        bytesRead += end - start;
        const int64_t from = std::min<int64_t>(start, _bytes.size());
        const int64_t to = std::min<int64_t>(end, _bytes.size());
        co_return _bytes.mid(qsizetype(from), qsizetype(to - from));
    }

    void close() override { ++closes; }

    std::vector<std::pair<int64_t, int64_t>> ranges;
    int64_t bytesRead = 0;
    int closes = 0;
    std::optional<int64_t> failOnRead; // 1-based index of the read that throws

private:
    QByteArray _bytes;
    int64_t _size;
};

} // namespace vx::test
