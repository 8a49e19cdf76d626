// vxdev fmp4-plan: plans the audio of a time window of a remote fragmented MP4 file, fetches the
// parts the plan copies and writes the planned file (the parts not copied as zeros, so every
// offset inside a fragment stays valid). Prints the plan and what it cost, as JSON.
//   vxdev fmp4-plan --url URL --start S --end E --out FILE [--jump-threshold S] [--via-gateway]
#include "tools/vxdev/vxdev.h"

#include "base/run_blocking.h"
#include "protocol/runtime_policy.h"
#include "src/media/fmp4_cursor.h"
#include "src/media/http_byte_range_source.h"
#include "tools/vxdev/remote_gateway.h"

#include <QElapsedTimer>
#include <QFile>
#include <QUrl>

#include <cmath>

#include <nlohmann/json.hpp>

namespace vx::dev {

namespace {

constexpr double kDefaultJumpThreshold = 60;

// Failures come back in two ways: a missing source or a failed write returns JSON with an "error"
// key, while exceptions from opening, planning or copying pass through runBlocking to the handlers
// in fmp4PlanCommand. The parameters are taken by value so that they live in the coroutine's frame
// across each suspension.
QCoro::Task<nlohmann::ordered_json> planAndWrite(QUrl url, double start, double end, double jumpThreshold,
                                                 QString out)
{
    nlohmann::ordered_json result;
    auto opening = HttpByteRangeSource::open(url, RuntimePolicy());
    std::unique_ptr<HttpByteRangeSource> source = co_await std::move(opening);
    if (!source) {
        result["error"] = "no_ranges";
        co_return result;
    }
    // The reader borrows the source through this pointer; `source` keeps ownership and must stay
    // alive until the last copy has finished.
    HttpByteRangeSource *raw = source.get();
    const Fmp4Reader reader = [raw](int64_t from, int64_t to) { return raw->read(from, to); };
    Fmp4Cursor cursor(source->size());
    QElapsedTimer timer;
    timer.start();
    auto planning = cursor.plan(reader, start, end, jumpThreshold);
    const Fmp4WindowPlan plan = co_await std::move(planning);
    const double planMs = double(timer.nsecsElapsed()) / 1e6;
    // Taken before the copies, because the same counter is asked again for totalRead; the
    // difference is what copying cost.
    const int64_t planRead = cursor.bytesRead();
    // The whole output is built in memory: the init bytes first, then each part in plan order.
    QByteArray file = plan.init;
    for (const Fmp4Part &part : plan.parts) {
        if (part.copy) {
            auto copying = cursor.copy(reader, part.start, part.end);
            file += co_await std::move(copying);
        } else {
            // `end` is exclusive: a part from 1000 to 1500 that is not copied adds 500 zero bytes,
            // so whatever follows it keeps its distance.
            file += QByteArray(qsizetype(part.end - part.start), '\0');
        }
    }
    source->close();
    QFile output(out);
    // A short write counts as a failure too, and write is reached only once the open has
    // succeeded.
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) || output.write(file) != file.size()) {
        result["error"] = "write_failed";
        result["out"] = out.toStdString();
        co_return result;
    }
    output.close();
    result["size"] = source->size();
    result["route"] = plan.route.toStdString();
    // Without a read jump the key is still present, as a JSON null.
    result["readJump"] = plan.readJump ? nlohmann::ordered_json(plan.readJump->toStdString()) : nlohmann::ordered_json();
    result["fragments"] = plan.fragments;
    result["init"] = plan.init.size();
    result["bytes"] = plan.bytes();
    result["copyBytes"] = plan.copyBytes();
    result["planRead"] = planRead;
    result["totalRead"] = cursor.bytesRead();
    result["planMs"] = planMs;
    auto parts = nlohmann::ordered_json::array();
    for (const Fmp4Part &part : plan.parts)
        parts.push_back({{"start", part.start}, {"end", part.end}, {"copy", part.copy}});
    result["parts"] = std::move(parts);
    result["out"] = out.toStdString();
    co_return result;
}

// Returns 2 for unusable arguments, 0 once the plan is printed, and otherwise what printFailure
// gives.
int fmp4PlanCommand(const QStringList &given)
{
    QStringList args = given;
    // Must run before the loop, which rejects every argument it does not know.
    const bool viaGateway = takeViaGateway(args);
    WindowPlanArgs window;
    double jumpThreshold = kDefaultJumpThreshold;
    bool usable = true;
    for (qsizetype i = 0; i < args.size() && usable; ++i) {
        if (takeWindowPlanArg(args, i, window, usable))
            continue;
        if (args[i] == u"--jump-threshold" && i + 1 < args.size())
            jumpThreshold = args[++i].toDouble(&usable);
        else
            usable = false;
    }
    const auto &[address, out, start, end] = window;
    const QUrl url(address, QUrl::StrictMode);
    // The negated comparisons also reject NaN, for which every comparison is false. An empty
    // window, such as 30 to 30, is refused as well.
    if (!usable || !url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || out.isEmpty()
        || !(start >= 0) || !(end > start)) {
        printJson(R"({"error":"usage: vxdev fmp4-plan --url URL --start S --end E --out FILE [--jump-threshold S]"})");
        return 2;
    }
    nlohmann::ordered_json result;
    result["url"] = address.toStdString();
    try {
        // `route` stays in scope until runBlocking has returned, so it outlasts the reads made
        // through its address.
        const GatewayRoute route = routeThroughGateway(url, QStringLiteral("media"), viaGateway);
        auto running = planAndWrite(route.url, start, end, jumpThreshold, out);
        nlohmann::ordered_json planned = runBlocking(std::move(running));
        planned["via"] = route.viaGateway ? "gateway" : "direct";
        // Merges the plan's keys in after "url"; an "error" set by planAndWrite arrives the same
        // way and is tested next.
        result.update(planned);
        if (result.contains("error"))
            return printFailure(result);
        printJson(QByteArray::fromStdString(result.dump()));
        return 0;
    } catch (const Fmp4Unusable &error) {
        // Handlers are tried in order, so std::exception has to stay last.
        result["error"] = "unusable";
        result["check"] = error.check().toStdString();
    } catch (const Fmp4BudgetExceeded &) {
        result["error"] = "budget";
    } catch (const HttpRangeNotHonoured &error) {
        result["error"] = "range_not_honoured";
        result["status"] = error.status();
    } catch (const MediaReadTimeout &) {
        result["error"] = "read_timeout";
    } catch (const std::exception &error) {
        result["error"] = "failed";
        result["message"] = error.what();
    }
    return printFailure(result);
}

// Constructed before main runs, which is when the command must already be in the table that main
// searches.
const Register fmp4Plan("fmp4-plan", fmp4PlanCommand);

} // namespace

} // namespace vx::dev
