// vx_fake_service: serves a scenario file for manual runs against the application.
//
// Scenario: {"routes":[{"method":"GET","path":"/v1/x","replies":[{"status":200,
//   "headers":{"Content-Type":"application/json"},"body":"...","json":{...},"delayMs":0,
//   "drop":false}], "echo":false}]}
// The last reply of a route repeats once its queue is used up.
// The sign-in routes (start, exchange, account, sign-out) are always served; the scenario's
// "auth" member scripts their faults: {"auth": {"exchange": "rejected"|"serverError"|"stall"|
// "notJson", "account": ..., "errorCode": "...", "email": "..."}}. Scenario routes with the
// same path replace them.
#include "tests/support/fake_auth.h"
#include "tests/support/fake_service.h"

#include <QCoreApplication>
#include <QFile>

#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdio>

using vx::test::FakeReply;

// Absent members fall back to status 200, an empty body, no delay and no drop. When both "json"
// and "body" are given, "json" wins. A member of the wrong type throws, which main reports as a
// bad scenario.
static FakeReply replyFrom(const nlohmann::json &spec)
{
    FakeReply reply;
    reply.status = spec.value("status", 200);
    if (spec.contains("json")) {
        reply.body = QByteArray::fromStdString(spec["json"].dump());
        reply.headers.emplace_back("Content-Type", "application/json");
    } else {
        reply.body = QByteArray::fromStdString(spec.value("body", std::string()));
    }
    if (spec.contains("headers") && spec["headers"].is_object()) {
        for (const auto &[name, value] : spec["headers"].items())
            reply.headers.emplace_back(QByteArray::fromStdString(name), QByteArray::fromStdString(value.get<std::string>()));
    }
    reply.delayMs = spec.value("delayMs", 0);
    reply.drop = spec.value("drop", false);
    return reply;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Has to follow the application object, which on Unix adopts the locale of the environment;
    // this puts the decimal point back for C library number handling.
    std::setlocale(LC_NUMERIC, "C");
    if (argc < 2) {
        std::fprintf(stderr, "usage: vx_fake_service SCENARIO.json\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "vx_fake_service: cannot read %s\n", argv[1]);
        return 2;
    }
    // The last argument turns parse exceptions off, so malformed text comes back as a discarded
    // value, tested next.
    const auto scenario = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object() || !scenario.contains("routes") || !scenario["routes"].is_array()) {
        std::fprintf(stderr, "vx_fake_service: %s is not a scenario (an object with a \"routes\" list)\n", argv[1]);
        return 2;
    }

    vx::test::FakeService service;
    // Set up ahead of the scenario's routes because setHandler keeps the last handler given for a
    // method and path.
    vx::test::FakeAuthRoutes auth(service);
    if (scenario.contains("auth"))
        auth.script = vx::test::authScriptFromJson(QByteArray::fromStdString(scenario["auth"].dump()));
    try {
        for (const auto &route : scenario["routes"]) {
            const QByteArray method = QByteArray::fromStdString(route.value("method", std::string("GET")));
            const QString path = QString::fromStdString(route.at("path").get<std::string>());
            // An echo route ignores its "method" and "replies" members: enableEcho installs its
            // own handlers for four methods.
            if (route.value("echo", false)) {
                service.enableEcho(path);
                continue;
            }
            std::vector<FakeReply> replies;
            for (const auto &spec : route.value("replies", nlohmann::json::array()))
                replies.push_back(replyFrom(spec));
            // A route without replies registers nothing, and replies.back() below needs at least
            // one.
            if (replies.empty())
                continue;
            // Replies A, B and C put A and B in the queue and make C the handler, so successive
            // requests get A, B, C, C. A single reply skips the queue and is repeated from the
            // start.
            for (size_t i = 0; i + 1 < replies.size(); ++i)
                service.enqueue(method, path, replies[i]);
            // The closure holds its own copy of the last reply, since the vector is gone after
            // this iteration.
            service.setHandler(method, path, [last = replies.back()](const vx::test::RecordedRequest &) { return last; });
        }
    } catch (const nlohmann::json::exception &error) {
        std::fprintf(stderr, "vx_fake_service: bad scenario: %s\n", error.what());
        return 2;
    }
    // Listening starts once the routes are in place, so the first request already meets the full
    // scenario. Failure here exits with 1, while usage and scenario errors exit with 2.
    if (!service.start()) {
        std::fprintf(stderr, "vx_fake_service: cannot listen on loopback\n");
        return 1;
    }
    // The port is picked anew on each run, so this line is how a caller learns the address. The
    // flush matters when output goes to a pipe, where the line would otherwise sit in the buffer
    // while the event loop runs.
    std::printf("{\"baseUrl\":\"%s\"}\n", qPrintable(service.baseUrl().toString()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
