// vxdev config: fetches the client configuration from a service and prints what the
// application would use: the effective runtime policy, the update need and the announcements
// due now. Without the service it prints what the cache of the last fetch restores, and why
// the fetch failed ("error").
//   vxdev config --service URL [--version X.Y.Z] [--prefs FILE]
#include "tools/vxdev/vxdev.h"

#include "base/clock.h"
#include "base/json.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/run_blocking.h"
#include "protocol/client_headers.h"
#include "protocol/maintenance.h"
#include "src/release/release_service.h"
#include "src/store/preferences_store.h"

#include <QCommandLineParser>

#include <nlohmann/json.hpp>

namespace vx::dev {

namespace {

OrderedJson policyJson(const RuntimePolicy &policy)
{
    OrderedJson out = OrderedJson::object();
    std::vector<std::string_view> groups = RuntimePolicy::runtimeGroups();
    groups.push_back(policy::kMediaTiming);
    for (std::string_view group : groups) {
        OrderedJson values = OrderedJson::object();
        for (const auto &[key, value] : policy.values(group)) {
            if (value == double(int64_t(value)))
                values[std::string(key)] = int64_t(value);
            else
                values[std::string(key)] = value;
        }
        out[std::string(group)] = std::move(values);
    }
    return out;
}

int configCommand(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({"service", "service base address (https, or http on loopback)", "url"});
    parser.addOption(
        {"version", "installed version to judge the update need for", "version", QStringLiteral(VX_VERSION)});
    parser.addOption({"prefs", "preferences file (default: the application's)", "file"});
    parser.parse(QStringList{"vxdev-config"} + args);
    if (!parser.positionalArguments().isEmpty()) {
        printJson(R"({"error":"usage: vxdev config --service URL [--version X.Y.Z] [--prefs FILE]"})");
        return 2;
    }
    const QUrl base = serviceBaseUrlFrom(parser.value("service"));
    const QString version = parser.value("version");
    auto prefs
        = PreferencesStore::open(parser.isSet("prefs") ? parser.value("prefs") : PreferencesStore::defaultFile());
    MaintenanceNotice notice; // the tool's own: a maintenance reply is printed, not shown
    auto http = std::make_shared<MaintenanceWatchClient>(
        std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), notice);

    ReleaseServiceInputs inputs;
    inputs.configUrl = ReleaseService::configAddress(base);
    inputs.headers = clientHeaders(version);
    inputs.appVersion = version;
    ReleaseService service(inputs, prefs, http);

    const bool fetched = runBlocking(service.refresh(std::chrono::milliseconds(0)));
    prefs->flush();

    const RuntimePolicy policy = service.runtimePolicy();
    OrderedJson result = OrderedJson::object();
    result["config"] = toStd(inputs.configUrl.toString());
    result["fetched"] = fetched;
    // What went wrong, when the fetch failed: what follows is then the cache of an earlier one.
    if (!fetched && !service.lastFailure().isEmpty())
        result["error"] = toStd(service.lastFailure());
    result["runtimeOverrideAccepted"] = policy.runtimeOverrideAccepted();
    result["timingOverrideAccepted"] = policy.timingOverrideAccepted();
    result["runtimePolicy"] = policyJson(policy);
    result["version"] = toStd(version);
    result["updateNeed"] = updateNeedName(service.need());
    if (const std::optional<PlatformRelease> &release = service.release().platformRelease) {
        result["latest"] = toStd(release->latest);
        if (release->minimum)
            result["minimum"] = toStd(*release->minimum);
    }
    OrderedJson due = OrderedJson::array();
    for (const Announcement &announcement : service.due(systemClock().nowMs())) {
        OrderedJson item = OrderedJson::object();
        item["id"] = toStd(announcement.id);
        item["text"] = toStd(announcement.textFor(QStringLiteral("en")));
        item["onceOnly"] = announcement.onceOnly;
        if (announcement.actionUrl)
            item["actionUrl"] = toStd(*announcement.actionUrl);
        due.push_back(std::move(item));
    }
    result["dueAnnouncements"] = std::move(due);
    result["wholeVideoLanes"] = service.wholeVideoLaneCount();
    printJson(toJsonBytes(result));
    http->close();
    return 0;
}

const Register config("config", configCommand);

} // namespace

} // namespace vx::dev
