// vxdev poll: long-polls one window job until it ends, as the translation session does.
//   vxdev poll --service URL --job KEY [--limit-ms N]     (bearer token from VX_SERVICE_TOKEN)
#include "tools/vxdev/vxdev.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/run_blocking.h"
#include "protocol/client_headers.h"
#include "protocol/job_wait.h"

#include <QCommandLineParser>
#include <QElapsedTimer>

#include <nlohmann/json.hpp>

namespace vx::dev {

namespace {

int pollCommand(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOption({"service", "service base address (https, or http on loopback)", "url"});
    parser.addOption({"job", "job key", "key"});
    parser.addOption({"limit-ms", "how long to wait at most (default: the policy's job wait)", "ms"});
    // parse() treats the first entry as the program name, so a placeholder goes in front; without
    // it the first real argument would be skipped.
    parser.parse(QStringList{"vxdev-poll"} + args);
    if (!parser.isSet("job")) {
        printJson(R"({"error":"usage: vxdev poll --service URL --job KEY [--limit-ms N]"})");
        return 2;
    }
    // The same address rule as the application: a token never travels in clear text off this machine.
    const QUrl base = serviceBaseUrlFrom(parser.value("service"));
    // The Qt client does the sending and is wrapped by NetworkErrorClient, so the API client below
    // talks only to the wrapper.
    auto http = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
    // A default-constructed policy is used here, and the token is an empty string when the
    // variable is not set.
    VxApiClient client(base, clientHeaders(QStringLiteral(VX_VERSION)), http, RuntimePolicy(),
                       qEnvironmentVariable("VX_SERVICE_TOKEN"));
    // The limit is overwritten only when --limit-ms is given; otherwise the value JobWaitOptions
    // starts with stands.
    JobWaitOptions options;
    if (parser.isSet("limit-ms"))
        options.limit = std::chrono::milliseconds(parser.value("limit-ms").toLongLong());

    nlohmann::ordered_json result;
    result["service"] = base.toString().toStdString();
    QElapsedTimer timer;
    timer.start();
    // The exit code tells whether polling worked, not how the job fared: a job that ended with an
    // errorCode still returns 0, as does a cancelled wait. Only the handlers below set 1.
    int code = 0;
    try {
        const std::optional<Job> job = runBlocking(waitForJob(client, parser.value("job"), options));
        if (job) {
            result["jobKey"] = job->jobKey.toStdString();
            result["status"] = jobStatusWireText(job->status).toStdString();
            if (job->errorCode)
                result["errorCode"] = job->errorCode->toStdString();
            if (job->updatedAt)
                result["updatedAt"] = *job->updatedAt;
            // Built even when the job has no cues, so a returned job prints an empty array rather
            // than lacking the key.
            auto cues = nlohmann::ordered_json::array();
            for (const CuePtr& cue : job->cues)
                cues.push_back({{"start", cue->start}, {"end", cue->end}, {"text", cue->text.toStdString()}});
            result["cues"] = std::move(cues);
        } else {
            result["cancelled"] = true;
        }
    } catch (const VxApiException& error) {
        // On this path "status" is the exception's own status value, whereas for a returned job it
        // is the job status as text. Readers of the output should look for "error" first.
        result["error"] = error.code.toStdString();
        result["status"] = error.status;
        if (error.reason)
            result["reason"] = error.reason->toStdString();
        if (error.detail)
            result["detail"] = error.detail->toStdString();
        code = 1;
    } catch (const std::exception& error) {
        // Any other standard exception is reported under this one code, with its text as the
        // detail.
        result["error"] = "protocol";
        result["detail"] = error.what();
        code = 1;
    }
    // Both handlers fall through to here, so success and failure share the timing, the single
    // output line and the close of the client.
    result["elapsedMs"] = timer.elapsed();
    printJson(QByteArray::fromStdString(result.dump()));
    client.close();
    return code;
}

const Register poll("poll", pollCommand);

} // namespace

} // namespace vx::dev
