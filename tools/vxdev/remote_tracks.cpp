// vxdev remote-tracks: the text tracks of a served file or HLS stream, as JSON. A Matroska or MP4
// file is read with ranged requests (read budget and deadline included); an .m3u8 address gives
// the best WebVTT subtitle rendition of the stream as one track on one time line. Remote
// addresses go through a media gateway started here; loopback ones are read as given.
//   vxdev remote-tracks URL [--lang L] [--duration S] [--deadline-ms MS] [--via-gateway]
//   (default deadline: a third of app.prepStallMs; default duration: 86400 s)
#include "tools/vxdev/vxdev.h"

#include "base/http_client.h"
#include "base/http_send.h"
#include "base/run_blocking.h"
#include "protocol/runtime_policy.h"
#include "src/media/media_format_error.h"
#include "src/media/hls_text_tracks.h"
#include "src/media/remote_text_tracks.h"
#include "tools/vxdev/remote_gateway.h"

#include <QElapsedTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace vx::dev {

namespace {

int remoteTracksCommand(const QStringList &given)
{
    QStringList args = given;
    // Taken out before the loop below, which would otherwise mistake the flag for the address.
    const bool viaGateway = takeViaGateway(args);
    const RuntimePolicy policy;
    int64_t deadlineMs = policy.count(policy::app::prepStallMs) / 3;
    QString address;
    std::optional<QString> lang;
    double duration = 86400;
    bool usable = true;
    // Stops at the first bad value, because the next conversion would overwrite usable. An option
    // lacking its value falls through to the address branch: after an address it makes the call
    // unusable, and before one it is taken as the address and fails the scheme test.
    for (qsizetype i = 0; i < args.size() && usable; ++i) {
        if (args[i] == u"--deadline-ms" && i + 1 < args.size())
            deadlineMs = args[++i].toLongLong(&usable);
        else if (args[i] == u"--lang" && i + 1 < args.size())
            lang = args[++i];
        else if (args[i] == u"--duration" && i + 1 < args.size())
            duration = args[++i].toDouble(&usable);
        else if (address.isEmpty())
            address = args[i];
        else
            usable = false;
    }
    const QUrl url(address, QUrl::StrictMode);
    if (!usable || deadlineMs < 0 || address.isEmpty() || !url.isValid()
        || (url.scheme() != u"http" && url.scheme() != u"https") || !(duration > 0)) {
        printJson(R"({"error":"usage: vxdev remote-tracks URL [--lang L] [--duration S] [--deadline-ms MS]"})");
        return 2;
    }
    nlohmann::ordered_json result;
    result["url"] = address.toStdString();
    // Only the path is looked at, so "/a/Main.M3U8?x=1" counts as HLS, while ".m3u8" inside a
    // query does not.
    const bool hls = url.path().endsWith(u".m3u8", Qt::CaseInsensitive);
    QElapsedTimer timer;
    timer.start();
    try {
        // The route stays in scope until the tracks are printed, which keeps a gateway started for
        // it alive during the whole read.
        const GatewayRoute route = routeThroughGateway(url, hls ? QStringLiteral("index.m3u8") : QStringLiteral("media"), viaGateway);
        result["via"] = route.viaGateway ? "gateway" : "direct";
        // The readers take a point on the monotonic clock, not a length: at 10,000 ms with 5,000
        // allowed, this is 15,000. It is set after the gateway has started, so start-up does not
        // use up the allowance, though the timer does include it.
        const int64_t deadline = systemClock().monotonicMs() + deadlineMs;
        std::vector<EmbeddedTextTrack> found;
        if (hls) {
            auto marks = nlohmann::ordered_json::array();
            // Collects one JSON object per mark while the playlist is being read. It writes to
            // marks by reference, so marks may be moved out only once the read has ended.
            const HlsTextMark mark = [&marks](const QString &, const MetricProps &fields) {
                nlohmann::ordered_json line = nlohmann::ordered_json::object();
                // Null is tested first, so a null value stays null whatever its type. Booleans and
                // whole numbers keep their JSON type; anything else, a double included, is written
                // as text.
                for (const auto &[key, value] : fields) {
                    if (value.isNull())
                        line[key.toStdString()] = nullptr;
                    else if (value.typeId() == QMetaType::Bool)
                        line[key.toStdString()] = value.toBool();
                    else if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int)
                        line[key.toStdString()] = value.toLongLong();
                    else
                        line[key.toStdString()] = value.toString().toStdString();
                }
                marks.push_back(std::move(line));
            };
            auto reading = readHlsTextTracks(route.url, deadline, mark, lang, duration);
            found = runBlocking(std::move(reading));
            // Set only when reading succeeds; if it throws, the marks gathered so far are dropped
            // with the local array.
            result["renditions"] = std::move(marks);
        } else {
            // The language and duration options have no effect on this branch; the policy is
            // passed instead.
            auto reading = readRemoteTextTracks(route.url, deadline, policy);
            found = runBlocking(std::move(reading));
        }
        return printTracks(result, found, timer);
    } catch (const MediaFormatError &error) {
        // The handlers below give distinct failures their own "error" word. The std::exception
        // handler must stay last, or it would catch the standard-derived ones before they could be
        // told apart.
        putFormatError(result, error);
    } catch (const RemoteTextBudget &error) {
        result["error"] = "budget";
        result["budget"] = error.budget().toStdString();
    } catch (const HttpRangeNotHonoured &error) {
        result["error"] = "range_not_honoured";
        result["status"] = error.status();
    } catch (const MediaReadTimeout &) {
        result["error"] = "read_timeout";
    } catch (const HttpDeadlineExceeded &) {
        result["error"] = "connect_timeout";
    } catch (const HttpTransportError &error) {
        result["error"] = "transport";
        result["message"] = error.message.toStdString();
    } catch (const HlsTextDeadline &) {
        result["error"] = "deadline";
    } catch (const GatewayHttpError &error) {
        result["error"] = "gateway_status";
        result["status"] = error.status();
    } catch (const GatewayTextTimeout &) {
        result["error"] = "gateway_timeout";
    } catch (const std::exception &error) {
        result["error"] = "failed";
        result["message"] = error.what();
    }
    // Only the handlers lead here. The result still holds the address and, if the route had been
    // made before the failure, "via" as well.
    return printFailure(result);
}

const Register remoteTracks("remote-tracks", remoteTracksCommand);

} // namespace

} // namespace vx::dev
