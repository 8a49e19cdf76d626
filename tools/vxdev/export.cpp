// vxdev export: the subtitle export of one media id, as the player's export button runs it, with
// the session token the application keeps in the keyring (sign in first with vxdev signin).
//   vxdev export --service URL --media ID --tgt L [--src L] [--kind asr|track]
//                [--format srt|vtt] [--mode bilingual|translated|source] [--offset S]
//                [--title T] [--out FILE]
// Without --out the file is written under its suggested name in the current folder. Prints the
// outcome, the suggested name and where the file went as one JSON line (never the token).
#include "tools/vxdev/vxdev.h"

#include "base/json.h"
#include "base/run_blocking.h"
#include "platform/secure_store/secure_store.h"
#include "protocol/client_headers.h"
#include "src/auth/auth_service.h"
#include "src/media/subtitle_export.h"
#include "src/store/caption_style.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <memory>

namespace vx::dev {

namespace {

using OJson = nlohmann::ordered_json;

// The initial values are what an omitted option means. mediaId and tgtLang have no useful default,
// so parseArgs refuses to return while either is empty.
struct ExportArgs {
    QUrl service = serviceBaseUrl();
    QString mediaId;
    QString tgtLang;
    std::optional<QString> srcLang;
    QString kind = QStringLiteral("asr");
    QString format = QStringLiteral("srt");
    SubtitleMode mode = SubtitleMode::bilingual;
    double offset = 0;
    QString title = QStringLiteral("export");
    QString out;
};

// Takes the arguments as name and value pairs, and a repeated option overwrites the earlier one.
// On failure it explains itself on stderr and returns nothing, which the command turns into exit
// code 2.
std::optional<ExportArgs> parseArgs(const QStringList &args)
{
    ExportArgs parsed;
    for (int i = 0; i < args.size(); ++i) {
        const QString &name = args[i];
        // Checked before the name is looked at, so an unknown option standing last is also
        // reported as lacking a value.
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "vxdev export: %s needs a value\n", qPrintable(name));
            return std::nullopt;
        }
        // The value is taken whatever it looks like, even when it starts with two dashes.
        const QString value = args[++i];
        if (name == QLatin1String("--service")) {
            parsed.service = serviceBaseUrlFrom(value);
        } else if (name == QLatin1String("--media")) {
            parsed.mediaId = value;
        } else if (name == QLatin1String("--tgt")) {
            parsed.tgtLang = value;
        } else if (name == QLatin1String("--src")) {
            parsed.srcLang = value;
        } else if (name == QLatin1String("--kind") && (value == QLatin1String("asr") || value == QLatin1String("track"))) {
            parsed.kind = value;
        } else if (name == QLatin1String("--format") && (value == QLatin1String("srt") || value == QLatin1String("vtt"))) {
            parsed.format = value;
        } else if (name == QLatin1String("--mode") && subtitleModeFromName(value)) {
            parsed.mode = *subtitleModeFromName(value);
        } else if (name == QLatin1String("--offset")) {
            bool ok = false;
            parsed.offset = value.toDouble(&ok);
            if (!ok || !std::isfinite(parsed.offset) || parsed.offset < -10 || parsed.offset > 10) {
                std::fprintf(stderr, "vxdev export: --offset takes seconds within -10..10\n");
                return std::nullopt;
            }
        } else if (name == QLatin1String("--title")) {
            parsed.title = value;
        } else if (name == QLatin1String("--out")) {
            parsed.out = value;
        } else {
            // Known options land here too when --kind, --format or --mode has a value outside its
            // list, because those branches test the value together with the name. That is why the
            // message prints both.
            std::fprintf(stderr, "vxdev export: unknown argument or value %s %s\n", qPrintable(name), qPrintable(value));
            return std::nullopt;
        }
    }
    if (parsed.mediaId.isEmpty() || parsed.tgtLang.isEmpty()) {
        std::fprintf(stderr, "vxdev export: --media and --tgt are required\n");
        return std::nullopt;
    }
    return parsed;
}

