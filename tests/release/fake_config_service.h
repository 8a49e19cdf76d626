// The configuration endpoint of the fake service: each slice ("schema") answers from a fixture
// document of tests/release/config, and any slice can be made to fail, stall, drop the
// connection or answer a document of the wrong type.
#pragma once

#include "tests/support/fake_service.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include <map>

namespace vx::test {

class FakeConfigService {
public:
    static constexpr char kPath[] = "/downloads/client-config.json";
    static constexpr const char *kSchemas[] = {"16", "89", "25", "83", "51", "78", "28", "52", "59", "80", "93"};

    FakeConfigService()
    {
        EXPECT_TRUE(_service.start());
        _service.setHandler("GET", QString::fromLatin1(kPath), [this](const RecordedRequest &request) {
            const QString schema = request.query.queryItemValue(QStringLiteral("schema"));
            _asked << schema;
            const auto it = _replies.find(schema);
            return it == _replies.end() ? FakeReply::json(404, R"({"error":"not_found"})") : it->second;
        });
    }

    // Every slice from its fixture document.
    void serveFixtures()
    {
        for (const char *schema : kSchemas)
            serve(QString::fromLatin1(schema), fixture(QString::fromLatin1(schema)));
    }

    static QByteArray fixture(const QString &schema)
    {
        QFile file(QStringLiteral(VX_RELEASE_CONFIG_DIR "/") + schema + QStringLiteral(".json"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        return file.readAll();
    }

    void serve(const QString &schema, const QByteArray &body) { _replies[schema] = FakeReply::json(200, body); }
    void fail(const QString &schema, int status = 500)
    {
        _replies[schema] = FakeReply::json(status, R"({"error":"x"})");
    }
    void stall(const QString &schema, int ms)
    {
        FakeReply reply = FakeReply::json(200, fixture(schema));
        reply.delayMs = ms;
        _replies[schema] = reply;
    }
    void drop(const QString &schema)
    {
        FakeReply reply;
        reply.drop = true;
        _replies[schema] = reply;
    }
    void wrongType(const QString &schema) { serve(schema, "[1,2,3]"); }

    QUrl configUrl() const
    {
        QUrl url = _service.baseUrl();
        url.setPath(QString::fromLatin1(kPath));
        return url;
    }
    // The schemas asked for, in order.
    QStringList asked() const { return _asked; }
    void clearAsked() { _asked.clear(); }
    FakeService &service() { return _service; }

private:
    FakeService _service;
    std::map<QString, FakeReply> _replies;
    QStringList _asked;
};

} // namespace vx::test
