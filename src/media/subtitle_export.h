// Keeping the captions of a translated video as a subtitle file: the service's export request,
// one whole export run, the caption-offset time shift, the suggested file name and the query.
// Thread contract: the client and runSubtitleExport live on one thread with a Qt event loop
// (the UI thread); the pure helpers are safe on any thread.
#pragma once

#include "base/clock.h"
#include "base/http_client.h"
#include "src/store/caption_style.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vx {

// The whole request, from the send to the last byte of the file.
inline constexpr int64_t kSubtitleExportDeadlineMs = 30000;
// A subtitle file of a very long film is a few megabytes; anything beyond this is not one.
inline constexpr int64_t kSubtitleExportMaxBytes = 32 * 1024 * 1024;

// The results of one export, as the controls show them and telemetry reports them.
namespace export_result {
inline constexpr char kOk[] = "ok";
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kNoSubtitles[] = "no_subtitles";
inline constexpr char kError[] = "error";
} // namespace export_result

struct SubtitleExportOutcome {
    QString result;
    friend bool operator==(const SubtitleExportOutcome &, const SubtitleExportOutcome &) = default;
};

// A refusal of the service (its own code, or "network" when it names none), or "format_invalid"
// for a timing line the time shift cannot read.
class SubtitleExportError : public std::runtime_error {
public:
    explicit SubtitleExportError(QString code)
        : std::runtime_error("subtitle export failed: " + code.toStdString()), code(std::move(code))
    {}
    QString code;
};

// A 200 reply whose body is not UTF-8 text.
class SubtitleExportBodyError : public std::runtime_error {
public:
    SubtitleExportBodyError() : std::runtime_error("subtitle export body is not valid UTF-8") {}
};

// The query entries, in the order they are sent.
using SubtitleExportQuery = std::vector<std::pair<QString, QString>>;

class SubtitleExportClient {
public:
    // `transport` is made here (the platform client under the transport-error layer, which
    // follows the application's proxy rule) when none is given; the client owns it either way.
    SubtitleExportClient(QUrl base, QString token, HttpHeaders headers, std::shared_ptr<HttpClient> transport = nullptr,
                         Clock &clock = systemClock(), int64_t deadlineMs = kSubtitleExportDeadlineMs);

    const QUrl &base() const { return _base; }
    const QString &token() const { return _token; }
    const HttpHeaders &headers() const { return _headers; }

    // The POST that asks for the file: the id encoded as a URI component, the query in order,
    // the client headers with the bearer token, redirects only within the service's origin.
    HttpRequest request(const QString &mediaId, const SubtitleExportQuery &query) const;

    // The file text of a 200 reply. Fails with SubtitleExportError on a refusal, HttpDeadlineExceeded
    // after the deadline (on the client's clock), SubtitleExportBodyError for a body that is not
    // UTF-8, and with the transport's own errors for a failed connection.
    QCoro::Task<QString> download(QString mediaId, SubtitleExportQuery query);

    // Refuses further requests; the caller closes the client after every export.
    void close();

private:
    QUrl _base;
    QString _token;
    HttpHeaders _headers;
    std::shared_ptr<HttpClient> _transport;
    Clock &_clock;
    int64_t _deadlineMs;
};

// The error code of a refused export: the reply's "error" member when it is a text, read from
// the body in the charset its content type declares (UTF-8 for JSON without one, Latin-1 for
// any other type); "network" otherwise.
QString subtitleExportRefusalCode(const std::optional<QByteArray> &contentType, const QByteArray &body);

using SubtitleExportSave = std::function<QCoro::Task<bool>(QString text)>;

// One export: download, shift by the caption offset, save. `current` is asked before the
// download and again before anything is saved; an export that no longer belongs to its context
// ends "cancelled". Never fails: every failure is an outcome.
QCoro::Task<SubtitleExportOutcome> runSubtitleExport(std::shared_ptr<SubtitleExportClient> client,
                                                     std::function<bool()> current, QString mediaId,
                                                     SubtitleExportQuery query, SubtitleExportSave save,
                                                     double offsetSeconds);

// Moves every cue of an SRT or WebVTT text by the offset: cues that end at or before 0 go, SRT
// cues are numbered again from 1, an offset of 0 gives the text back byte for byte. Fails with
// SubtitleExportError("format_invalid") for a timing line without exactly two timestamps.
QString shiftSubtitleTimes(const QString &text, double offsetSeconds);

// "<title>.<language>.srt" (or ".vtt") with the characters no file system takes replaced, dots
// and blanks trimmed, at most 100 characters of title, at most 255 bytes of UTF-8 in all (cut
// between characters), and device names kept usable.
QString subtitleExportFilename(const QString &title, const QString &language, const QString &format);

// "kind", "srcLang" (when known), "tgtLang", "format", "mode", "order", then the line layout
// of the caption style.
SubtitleExportQuery subtitleExportQuery(const CaptionStyle &style, const QString &format, const QString &kind,
                                        const std::optional<QString> &srcLang, const QString &tgtLang);

// The "mode" of the query for a caption mode: "translation", "bilingual" or "source".
QString subtitleExportModeName(SubtitleMode mode);

} // namespace vx