// The save step: the file written whole or not at all.
QCoro::Task<bool> saveTo(QString path, QString text, std::shared_ptr<QString> savedPath)
{
    // Path and text are parameters by value, so they live in the coroutine's own frame and do not
    // depend on the caller's variables.
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    // savedPath is set after a successful commit and not before, so an empty one tells the command
    // that no file was saved.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    *savedPath = QFileInfo(path).absoluteFilePath();
    co_return true;
}

const Register exportCommand("export", [](const QStringList &args) {
    const std::optional<ExportArgs> parsed = parseArgs(args);
    if (!parsed)
        return 2;
    auto store = std::make_shared<KeychainSecureStore>();
    // Connected before auth.load() runs, so that a signal raised during loading is not missed.
    QObject::connect(store.get(), &KeychainSecureStore::memoryOnlyStarted, [] {
        std::fprintf(stderr, "vxdev: no keyring answered; there is no stored session to export with\n");
    });
    AuthServiceOptions options;
    options.store = store;
    AuthService auth(parsed->service, clientHeaders(QStringLiteral(VX_VERSION)), options);
    // Loading has to finish before the sign-in state and the token are read below.
    runBlocking(auth.load());

    CaptionStyle style;
    style.mode = parsed->mode;
    const SubtitleExportQuery query = subtitleExportQuery(style, parsed->format, parsed->kind, parsed->srcLang,
                                                          parsed->tgtLang);
    // Names the language the file really holds. Bilingual and translated exports use the target; a
    // source export uses --src, or the word "source" when that is absent or empty.
    QString language = parsed->tgtLang;
    if (parsed->mode == SubtitleMode::source)
        language = parsed->srcLang && !parsed->srcLang->isEmpty() ? *parsed->srcLang : QStringLiteral("source");
    const QString fileName = subtitleExportFilename(parsed->title, language, parsed->format);

    OJson out;
    out["service"] = toStd(originText(auth.origin()));
    out["mediaId"] = toStd(parsed->mediaId);
    // This check must stay ahead of the client's construction, which dereferences auth.token().
    // The failure still reports the service and the media id already placed in the output.
    if (!auth.isSignedIn()) {
        out["result"] = "error";
        out["error"] = "signed_out";
        return printFailure(out);
    }
    // A copy of the query parameters for the printed result; the token goes to the client
    // separately and is not among them.
    OJson sent = OJson::object();
    for (const auto &[name, value] : query)
        sent[toStd(name)] = toStd(value);

    auto client = std::make_shared<SubtitleExportClient>(auth.origin(), *auth.token(), auth.clientHeaders());
    const QString path = parsed->out.isEmpty() ? QDir::current().filePath(fileName) : parsed->out;
    auto savedPath = std::make_shared<QString>();
    // The lambda is not a coroutine itself. It hands copies of its captures to saveTo, and the
    // shared string brings the final path back out of that task.
    SubtitleExportSave save = [path, savedPath](QString text) { return saveTo(path, std::move(text), savedPath); };
    const SubtitleExportOutcome outcome = runBlocking(
        runSubtitleExport(client, [] { return true; }, parsed->mediaId, query, save, parsed->offset));
    client->close();

    out["result"] = toStd(outcome.result);
    out["fileName"] = toStd(fileName);
    // Null when nothing was saved, so a reader can tell that from a path.
    out["file"] = savedPath->isEmpty() ? OJson(nullptr) : OJson(toStd(*savedPath));
    out["offsetSeconds"] = parsed->offset;
    out["query"] = sent;
    printJson(QByteArray::fromStdString(out.dump()));
    // Every outcome other than kOk gives exit code 1, though the full JSON line has been printed
    // by then.
    return outcome.result == QLatin1String(export_result::kOk) ? 0 : 1;
});

} // namespace

} // namespace vx::dev
