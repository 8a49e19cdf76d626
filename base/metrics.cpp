/*
 * Turns each named mark and its properties into one line of JSON, sends it to the debug log and,
 * when a log file is set, queues it for the state-file writer's thread. mark() drives this: it
 * calls the event hook, reports values that have no exact JSON form, builds the line, passes it to
 * append() and then calls notifyChanged(). isPlain() decides what is reported and toJson() what is
 * written, so a type added to one belongs in the other. The two threads share one atomic flag per
 * path, through which a failed write stops file logging. Errors from the hook and the conversion
 * go to the error sink, not to the caller.
 */
#include "base/metrics.h"

#include "base/meta_type.h"
#include "base/state_file_writer.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace vx {

Q_LOGGING_CATEGORY(lcMetrics, "vx.metrics")

namespace {

// A log this much larger than the limit was not written by us alone; trimming reads only its tail.
constexpr int64_t kTrimReadLimit = 4 * kDiagnosticsLogMaxBytes;

bool isRealType(int type)
{
    return type == QMetaType::Double || type == QMetaType::Float;
}

// These become JSON null. A null QString inside a valid QVariant is not one of them: it is written
// as an empty string.
bool isNone(const QVariant &value)
{
    return !value.isValid() || value.typeId() == QMetaType::Nullptr;
}

// True when toJson() can write the value without loss of meaning. A container is plain only if
// every element is, at any depth, so an empty one is plain and a list holding one NaN is not.
bool isPlain(const QVariant &value)
{
    if (isNone(value))
        return true;
    const int type = value.typeId();
    if (type == QMetaType::QString || type == QMetaType::Bool || isIntegerMetaType(type)
        || type == QMetaType::QStringList)
        return true;
    if (isRealType(type))
        return std::isfinite(value.toDouble());
    if (type == QMetaType::QVariantList) {
        for (const QVariant &element : value.toList()) {
            if (!isPlain(element))
                return false;
        }
        return true;
    }
    if (type == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!isPlain(it.value()))
                return false;
        }
        return true;
    }
    if (type == QMetaType::QVariantHash) {
        const QVariantHash hash = value.toHash();
        for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
            if (!isPlain(it.value()))
                return false;
        }
        return true;
    }
    return false;
}

// NaN and infinities are named by value, since the type name would only say "double". Only the
// outer value is looked at: a list holding a NaN is named by its list type.
QString kindOf(const QVariant &value)
{
    if (isRealType(value.typeId())) {
        const double real = value.toDouble();
        if (std::isnan(real))
            return QStringLiteral("NaN");
        if (std::isinf(real))
            return QStringLiteral("Infinity");
    }
    const char *name = value.typeName();
    return name ? QString::fromLatin1(name) : QStringLiteral("unknown");
}

QString textForm(const QVariant &value)
{
    if (value.canConvert<QString>())
        return value.toString();
    QString text;
    // The temporary QDebug ends with this statement, which flushes its output into `text` before
    // the return reads it.
    QDebug(&text).nospace() << value;
    return text;
}

// Gives every value some form, including those isPlain() refuses: NaN and infinities become null,
// unknown types become text. One odd property therefore does not cost the whole line.
nlohmann::ordered_json toJson(const QVariant &value)
{
    if (isNone(value))
        return nullptr;
    const int type = value.typeId();
    switch (type) {
    case QMetaType::QString:
        return value.toString().toStdString();
    case QMetaType::Bool:
        return value.toBool();
    // Unsigned types are read apart from signed ones: 18446744073709551615 would not fit the
    // toLongLong() used below.
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return value.toULongLong();
    case QMetaType::QStringList: {
        auto array = nlohmann::ordered_json::array();
        for (const QString &text : value.toStringList())
            array.push_back(text.toStdString());
        return array;
    }
    case QMetaType::QVariantList: {
        auto array = nlohmann::ordered_json::array();
        for (const QVariant &element : value.toList())
            array.push_back(toJson(element));
        return array;
    }
    case QMetaType::QVariantMap: {
        auto object = nlohmann::ordered_json::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object[it.key().toStdString()] = toJson(it.value());
        return object;
    }
    case QMetaType::QVariantHash: {
        auto object = nlohmann::ordered_json::object();
        const QVariantHash hash = value.toHash();
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            object[it.key().toStdString()] = toJson(it.value());
        return object;
    }
    default:
        break;
    }
    if (isIntegerMetaType(type))
        return value.toLongLong();
    if (isRealType(type)) {
        const double real = value.toDouble();
        if (!std::isfinite(real))
            return nullptr;
        return real;
    }
    return textForm(value).toStdString();
}

