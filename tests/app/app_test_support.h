// Shared pieces of the application tests: a private profile per test and the diagnostics
// lines the services wrote.
#pragma once

#include "base/state_file_writer.h"
#include "protocol/client_headers.h"
#include "src/app/app_root.h"
#include "src/app/app_services.h"
#include "src/auth/auth_service.h"
#include "tests/support/fake_events.h"
#include "tests/support/fake_secure_store.h"
#include "tests/support/fake_service.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>

namespace vx::test {

// A fresh profile: support folder and preferences file of its own.
struct Profile {
    QTemporaryDir dir;
    // The session store of this profile: never the machine's keyring.
    std::shared_ptr<FakeSecureStore> secrets = std::make_shared<FakeSecureStore>();
    // The translation service; the built-in address (unreachable in tests) when empty.
    std::optional<QUrl> serviceBase;

    // Talks to the service at `base`, with `token`'s session stored as the last run left it.
    void storeSession(const QUrl &base, const QString &token)
    {
        serviceBase = base;
        secrets->entries[tokenStorageKey(base, serviceBaseUrlFrom(QString()))] = token;
    }
    QString support() const { return dir.filePath(QStringLiteral("support")); }
    QString preferences() const { return dir.filePath(QStringLiteral("config/settings.json")); }
    AppServicesOptions options() const
    {
        AppServicesOptions options;
        options.supportFolder = support();
        options.preferencesFile = preferences();
        options.secureStore = secrets;
        options.serviceBase = serviceBase;
        return options;
    }
    // The "VXMETRIC" lines of the diagnostics log that name `event` (a measurement, or a product
    // event echoed by the analytics).
    QStringList metricLines(const QString &event) const
    {
        const QString path = support() + QStringLiteral("/vx-diagnostics.log");
        // Marks reach the log on the writer's thread; read what has been marked so far.
        StateFileWriter::instance().waitForFile(path);
        QFile file(path);
        QStringList lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        const QByteArray measurement = QStringLiteral("\"event\":\"%1\"").arg(event).toUtf8();
        const QByteArray product = QStringLiteral("\"event\":\"analytics\",\"name\":\"%1\"").arg(event).toUtf8();
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.contains(measurement) || line.contains(product))
                lines << QString::fromUtf8(line);
        }
        return lines;
    }
    AppRootOptions rootOptions() const
    {
        AppRootOptions root;
        root.createServices = [o = options()](AppHost host) { return AppServices::create(host, o); };
        root.systemLocaleTag = [] { return QStringLiteral("en-US"); };
        return root;
    }
};

// A test whose profile talks to a fake translation service on this machine, with the product
// events that service received.
class FakeServiceTest : public ::testing::Test {
protected:
    FakeServiceTest()
    {
        EXPECT_TRUE(service.start());
        profile.serviceBase = service.baseUrl();
    }

    FakeService service;
    FakeEvents events{service};
    Profile profile;
};

} // namespace vx::test
