// vxdev hls-plan: the pieces that a window of an HLS media playlist with discontinuities splits
// into, one per discontinuity group. With --out, each piece's segments are fetched one after
// another into a file of their own, the audio of the piece's span is extracted from that file,
// and the window laid out from the pieces is written as a 16 kHz mono WAV file.
//   vxdev hls-plan --url PLAYLIST --start S --end S [--out FILE.wav] [--via-gateway]
#include "tools/vxdev/vxdev.h"

#include "base/http_send.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/run_blocking.h"
#include "protocol/runtime_policy.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_scratch.h"
#include "src/media/hls_pieces.h"
#include "src/media/hls_playlist.h"
#include "src/media/hls_text_tracks.h"
#include "tools/vxdev/remote_gateway.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vx::dev {

namespace {

// A segment holds at most kHlsMaxSegmentSeconds of media; no stream needs more bytes for that.
constexpr int64_t kMaxSegmentBytes = 64 * 1024 * 1024;
// Rates no real stream reaches: sound alone (ADTS, MP3, AC-3 segments) and segments that may
// carry the picture as well (transport streams, fragments).
constexpr double kMaxSoundBytesPerSecond = 256 * 1024;
constexpr double kMaxMuxedBytesPerSecond = 8 * 1024 * 1024;
// Characters are what the parser limits; a UTF-8 byte is at most one of them.
constexpr int64_t kMaxPlaylistBytes = 4 * kHlsPlaylistLimit;

// A failure the command reports by its code.
class PlanFailure : public std::runtime_error {
public:
    PlanFailure(std::string code, nlohmann::ordered_json details = nlohmann::ordered_json::object())
        : std::runtime_error(code), code(std::move(code)), details(std::move(details))
    {}
    std::string code;
    nlohmann::ordered_json details;
};

std::shared_ptr<HttpClient> makeClient()
{
    return std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
}

QCoro::Task<QByteArray> fetch(std::shared_ptr<HttpClient> client, QUrl url, std::optional<int64_t> from,
                              std::optional<int64_t> to, int64_t limit)
{
    HttpRequest request;
    request.url = url;
    if (from && to)
        request.headers.set("Range", "bytes=" + QByteArray::number(*from) + '-' + QByteArray::number(*to - 1));
    SendOptions options;
    options.maxBodyBytes = limit;
    auto sending = sendRequest(client, std::move(request), options);
    const HttpResponse response = co_await std::move(sending);
    if (response.status < 200 || response.status > 299)
        throw PlanFailure("http_status", {{"status", response.status}, {"resource", url.toString().toStdString()}});
    // A server that ignores Range sends the whole resource: the sub-range is cut from it.
    if (from && to && response.status == 200) {
        if (response.body.size() < *to)
            throw PlanFailure("short_segment", {{"resource", url.toString().toStdString()}});
        co_return response.body.mid(qsizetype(*from), qsizetype(*to - *from));
    }
    co_return response.body;
}

nlohmann::ordered_json segmentJson(const HlsSegment &segment)
{
    nlohmann::ordered_json out{{"uri", segment.uri.toStdString()},
                               {"duration", segment.duration},
                               {"discontinuitySequence", segment.discontinuitySequence}};
    if (segment.start && segment.end)
        out["byteRange"] = {{"start", *segment.start}, {"end", *segment.end}};
    return out;
}

nlohmann::ordered_json pieceJson(const HlsPiece &piece)
{
    auto segments = nlohmann::ordered_json::array();
    for (const HlsSegment &segment : piece.segments)
        segments.push_back(segmentJson(segment));
    return {{"start", piece.start},
            {"end", piece.end},
            {"firstSegmentStart", piece.firstSegmentStart},
            {"segments", std::move(segments)}};
}

QByteArray le16(uint16_t v)
{
    QByteArray out;
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
    return out;
}

QByteArray le32(uint32_t v)
{
    return le16(uint16_t(v & 0xFFFF)) + le16(uint16_t(v >> 16));
}

QByteArray wavFile(const std::vector<int16_t> &samples)
{
    const auto dataBytes = uint32_t(samples.size() * 2);
    QByteArray out = "RIFF" + le32(36 + dataBytes) + "WAVE";
    out += "fmt " + le32(16) + le16(1) + le16(1) + le32(kHlsPieceSampleRate) + le32(kHlsPieceSampleRate * 2) + le16(2)
        + le16(16);
    out += "data" + le32(dataBytes);
    out.append(reinterpret_cast<const char *>(samples.data()), qsizetype(dataBytes)); // little-endian host
    return out;
}

QCoro::Task<HlsMedia> readMedia(std::shared_ptr<HttpClient> client, QUrl url)
{
    auto fetching = fetch(client, url, std::nullopt, std::nullopt, kMaxPlaylistBytes);
    const QByteArray bytes = co_await std::move(fetching);
    const std::optional<HlsPlaylist> playlist
        = parseHlsPlaylist(QString::fromUtf8(bytes), url.toString(QUrl::FullyEncoded));
    if (!playlist)
        throw PlanFailure("not_playlist");
    if (!std::holds_alternative<HlsMedia>(*playlist))
        throw PlanFailure("not_media_playlist");
    co_return std::get<HlsMedia>(*playlist);
}

bool soundOnlySegment(const HlsSegment &segment)
{
    static const QStringList sound{QStringLiteral("aac"), QStringLiteral("mp3"), QStringLiteral("ac3"),
                                   QStringLiteral("ec3"), QStringLiteral("eac3")};
    return sound.contains(QFileInfo(QUrl(segment.uri).path()).suffix().toLower());
}

// The most bytes a piece's file may take: its span from the first segment's start, and one
// whole segment past its end, at the most a segment of its kind can carry. The playlist's own
// durations are not believed: tiny ones over huge files are how a piece asks for gigabytes.
int64_t pieceByteCap(const HlsPiece &piece)
{
    const bool sound = std::all_of(piece.segments.begin(), piece.segments.end(), soundOnlySegment);
    const double seconds = std::max(0.0, piece.end - piece.firstSegmentStart) + kHlsMaxSegmentSeconds;
    return int64_t(std::ceil(seconds * (sound ? kMaxSoundBytesPerSecond : kMaxMuxedBytesPerSecond)));
}

// The piece's segments one after another into `path`: only one segment is held at a time, and
// the file stops at the piece's cap.
QCoro::Task<void> writePiece(std::shared_ptr<HttpClient> client, HlsPiece piece, size_t index, QString path)
{
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        throw PlanFailure("write_failed", {{"path", path.toStdString()}});
    const int64_t cap = pieceByteCap(piece);
    int64_t written = 0;
    for (const HlsSegment &segment : piece.segments) {
        const int64_t room = cap - written;
        const int64_t limit = std::min(kMaxSegmentBytes, room);
        const auto tooLarge = [&] { return PlanFailure("piece_too_large", {{"piece", index}, {"limit", cap}}); };
        if (limit <= 0 || (segment.start && segment.end && *segment.end - *segment.start > room))
            throw tooLarge();
        QByteArray bytes;
        try {
            auto fetching = fetch(client, QUrl(segment.uri), segment.start, segment.end, limit);
            bytes = co_await std::move(fetching);
        } catch (const HttpBodyTooLarge &) {
            if (limit < kMaxSegmentBytes)
                throw tooLarge();
            throw;
        }
        if (int64_t(bytes.size()) > room)
            throw tooLarge();
        if (out.write(bytes) != bytes.size())
            throw PlanFailure("write_failed", {{"path", path.toStdString()}});
        written += bytes.size();
    }
    if (!out.commit())
        throw PlanFailure("write_failed", {{"path", path.toStdString()}});
}

// Each piece's segments into a file of their own, the piece's span of it decoded.
QCoro::Task<std::vector<std::pair<HlsPiece, std::vector<int16_t>>>>
decodePieces(std::shared_ptr<HttpClient> client, std::vector<HlsPiece> pieces, QString folder)
{
    auto scratch = windowsExtractScratch();
    auto extractor = AudioExtractor::create(
        scratch->path(), [](const QString &, const MetricProps &) {}, nullptr);
    const RuntimePolicy policy;
    std::vector<std::pair<HlsPiece, std::vector<int16_t>>> decoded;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const HlsPiece &piece = pieces[i];
        const QString suffix = QFileInfo(QUrl(piece.segments.front().uri).path()).suffix();
        const QString path
            = folder + QStringLiteral("/piece-%1.%2").arg(i).arg(suffix.isEmpty() ? QStringLiteral("ts") : suffix);
        auto writing = writePiece(client, piece, i, path);
        co_await std::move(writing);
        const AudioSpan span{piece.start - piece.firstSegmentStart, piece.end - piece.firstSegmentStart};
        auto extracting = extractor->extract(path, span, std::nullopt, nullptr, nullptr, policy);
        decoded.emplace_back(piece, co_await std::move(extracting));
    }
    co_return decoded;
}

