/*
 * Collects what can be told about a file whose playback failed, without letting a stuck file
 * system hold up the caller. The coroutine starts a read on a small private pool and waits for it
 * under a time limit. Worker and caller share a notes object behind a mutex; sealing it ends the
 * worker's influence and yields a copy. The facts are then built from that copy, with the header
 * matched against known signatures, and from the path. The read step can be swapped, which is why
 * it is fetched under a lock for each call.
 */
#include "src/media/local_file_facts.h"

#include "base/with_timeout.h"
#include "base/worker.h"
#include "src/media/byte_range_source.h"
#include "src/store/local_paths.h"

#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

namespace vx {

namespace {

constexpr int64_t kMiB = 1048576;
// How many leading bytes each text view of the header looks at.
constexpr qsizetype kTrimmedViewBytes = 16;
// Twelve bytes reach the end of a RIFF form type (bytes 8 to 11) and of an atom name (bytes 4 to
// 7).
constexpr qsizetype kRawViewBytes = 12;
constexpr qsizetype kMagicBytes = 8;
constexpr qsizetype kPrintableMagicBytes = 4;
// A transport stream packet, and the same with the 4-byte time code of a Blu-ray stream.
constexpr qsizetype kTsPacket = 188;
constexpr qsizetype kM2tsPacket = 192;
constexpr uint8_t kTsSync = 0x47;

// Input shorter than the signature is no match. The cast matters where char is signed: 0xA3 would
// be negative there and never equal the unsigned value.
bool beginsWith(const QByteArray &bytes, std::initializer_list<uint8_t> signature)
{
    if (bytes.size() < qsizetype(signature.size()))
        return false;
    qsizetype i = 0;
    for (uint8_t b : signature) {
        if (uint8_t(bytes[i++]) != b)
            return false;
    }
    return true;
}

// Does no bounds check, so callers must compare the size first.
uint8_t byteAt(const QByteArray &bytes, qsizetype i)
{
    return uint8_t(bytes[i]);
}

// The first bytes as Latin-1 text without leading blanks (the no-break space included), in
// lower case: markup and box names may follow blank lines and come in either case.
QString trimmedView(const QByteArray &bytes)
{
    QString text = QString::fromLatin1(bytes.left(kTrimmedViewBytes));
    qsizetype start = 0;
    while (start < text.size()) {
        const char16_t c = text[start].unicode();
        if (c != u'\t' && c != u'\n' && c != 0x0B && c != 0x0C && c != u'\r' && c != u' ' && c != 0xA0)
            break;
        ++start;
    }
    return text.mid(start).toLower();
}

// The first match wins, so specific forms stand before general ones. Some tests use the trimmed
// lower-case view, the others the untouched bytes, where offsets count from the real start of the
// file.
QString headerKind(const QByteArray &bytes)
{
    const QString trimmed = trimmedView(bytes);
    const QByteArray raw = bytes.left(kRawViewBytes);
    const qsizetype n = bytes.size();

    if (beginsWith(bytes, {0x1A, 0x45, 0xDF, 0xA3}))
        return QStringLiteral("ebml");
    // The box name follows a four-byte box size: 00 00 00 20 and then "ftyp".
    if (trimmed.size() >= 8 && QStringView(trimmed).mid(4, 4) == u"ftyp")
        return QStringLiteral("isobmff");
    // Has to precede the general RIFF test below, which would answer "riff_other" for an AVI file.
    if (trimmed.startsWith(u"riff") && QStringView(trimmed).mid(8, 4) == u"avi ")
        return QStringLiteral("avi");
    for (const char16_t *tag : {u"<!doctype", u"<html", u"<head", u"<body"}) {
        if (trimmed.startsWith(QStringView(tag)))
            return QStringLiteral("html");
    }
    // The size test comes first to keep begin() + 16 within the data.
    if (n >= 16 && std::all_of(bytes.begin(), bytes.begin() + 16, [](char c) { return c == 0; }))
        return QStringLiteral("zero_prefix");
    if (beginsWith(bytes, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}))
        return QStringLiteral("asf");
    if (beginsWith(bytes, {0x46, 0x4C, 0x56, 0x01}))
        return QStringLiteral("flv");
    if (beginsWith(bytes, {0x00, 0x00, 0x01, 0xBA}))
        return QStringLiteral("mpeg_ps");
    if (beginsWith(bytes, {0x2E, 0x52, 0x4D, 0x46}))
        return QStringLiteral("realmedia");
    // One 0x47 proves little, being also the letter "G", so a second is required one packet later.
    // Reading index 188 takes at least 189 bytes.
    if (n > kTsPacket && byteAt(bytes, 0) == kTsSync && byteAt(bytes, kTsPacket) == kTsSync)
        return QStringLiteral("mpegts");
    // The time code puts the sync bytes at 4 and 196, so 197 bytes are needed. The 200 bytes of
    // kLocalFactsReadBytes cover this; a limit below 197 would lose this kind.
    if (n > 4 + kM2tsPacket && byteAt(bytes, 4) == kTsSync && byteAt(bytes, 4 + kM2tsPacket) == kTsSync)
        return QStringLiteral("m2ts");
    if (beginsWith(bytes, {0x00, 0x00, 0x01, 0xB3}))
        return QStringLiteral("mpeg_es");
    if (raw.startsWith("RIFF"))
        return raw.size() > 8 && raw.mid(8, 4) == "WAVE" ? QStringLiteral("riff_wave") : QStringLiteral("riff_other");
    if (raw.startsWith("OggS"))
        return QStringLiteral("ogg");
    if (beginsWith(bytes, {0x06, 0x0E, 0x2B, 0x34}))
        return QStringLiteral("mxf");
    if (beginsWith(bytes, {0x1F, 0x07, 0x00}))
        return QStringLiteral("dv");
    if (raw.startsWith("ID3"))
        return QStringLiteral("id3");
    if (raw.startsWith("fLaC"))
        return QStringLiteral("flac");
    if (beginsWith(bytes, {0xFF, 0xD8, 0xFF}) || beginsWith(bytes, {0x89, 0x50, 0x4E, 0x47}) || raw.startsWith("GIF8"))
        return QStringLiteral("image");
    // An MPEG audio frame opens with eleven set bits: 0xFF and the top three bits of the next
    // byte, hence 0xE0 as the lower bound. FF FB passes.
    if (n >= 2 && byteAt(bytes, 0) == 0xFF && byteAt(bytes, 1) >= 0xE0)
        return QStringLiteral("mpeg_audio");
    if (beginsWith(bytes, {'P', 'K', 0x03, 0x04}) || raw.startsWith("Rar!")
        || beginsWith(bytes, {0x37, 0x7A, 0xBC, 0xAF}))
        return QStringLiteral("archive");
    if (n < 8)
        return QStringLiteral("unknown");
    // Covers QuickTime files that start with another atom than "ftyp". The name is compared in its
    // exact case.
    const QByteArray atom = raw.mid(4, 4);
    for (const char *name : {"moov", "mdat", "wide", "free", "skip", "pnot"}) {
        if (atom == name)
            return QStringLiteral("qt_atom");
    }
    return QStringLiteral("unknown");
}

void readHead(const QString &path, detail::LocalFileNotes &notes)
{
    // The source closes its descriptor when it goes, also when the read throws.
    const std::unique_ptr<FileByteRangeSource> source = FileByteRangeSource::open(path);
    const int64_t size = source->size();
    // Noted before the read, so the size survives when reading the bytes fails.
    notes.noteSize(size);
    notes.noteHead(source->readBlocking(0, std::min(size, kLocalFactsReadBytes)));
    source->close();
}

std::mutex &readMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hold readMutex() while using the returned reference; it guards this function object.
detail::LocalFactsRead &readOverride()
{
    static detail::LocalFactsRead read;
    return read;
}

// Returns a copy made under the lock, so a worker keeps its own function even if a test swaps the
// override meanwhile.
detail::LocalFactsRead currentRead()
{
    std::lock_guard lock(readMutex());
    return readOverride() ? readOverride() : detail::LocalFactsRead(readHead);
}

// Reads that hang on a dead file system hold their thread; they must not hold a shared pool's.
QThreadPool &factsPool()
{
    // The pool is never deleted, because QThreadPool's destructor waits for its threads and a hung
    // read would then block the exit. At most four reads run at once; further ones queue while
    // their callers' time limit runs.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

} // namespace

namespace detail {

void LocalFileNotes::noteSize(int64_t size)
{
    // Testing the seal and writing happen under one lock, so a note is either in the snapshot or
    // dropped.
    std::lock_guard lock(_mutex);
    if (!_sealed)
        _notes.size = size;
}

void LocalFileNotes::noteHead(QByteArray head)
{
    std::lock_guard lock(_mutex);
    if (!_sealed)
        _notes.head = std::move(head);
}

LocalFileNotes::Snapshot LocalFileNotes::seal()
{
    std::lock_guard lock(_mutex);
    _sealed = true;
    return _notes;
}

// Hands back the previous override so that a test can restore it. Reads already started are not
// affected.
LocalFactsRead setLocalFactsReadForTesting(LocalFactsRead read)
{
    std::lock_guard lock(readMutex());
    return std::exchange(readOverride(), std::move(read));
}

} // namespace detail

QString localHeaderKind(const QByteArray &bytes)
{
    return headerKind(bytes);
}

QString localFileMagic(const QByteArray &bytes)
{
    QByteArray head = bytes.left(kMagicBytes);
    // All of the up to eight bytes must be printable for the shortening: "hello world" gives
    // "68656c6c". Fewer than four bytes are written out in full, so "abc" gives "616263".
    if (head.size() >= kPrintableMagicBytes
        && std::all_of(head.begin(), head.end(), [](char c) { return uint8_t(c) >= 32 && uint8_t(c) <= 126; }))
        head = head.left(kPrintableMagicBytes);
    return QString::fromLatin1(head.toHex());
}

// Expects a bare file name. "Movie.MKV" gives "mkv", "archive." gives "none", and "a.jpeg2000"
// gives nothing, as its ending has eight characters.
std::optional<QString> localRawExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    QString extension = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    if (extension.isEmpty())
        extension = QStringLiteral("none");
    static const QRegularExpression acceptable(QStringLiteral("^(?:[a-z0-9]{1,5}|none)\\z"));
    if (!acceptable.match(extension).hasMatch())
        return std::nullopt;
    return extension;
}