// Local time, milliseconds, and microseconds only when there are any.
QString timestampOf(int64_t micros)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::LocalTime);
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    const int64_t extra = ((micros % 1000) + 1000) % 1000;
    // Padded to three digits because it continues the milliseconds: 123 ms and 5 µs give
    // ".123005", where plain "5" would read as ".1235".
    if (extra != 0)
        text += QStringLiteral("%1").arg(extra, 3, 10, QLatin1Char('0'));
    return text;
}

// Keeps the newer half of the log, cut at a character, not inside one.
bool trimToNewerHalf(const QString &path, int64_t size)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes;
    if (size > kTrimReadLimit) {
        // The seek may land inside a UTF-8 character. The damaged start lies in the older half,
        // which is dropped below.
        if (!in.seek(size - kDiagnosticsLogMaxBytes))
            return false;
        bytes = in.readAll();
    } else {
        bytes = in.readAll();
    }
    in.close();
    const QString text = QString::fromUtf8(bytes);
    // Counted in UTF-16 units, not bytes. With 10 units the cut is 5; if unit 5 is a low surrogate
    // it becomes 6, so the pair is dropped whole.
    qsizetype cut = text.size() / 2;
    if (cut < text.size() && text.at(cut).isLowSurrogate())
        ++cut;
    // QSaveFile replaces the log only at commit(), so a failure before that leaves the old log as
    // it was.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    const QByteArray kept = QStringView(text).mid(cut).toUtf8();
    if (out.write(kept) != kept.size())
        return false;
    return out.commit();
}

} // namespace

// The base class is built first, so the message reads the three strings before the members move
// them away. A NaN in `pos` of mark `seek` gives "UnloggableMetricValue seek.pos NaN".
UnloggableMetricValue::UnloggableMetricValue(QString mark, QString property, QString kindText)
    : std::runtime_error(QStringLiteral("UnloggableMetricValue %1.%2 %3").arg(mark, property, kindText).toStdString())
    , markName(std::move(mark))
    , propertyName(std::move(property))
    , kind(std::move(kindText))
{}

