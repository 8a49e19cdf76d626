// vx_fake_session_service: the fake translation service answering whole live sessions, for manual
// runs of "vxdev session" and of the application. Prints its base address as one JSON line.
//
// Scenario (optional): {"windows": {"2": {"noSpeech": true}, "3": {"failJobs": 1,
//   "failCode": "mt_failed"}, "4": {"maintenance": true}, "5": {"rateLimitedLookups": 2,
//   "retryAfterSeconds": 1}, "6": {"holdMs": 3000}, "7": {"stuckFailedJob": true}}}
// Every window's job ends with two cues "<tgtLang> window <n> a|b" at 2–6 s and 16–20 s into it,
// each with its source text "Source line a|b of window <n>" (Chinese lines for "zh" targets, so
// bilingual captions show both scripts).
// Subtitle exports: {"exports": {"<media id>": {"body": "1\n00:00:01,000 --> ...", "vtt": false}}}
// answers the file; {"<media id>": {"status": 500, "error": "code"}} refuses with that code; a
// media id without an entry is refused 404 "no_subtitles". Exports need a token that a sign-in
// against this service produced.
// The sign-in routes are served too; "auth" scripts their faults as for vx_fake_service.
#include "tests/support/fake_auth.h"
#include "tests/support/fake_session_service.h"

#include <QCoreApplication>
#include <QFile>

#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdio>

namespace {

vx::test::SessionWindowScript scriptFrom(const nlohmann::json &spec)
{
    vx::test::SessionWindowScript script;
    script.noSpeech = spec.value("noSpeech", false);
    script.failJobs = spec.value("failJobs", 0);
    script.failCode = QString::fromStdString(spec.value("failCode", std::string("mt_failed")));
    script.stuckFailedJob = spec.value("stuckFailedJob", false);
    script.holdMs = spec.value("holdMs", 0);
    script.neverFinishes = spec.value("neverFinishes", false);
    script.maintenance = spec.value("maintenance", false);
    script.rateLimitedLookups = spec.value("rateLimitedLookups", 0);
    script.retryAfterSeconds = spec.value("retryAfterSeconds", 0);
    script.failedLookups = spec.value("failedLookups", 0);
    script.failedLookupStatus = spec.value("failedLookupStatus", 500);
    script.failedLookupCode = QString::fromStdString(spec.value("failedLookupCode", std::string("server_busy")));
    return script;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    vx::test::FakeSessionService service;
    vx::test::FakeAuthRoutes auth(service.service());
    service.setCueScenario([](int64_t window, const QString &tgtLang) {
        const double start = double(window) * 30.0;
        const bool chinese = tgtLang.startsWith(QLatin1String("zh"));
        auto line = [&](QChar part) {
            return chinese ? QStringLiteral("第 %1 段的第 %2 句字幕").arg(window).arg(QString(part == u'a' ? QChar(u'一') : QChar(u'二')))
                           : QStringLiteral("%1 window %2 %3").arg(tgtLang).arg(window).arg(part);
        };
        auto source = [&](QChar part) { return QStringLiteral("Source line %1 of window %2").arg(part).arg(window); };
        return std::vector<vx::test::FakeCue>{{start + 2, start + 6, line(u'a'), source(u'a')},
                                              {start + 16, start + 20, line(u'b'), source(u'b')}};
    });
    if (argc >= 2) {
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "vx_fake_session_service: cannot read %s\n", argv[1]);
            return 2;
        }
        const auto scenario = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        if (scenario.is_discarded() || !scenario.is_object()
            || (scenario.contains("windows") && !scenario["windows"].is_object())) {
            std::fprintf(stderr, "vx_fake_session_service: %s is not a session scenario\n", argv[1]);
            return 2;
        }
        try {
            const nlohmann::json windows = scenario.value("windows", nlohmann::json::object());
            for (const auto &[index, spec] : windows.items())
                service.setWindow(std::stoll(index), scriptFrom(spec));
            const nlohmann::json exports = scenario.value("exports", nlohmann::json::object());
            for (const auto &[mediaId, spec] : exports.items()) {
                const QString id = QString::fromStdString(mediaId);
                if (spec.contains("error")) {
                    service.setExport(id, vx::test::ExportScript::refusal(
                                              spec.value("status", 404),
                                              QString::fromStdString(spec["error"].get<std::string>())));
                } else {
                    service.setExport(id, vx::test::ExportScript::file(
                                              QByteArray::fromStdString(spec.value("body", std::string())),
                                              spec.value("vtt", false)));
                }
            }
            if (scenario.contains("auth"))
                auth.script = vx::test::authScriptFromJson(QByteArray::fromStdString(scenario["auth"].dump()));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "vx_fake_session_service: bad scenario: %s\n", error.what());
            return 2;
        }
    }
    service.setTokenCheck([&auth](const QString &token) { return auth.isLive(token); });
    if (!service.start()) {
        std::fprintf(stderr, "vx_fake_session_service: no free port\n");
        return 1;
    }
    std::printf("{\"baseUrl\":\"%s\"}\n", service.baseUrl().toString().toUtf8().constData());
    std::fflush(stdout);
    return app.exec();
}