// Path and container are taken by value because they are used after the wait; the clock is a
// reference and must outlive the task.
QCoro::Task<MetricProps> localFailureFileFacts(QString path, QString container, Clock &clock)
{
    using namespace file_facts_key;
    MetricProps facts;
    const bool content = isContentSource(path);
    facts.append({QString::fromLatin1(kFileOrigin), content ? QStringLiteral("content") : QStringLiteral("path")});

    detail::LocalFileNotes::Snapshot notes;
    // No host on this platform serves content sources: their read fails at once.
    if (!content) {
        // Shared ownership keeps the notes alive for a worker that finishes after this coroutine
        // has returned.
        auto shared = std::make_shared<detail::LocalFileNotes>();
        detail::LocalFactsRead read = currentRead();
        QFuture<bool> future = QtConcurrent::run(&factsPool(), [read, path, shared] {
            try {
                read(path, *shared);
            } catch (...) {
                // What was noted before the failure stays usable.
            }
            return true;
        });
        try {
            QCoro::Task<bool> worker = awaitWorker(std::move(future));
            co_await withTimeout(std::move(worker), std::chrono::milliseconds(kLocalFactsTimeoutMs), clock);
        } catch (...) {
            // The time limit: the worker keeps going, but nothing it notes from now on is used.
        }
        // Sealed on every outcome, since after a timeout the worker may still be writing.
        notes = shared->seal();
    }

    // Rounds up: 1 byte gives 1, 1048577 bytes give 2, and an empty file gives 0.
    if (notes.size && *notes.size >= 0)
        facts.append({QString::fromLatin1(kSizeMiB), qlonglong((*notes.size + kMiB - 1) / kMiB)});
    // A missing head means the read never got that far and adds no fact. An empty one still
    // reports "unknown", but without a magic.
    if (notes.head) {
        const QString kind = localHeaderKind(*notes.head);
        facts.append({QString::fromLatin1(kFileHeaderKind), kind});
        if (kind == QLatin1String("unknown") && !notes.head->isEmpty())
            facts.append({QString::fromLatin1(kFileMagic), localFileMagic(*notes.head)});
    }
    if (container == QLatin1String("other")) {
        if (const std::optional<QString> extension = localRawExtension(localFileName(path)))
            facts.append({QString::fromLatin1(kFileExt), *extension});
    }
    co_return facts;
}

} // namespace vx
