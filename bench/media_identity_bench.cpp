// The media id of a 4 GiB sparse file: four 64 KiB samples read through the file source (each on
// a pool worker) and hashed; next to the same four reads done with plain pread and one SHA-256.
#include "base/run_blocking.h"
#include "src/media/media_identity.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

QString sparsePath()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath(QStringLiteral("sparse-4g.bin"));
        QFile file(p);
        if (file.open(QIODevice::WriteOnly)) {
            file.resize(int64_t(4) << 30);
            file.seek((int64_t(4) << 30) - 16);
            file.write("end of the file.");
        }
        return p;
    }();
    return path;
}

QString runIdentity(const QString &path)
{
    auto source = vx::FileByteRangeSource::open(path);
    const QString id = vx::runBlocking(vx::computeMediaIdentity(*source)).id;
    source->close();
    return id;
}

void BM_MediaIdentitySparse4GiB(benchmark::State &state)
{
    const QString path = sparsePath();
    runIdentity(path); // warm the page cache
    for (auto _ : state)
        benchmark::DoNotOptimize(runIdentity(path));
    state.counters["bytes read"] = 4.0 * 65536;
}

void BM_PlainPreadAndHash(benchmark::State &state)
{
    const QByteArray native = QFile::encodeName(sparsePath());
    const auto ranges = vx::fingerprintRanges(int64_t(4) << 30);
    QByteArray buffer(65536, Qt::Uninitialized);
    for (auto _ : state) {
        const int fd = ::open(native.constData(), O_RDONLY);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (const auto &range : ranges) {
            const ssize_t got = ::pread(fd, buffer.data(), size_t(range.end - range.start), off_t(range.start));
            hash.addData(QByteArrayView(buffer.constData(), got));
        }
        ::close(fd);
        benchmark::DoNotOptimize(hash.result());
    }
}

} // namespace

BENCHMARK(BM_MediaIdentitySparse4GiB)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_PlainPreadAndHash)->Unit(benchmark::kMicrosecond)->Repetitions(5);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
