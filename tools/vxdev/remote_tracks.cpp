// vxdev remote-tracks: the text tracks inside a served Matroska or MP4 file, read with ranged
// requests as the player reads them (read budget and deadline included), as JSON.
//   vxdev remote-tracks URL [--deadline-ms MS]   (default deadline: a third of app.prepStallMs)
#include "tools/vxdev/vxdev.h"

#include "base/http_client.h"
#include "base/http_send.h"
#include "base/run_blocking.h"
#include "protocol/runtime_policy.h"
#include "src/media/media_format_error.h"
#include "src/media/remote_text_tracks.h"

#include <QElapsedTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace vx::dev {

namespace {

int remoteTracksCommand(const QStringList &args)
{
    const RuntimePolicy policy;
    int64_t deadlineMs = policy.count(policy::app::prepStallMs) / 3;
    QString address;
    bool usable = true;
    for (qsizetype i = 0; i < args.size() && usable; ++i) {
        if (args[i] == u"--deadline-ms" && i + 1 < args.size())
            deadlineMs = args[++i].toLongLong(&usable);
        else if (address.isEmpty())
            address = args[i];
        else
            usable = false;
    }
    const QUrl url(address, QUrl::StrictMode);
    if (!usable || deadlineMs < 0 || address.isEmpty() || !url.isValid()
        || (url.scheme() != u"http" && url.scheme() != u"https")) {
        printJson(R"({"error":"usage: vxdev remote-tracks URL [--deadline-ms MS]"})");
        return 2;
    }
    nlohmann::ordered_json result;
    result["url"] = address.toStdString();
    if (url.path().endsWith(u".m3u8", Qt::CaseInsensitive)) {
        // Playlist subtitle renditions are read by another reader, not this one.
        result["error"] = "hls_not_supported";
        return printFailure(result);
    }
    QElapsedTimer timer;
    timer.start();
    try {
        auto tracks = nlohmann::ordered_json::array();
        auto reading = readRemoteTextTracks(url, systemClock().monotonicMs() + deadlineMs, policy);
        for (const EmbeddedTextTrack &track : runBlocking(std::move(reading)))
            tracks.push_back(textTrackJson(track));
        result["ms"] = double(timer.nsecsElapsed()) / 1e6;
        result["tracks"] = std::move(tracks);
        printJson(QByteArray::fromStdString(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        return 0;
    } catch (const MediaFormatError &error) {
        result["error"] = error.code().toStdString();
        if (error.offset() >= 0)
            result["offset"] = error.offset();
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
    }
    return printFailure(result);
}

const Register remoteTracks("remote-tracks", remoteTracksCommand);

} // namespace

} // namespace vx::dev
