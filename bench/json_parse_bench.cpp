// Parsing large JSON documents with the strict, depth-checked parser: a 2 MiB release
// configuration of 190,000 members (the cap of a cached configuration) must parse in well under
// 100 ms, and 320,000 empty objects (a hostile settings file) likewise. Next to it, the library's
// own parser without a depth check, the floor for this shape.
#include "base/json.h"

#include <QByteArray>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

namespace {

// {"00000":0,"00001":1,...}: 190,000 members, just under 2 MiB.
const QByteArray &manyMembers()
{
    static const QByteArray bytes = [] {
        QByteArray text = "{";
        for (int i = 0; i < 190000; ++i) {
            if (i > 0)
                text += ',';
            text += '"' + QByteArray::number(i, 36).rightJustified(5, '0') + "\":" + QByteArray::number(i % 10);
        }
        text += '}';
        return text;
    }();
    return bytes;
}

// [{},{},...]: 320,000 empty objects.
const QByteArray &manyEmptyObjects()
{
    static const QByteArray bytes = [] {
        QByteArray text = "{\"x\":[";
        for (int i = 0; i < 320000; ++i)
            text += i > 0 ? ",{}" : "{}";
        text += "]}";
        return text;
    }();
    return bytes;
}

void BM_OrderedMembers(benchmark::State &state)
{
    const QByteArray &bytes = manyMembers();
    for (auto _ : state)
        benchmark::DoNotOptimize(vx::parseOrderedJson(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
    state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_OrderedMembers)->Unit(benchmark::kMillisecond);

void BM_Members(benchmark::State &state)
{
    const QByteArray &bytes = manyMembers();
    for (auto _ : state)
        benchmark::DoNotOptimize(vx::parseJson(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}
BENCHMARK(BM_Members)->Unit(benchmark::kMillisecond);

void BM_EmptyObjects(benchmark::State &state)
{
    const QByteArray &bytes = manyEmptyObjects();
    for (auto _ : state)
        benchmark::DoNotOptimize(vx::parseOrderedJson(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}
BENCHMARK(BM_EmptyObjects)->Unit(benchmark::kMillisecond);

// The library's plain parser into its unordered value: no depth check, no member order.
void BM_LibraryPlainMembers(benchmark::State &state)
{
    const QByteArray &bytes = manyMembers();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(bytes.begin(), bytes.end()));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}
BENCHMARK(BM_LibraryPlainMembers)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
