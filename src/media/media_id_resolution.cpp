#include "src/media/media_id_resolution.h"

#include "src/media/local_media.h"
#include "src/media/media_identity.h"

#include <QElapsedTimer>

#include <stdexcept>

namespace vx {
namespace {

QString firstLine(const QString &text)
{
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return end < 0 ? text : text.left(end);
}

} // namespace

QCoro::Task<std::optional<QString>> resolveMediaId(QString path, MarkFunction mark)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    std::unique_ptr<LocalByteSource> source;
    std::optional<QString> mediaId;
    std::exception_ptr programmingError;
    std::optional<QString> failure;
    try {
        auto opening = openLocalBytes(path);
        source = co_await std::move(opening);
        auto computing = computeMediaIdentity(*source);
        mediaId = (co_await std::move(computing)).id;
    } catch (const std::logic_error &) {
        programmingError = std::current_exception();
    } catch (const MediaIdentityException &error) {
        failure = error.toString();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure && mark)
        mark(QStringLiteral("media_id_error"), {{QStringLiteral("error"), firstLine(*failure)}});
    if (source)
        source->close();
    if (mark) {
        mark(QStringLiteral("media_id"),
             {{QStringLiteral("ms"), QVariant(qint64(stopwatch.elapsed()))}, {QStringLiteral("remote"), false}});
    }
    if (programmingError)
        std::rethrow_exception(programmingError);
    co_return mediaId;
}

std::optional<QString> playerSourcePreferenceKey(const std::optional<QString> &pageUrl, bool web)
{
    if (!web)
        return QStringLiteral("file");
    return pageUrl;
}

DefaultSource defaultSource(bool hasAudio, bool hasTrackMaterial, std::optional<RememberedSource> remembered)
{
    if (remembered == RememberedSource::asr) {
        if (hasAudio)
            return {false, false};
        return hasTrackMaterial ? DefaultSource{true, true} : DefaultSource{false, false};
    }
    if (remembered == RememberedSource::track) {
        if (hasTrackMaterial)
            return {false, true};
        return hasAudio ? DefaultSource{true, false} : DefaultSource{false, false};
    }
    return {false, hasTrackMaterial};
}

} // namespace vx