namespace {

// Per log file: set on the writer's thread when a record could not be written; the next mark
// then turns file logging off for the run.
std::shared_ptr<std::atomic<bool>> failureFlagOf(const QString &path, bool fresh)
{
    static std::mutex mutex;
    static std::map<QString, std::shared_ptr<std::atomic<bool>>> flags;
    std::lock_guard lock(mutex);
    auto &flag = flags[path];
    // A fresh flag replaces the old one instead of clearing it. Jobs already queued keep the flag
    // they captured, so their failure cannot turn off logging that was set up again later.
    if (!flag || fresh)
        flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

} // namespace

Metrics::Metrics(Clock &clock, QObject *parent)
    : ChangeNotifier(parent), _clock(clock), _videoStartMs(clock.monotonicMs())
{}

Metrics::~Metrics() = default;

void Metrics::setLogFile(std::optional<QString> path)
{
    // Setting a path again gives it a new chance after an earlier failure. This must come before
    // the move below empties `path`.
    if (path)
        failureFlagOf(*path, true);
    _logFile = std::move(path);
}

QString Metrics::defaultLogPath()
{
    // Only builds the path; neither the folder nor the file is created here.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QString::fromLatin1(kDiagnosticsLogName));
}

int64_t Metrics::elapsedMs() const
{
    return _clock.monotonicMs() - _videoStartMs;
}

void Metrics::report(std::exception_ptr error) noexcept
{
    if (!_errorSink)
        return;
    try {
        _errorSink(error, QString());
    } catch (...) {
        // The sink is the last place errors can go.
    }
}

void Metrics::mark(const QString &name, const MetricProps &props)
{
    if (_eventHook) {
        try {
            _eventHook(name, props);
        } catch (...) {
            report(std::current_exception());
        }
    }

    for (const auto &[key, value] : props) {
        if (isPlain(value))
            continue;
        const QString reportKey = name + QLatin1Char('.') + key;
        // Each mark and property pair is reported once, however often it recurs; its value is
        // still written to every line.
        if (_reportedKeys.insert(reportKey).second)
            report(std::make_exception_ptr(UnloggableMetricValue(name, key, kindOf(value))));
    }

    QString line;
    try {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        object["t"] = elapsedMs();
        object["event"] = name.toStdString();
        for (const auto &[key, value] : props)
            object[key.toStdString()] = toJson(value);
        // dump() throws on text that is not valid UTF-8, which leads to the short record below.
        line = QStringLiteral("VXMETRIC ") + QString::fromStdString(object.dump());
    } catch (...) {
        report(std::current_exception());
        // Pairs that start with a string make nlohmann build an object here, not an array. The
        // replacing dump then copes with broken text, so the mark still leaves a line.
        nlohmann::ordered_json fallback = {{"t", elapsedMs()}, {"event", name.toStdString()}, {"unloggable", true}};
        line = QStringLiteral("VXMETRIC ")
            + QString::fromStdString(fallback.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    qCDebug(lcMetrics).noquote() << line;
    append(line);
    notifyChanged();
}

namespace {

// On the state-file writer's thread. Opened per record: a deleted folder then fails here instead
// of writing to an unlinked file.
bool appendRecord(const QString &path, const QByteArray &record)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    if (file.write(record) != record.size())
        return false;
    file.close();
    // Read after close() has flushed the buffer, so the size includes this record. A failed trim
    // counts as a failed write.
    const int64_t size = QFileInfo(path).size();
    return size <= kDiagnosticsLogMaxBytes || trimToNewerHalf(path, size);
}

} // namespace

void Metrics::append(const QString &line)
{
    if (!_logFile)
        return;
    const QString path = *_logFile;
    std::shared_ptr<std::atomic<bool>> failed = failureFlagOf(path, false);
    // If records 1 to 3 are queued and the first fails, the other two skip the disk, and the next
    // mark clears the path here.
    if (failed->load()) {
        _logFile.reset();
        return;
    }
    // Stamped on the calling thread, so the line carries the time of the mark, not of the write.
    // The job below holds copies and no `this`, so it does not depend on this object's lifetime.
    const QByteArray record = (timestampOf(_clock.nowMicros()) + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8();
    // The disk work (and the trim's fsync) happens on the writer's thread, in order; a failure
    // there turns file logging off from the next mark on.
    StateFileWriter::instance().run(path, [path, record, failed] {
        if (failed->load())
            return false; // an earlier record failed: the log is off for the run
        const bool written = appendRecord(path, record);
        if (!written)
            failed->store(true);
        return written;
    });
}

void Metrics::opened(const QString &label)
{
    // Reset before the mark, so that the "open" record already counts its "t" from the new start.
    _videoStartMs = _clock.monotonicMs();
    mark(QStringLiteral("open"), {{QStringLiteral("file"), label}});
}

// Maps a code through the aliases, then accepts only 1 to 64 characters of a-z, 0-9 and
// underscore. "maintenance" gives "http_503", an unlisted "timed_out" stays as it is, and
// "Timed-out" gives the fallback, which is returned unchecked.
QString telemetryCode(const std::optional<QString> &code, const QString &fallback)
{
    if (!code)
        return fallback;
    static const std::map<QString, QString> aliases = {
        {QStringLiteral("track_unavailable"), QStringLiteral("caption_track_unavailable")},
        {QStringLiteral("response_unreadable"), QStringLiteral("job_protocol_invalid")},
        {QStringLiteral("job_response_invalid"), QStringLiteral("job_protocol_invalid")},
        {QStringLiteral("media_identity_response_invalid"), QStringLiteral("job_protocol_invalid")},
        {QStringLiteral("maintenance"), QStringLiteral("http_503")},
    };
    const auto alias = aliases.find(*code);
    const QString mapped = alias == aliases.end() ? *code : alias->second;
    if (mapped.isEmpty() || mapped.size() > 64)
        return fallback;
    for (const QChar c : mapped) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
        if (!allowed)
            return fallback;
    }
    return mapped;
}

} // namespace vx