int hlsPlanCommand(const QStringList &given)
{
    QStringList args = given;
    const bool viaGateway = takeViaGateway(args);
    WindowPlanArgs window;
    bool usable = true;
    for (qsizetype i = 0; i < args.size() && usable; ++i)
        if (!takeWindowPlanArg(args, i, window, usable))
            usable = false;
    const auto &[address, out, start, end] = window;
    const QUrl url(address, QUrl::StrictMode);
    if (!usable || !url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || !(start >= 0)
        || !(end > start) || !std::isfinite(end)) {
        printJson(
            R"({"error":"usage: vxdev hls-plan --url PLAYLIST --start S --end S [--out FILE.wav] [--via-gateway]"})");
        return 2;
    }
    nlohmann::ordered_json result;
    result["url"] = address.toStdString();
    // The client is closed on every way out, failures too, before the gateway it reads through
    // goes: only the success path used to close it.
    GatewayRoute route;
    std::shared_ptr<HttpClient> client;
    const auto closeClient = qScopeGuard([&client] {
        if (client)
            client->close();
    });
    try {
        route = routeThroughGateway(url, QStringLiteral("index.m3u8"), viaGateway);
        result["via"] = route.viaGateway ? "gateway" : "direct";
        client = makeClient();
        auto reading = readMedia(client, hlsExtractAddress(route.url));
        const HlsMedia media = runBlocking(std::move(reading));
        if (!hlsSequencesReadable(media)) {
            result["error"] = "not_readable";
            result["format"] = hlsMediaFormat(media).toStdString();
            return printFailure(result);
        }
        const std::vector<HlsPiece> pieces = planHlsPieces(media, start, end).value_or(std::vector<HlsPiece>{});
        auto listed = nlohmann::ordered_json::array();
        for (const HlsPiece &piece : pieces)
            listed.push_back(pieceJson(piece));
        result["pieces"] = std::move(listed);
        if (!out.isEmpty()) {
            // No pieces: the window lies in the first group, which one plain extraction serves.
            if (pieces.empty()) {
                result["out"] = nullptr;
            } else {
                QTemporaryDir folder;
                if (!folder.isValid())
                    throw PlanFailure("write_failed", {{"path", folder.path().toStdString()}});
                auto decoding = decodePieces(client, pieces, folder.path());
                const auto decoded = runBlocking(std::move(decoding));
                const std::vector<int16_t> window = assembleHlsPieces(decoded, start);
                QSaveFile wav(out);
                const QByteArray bytes = wavFile(window);
                if (!wav.open(QIODevice::WriteOnly) || wav.write(bytes) != bytes.size() || !wav.commit())
                    throw PlanFailure("write_failed", {{"path", out.toStdString()}});
                result["out"] = {{"path", out.toStdString()},
                                 {"samples", window.size()},
                                 {"seconds", double(window.size()) / kHlsPieceSampleRate}};
            }
        }
        printJson(QByteArray::fromStdString(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        return 0;
    } catch (const PlanFailure &failure) {
        result["error"] = failure.code;
        result.update(failure.details);
    } catch (const HttpBodyTooLarge &error) {
        result["error"] = "too_large";
        result["limit"] = error.limit;
    } catch (const HttpDeadlineExceeded &) {
        result["error"] = "deadline";
    } catch (const HttpTransportError &error) {
        result["error"] = "transport";
        result["message"] = error.message.toStdString();
    } catch (const AudioExtractionException &error) {
        result["error"] = "extract_failed";
        result["message"] = error.message().toStdString();
    } catch (const std::exception &error) {
        result["error"] = "failed";
        result["message"] = error.what();
    }
    return printFailure(result);
}

const Register hlsPlan("hls-plan", hlsPlanCommand);

} // namespace

} // namespace vx::dev
