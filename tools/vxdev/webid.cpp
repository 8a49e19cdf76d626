// vxdev webid: the media identities of a web source.
//   vxdev webid --page URL --duration S   page identity, normalised address and window source
//   vxdev webid --hls URL --duration S    content identity of an HLS stream (through a gateway
//                                         or any server the application's HTTP client reaches)
#include "tools/vxdev/vxdev.h"

#include "base/json.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/run_blocking.h"
#include "protocol/runtime_policy.h"
#include "src/media/hls_identity.h"
#include "src/store/page_url.h"
#include "src/web/page_identity.h"
#include "src/web/page_window_source.h"

#include <QCommandLineParser>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cmath>

namespace vx::dev {

namespace {

// Works out the identity of a web video, either from its page address and duration or from its HLS
// stream. For a stream, the identity code is given a fetch function and calls it for the bytes it
// needs. Each fetch is a coroutine with its own 30 second deadline, and the whole calculation runs
// under a longer one. Errors thrown on the way end up as fields of the printed result.
constexpr std::chrono::seconds kFetchDeadline{30};
// Covers all fetches of one identity together: four that each take their full 30 seconds would use
// it up.
constexpr std::chrono::minutes kIdentityDeadline{2};

// Derives from runtime_error, so the general handler in hlsCommand catches it and prints the
// status and address as the message.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(int status, const QString &address)
        : std::runtime_error(QStringLiteral("HTTP %1 from %2").arg(status).arg(address).toStdString())
    {}
};

// The fetch of the identity: at most `limit` bytes of the resource or of its range start..end
// (end exclusive). A server that ignores the range answers 200 with the whole body; the
// bytes before `start` are skipped then.
QCoro::Task<QByteArray> fetchBytes(std::shared_ptr<HttpClient> client, QString address, int64_t limit,
                                   std::optional<int64_t> start, std::optional<int64_t> end)
{
    HttpRequest request;
    request.url = QUrl(address);
    // An HTTP range includes its last byte, hence the minus one: start 100 and end 200 ask for
    // bytes=100-199. With either bound missing, the whole resource is requested.
    if (start && end)
        request.headers.set("Range", "bytes=" + QByteArray::number(*start) + '-' + QByteArray::number(*end - 1));
    // Shared by the request and the timer callback, so it lives as long as either of them holds
    // it.
    auto abort = std::make_shared<AbortSignal>();
    request.abort = abort;
    // The timer lives in the coroutine, so the deadline spans both the wait for the reply and the
    // reading of the body, and ends with the coroutine.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [abort] { abort->abort(); });
    deadline.start(kFetchDeadline);

    auto send = client->send(std::move(request));
    HttpReply reply = co_await std::move(send);
    if (reply.status != 200 && reply.status != 206)
        throw HttpStatusError(reply.status, address);
    // A 206 body already begins at the start offset, so nothing is skipped for it.
    int64_t skip = start && reply.status == 200 ? *start : 0;
    QByteArray bytes;
    // The limit bounds the reading, not the range end. A reply without a body gives an empty
    // result.
    while (reply.body && bytes.size() < limit) {
        auto next = reply.body->next();
        std::optional<QByteArray> chunk = co_await std::move(next);
        if (!chunk)
            break;
        // With 100 bytes to skip and chunks of 60 and 80, the first chunk is dropped, 40 remain to
        // skip, and the second chunk adds its last 40 bytes.
        if (skip >= chunk->size()) {
            skip -= chunk->size();
            continue;
        }
        bytes.append(chunk->constData() + skip, chunk->size() - skip);
        skip = 0;
    }
    // Dropping the body stream here ends a transfer that was longer than needed.
    co_return bytes.left(qsizetype(limit));
}

// A missing option reads as empty text and fails the conversion, so it is refused like a value
// that is not a number. Infinity and NaN convert but fail the finite check.
std::optional<double> durationOption(const QCommandLineParser &parser)
{
    bool ok = false;
    const double seconds = parser.value("duration").toDouble(&ok);
    if (!ok || !std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

OrderedJson optionalText(const std::optional<QString> &text)
{
    return text ? OrderedJson(toStd(*text)) : OrderedJson();
}

// An address without a normal form or an identity prints null in that field, and the status is
// still 0.
int pageCommand(const QString &page, double seconds)
{
    OrderedJson result;
    result["page"] = toStd(page);
    result["durationSeconds"] = seconds;
    result["normalized"] = optionalText(normalizePageUrl(page));
    result["pageMediaId"] = optionalText(pageMediaId(page, seconds));
    const WindowSource source = windowSourceForPage(page);
    OrderedJson window = OrderedJson::object();
    for (const auto &[name, value] : source.toParams())
        window[toStd(name)] = toStd(value);
    // The page address is added only when the source has a web page.
    if (source.webPage())
        window["pageUrl"] = toStd(source.webPage()->url);
    result["windowSource"] = std::move(window);
    printJson(toJsonBytes(result));
    return 0;
}

int hlsCommand(const QString &address, double seconds)
{
    OrderedJson result;
    result["hls"] = toStd(address);
    result["durationSeconds"] = seconds;
    auto client = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
    // The client is captured by value as a shared pointer, so all fetches use one client and each
    // holds it while it runs.
    HlsFetch fetch = [client](QString a, int64_t limit, std::optional<int64_t> start, std::optional<int64_t> end) {
        return fetchBytes(client, std::move(a), limit, start, end);
    };
    try {
        const std::optional<HlsIdentity> identity
            = runBlocking(hlsIdentity(address, fetch, {}, RuntimePolicy(), seconds), kIdentityDeadline);
        // No identity is an answer of its own, kept apart from a failed fetch by its error code.
        if (!identity) {
            result["error"] = "no_identity";
            return printFailure(result);
        }
        result["id"] = toStd(identity->id);
        result["mediaPlaylist"] = toStd(identity->mediaPlaylistAddress);
        printJson(toJsonBytes(result));
        return 0;
    } catch (const HlsDurationMismatch &mismatch) {
        result["error"] = "duration_mismatch";
        result["message"] = mismatch.what();
        // Both durations are printed, so the reader can see how far apart they are.
        result["playlistSeconds"] = mismatch.playlistSeconds;
        result["videoSeconds"] = mismatch.videoSeconds;
    } catch (const HttpTransportError &error) {
        // This type has its own handler because its text is taken from its message member and not
        // from what().
        result["error"] = "fetch_failed";
        result["message"] = toStd(error.message);
    } catch (const std::exception &error) {
        result["error"] = "fetch_failed";
        result["message"] = error.what();
    }
    return printFailure(result);
}

int webIdCommand(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({"page", "web page address", "url"});
    parser.addOption({"hls", "HLS playlist address (master or media)", "url"});
    parser.addOption({"duration", "the video's duration in seconds", "seconds"});
    parser.parse(QStringList{"vxdev-webid"} + args);
    const std::optional<double> seconds = durationOption(parser);
    // The equality refuses both cases that make no sense: --page and --hls together, and neither
    // of them.
    if (parser.isSet("page") == parser.isSet("hls") || !seconds || !parser.positionalArguments().isEmpty()) {
        printJson(R"({"error":"usage: vxdev webid (--page URL | --hls URL) --duration SECONDS"})");
        return 2;
    }
    return parser.isSet("page") ? pageCommand(parser.value("page"), *seconds)
                                : hlsCommand(parser.value("hls"), *seconds);
}

const Register webid("webid", webIdCommand);

} // namespace

} // namespace vx::dev
