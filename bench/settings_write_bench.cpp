// Writing a settings file of many keys: every change rewrites the whole file on the writer
// thread, with every other state file queued behind it, so a write must stay linear in the
// number of keys (100,000 keys in well under a second).
#include "src/store/preferences_store.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

void BM_SettingsWrite(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    // The keys come from a file, as they would at a start: setting them one by one would time
    // the store's bookkeeping of each change instead.
    const int keys = int(state.range(0));
    QByteArray text = "{";
    for (int i = 0; i < keys; ++i)
        text += (i ? ",\"vx.key." : "\"vx.key.") + QByteArray::number(i) + "\":" + QByteArray::number(i);
    text += "}";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        state.SkipWithError("cannot write the settings file");
        return;
    }
    file.close();
    const auto store = vx::PreferencesStore::open(path);
    int64_t round = 0;
    for (auto _ : state) {
        store->setInt(QStringLiteral("vx.key.0"), ++round);
        benchmark::DoNotOptimize(store->flush());
    }
    state.counters["keys"] = double(keys);
}
BENCHMARK(BM_SettingsWrite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
