// The demo sample: the language choice, the checks of the shipped files, the cue lookup, the
// one-time events of a screen's demo playback, and the shipped clip against its build constants.
#include "src/media/demo_sample.h"

#include "src/media/media_id_resolution.h"
#include "tests/support/data_dir.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vx {
namespace {

using Json = nlohmann::json;

// 64 characters, the length of a SHA-256 digest in hex. The test folders hold no clip at all: this
// value is only compared with the one in the manifest.
const QString kClipSha = QString(64, QLatin1Char('c'));
const QString kMediaId = QStringLiteral("private-content:test-fingerprint:sha256:demo");

QByteArray dump(const Json &value)
{
    return QByteArray::fromStdString(value.dump());
}

// Lowercase hex, the form in which the manifest carries its digests.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A valid captions file that the tests then break in one place. A cue is a list of start, end,
// text and source text, with times in seconds; the second default cue has null as its source, so
// the case of a missing source is present from the outset.
Json captionsDoc(const QString &lang, Json cues = nullptr)
{
    // Only JSON null brings in the default cues. An empty array is not null, so a test can pass
    // one and have it reach the parser as it is.
    if (cues.is_null())
        cues = Json::array({Json::array({0.5, 2.0, "你好", "Hello"}), Json::array({2.0, 4.0, "再见", nullptr})});
    return {{"schema", "vx-demo-captions-v1"},
            {"version", "2"},
            {"mediaId", kMediaId.toStdString()},
            {"lang", lang.toStdString()},
            {"cues", std::move(cues)}};
}

// A demo folder written by the test: a manifest over captions files it names.
class DemoFolder {
public:
    DemoFolder() { QDir().mkpath(folder()); }

    QString root() const { return _dir.path(); }
    QString folder() const { return QDir(root()).filePath(QString::fromLatin1(kDemoAssetFolder)); }

    // Writes a captions file and enters it in the manifest; `digest` replaces its true digest.
    void addLanguage(const QString &lang, const QByteArray &text, std::optional<QString> digest = std::nullopt)
    {
        const QString name = QStringLiteral("captions.%1.json").arg(lang);
        write(name, text);
        // Indexing creates the language's entry if it is not there yet. A digest given by the
        // caller makes an entry that does not match its file, while everything else about it is
        // right.
        _manifest["languages"][lang.toStdString()]
            = {{"path", name.toStdString()}, {"sha256", digest.value_or(sha256(text)).toStdString()}};
        writeManifest();
    }
    // Changes made through this reference stay in memory until writeManifest is called.
    Json &manifest() { return _manifest; }
    void writeManifest() { write(QStringLiteral("manifest.json"), dump(_manifest)); }

    // The sample gets only the folder's path, not a share in the folder. This object must outlive
    // any use that reads files, as its end deletes them.
    std::unique_ptr<DemoSample> sample() const
    {
        return std::make_unique<DemoSample>([root = root()] { return root; }, kClipSha, kMediaId);
    }

private:
    // A failed ASSERT leaves only this function, not the test that called it, which goes on with
    // the failure recorded.
    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(QDir(folder()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Deletes the folder and everything in it when the object is destroyed.
    QTemporaryDir _dir;
    Json _manifest = {{"schema", "vx-demo-manifest-v1"},
                      {"version", "2"},
                      {"clip", {{"mediaId", kMediaId.toStdString()}, {"sha256", kClipSha.toStdString()}}},
                      {"languages", Json::object()}};
};

TEST(DemoSample, LanguageForPrefersTheTargetThenAnOptionThatIsNotEnglish)
{
    struct Case {
        QString target;
        QStringList options;
        QString expected;
    };
    // A target other than English wins outright, whatever the options say. For an English target,
    // regional forms count as English too: with en-GB, the options en-US and en are passed over
    // and de is taken. When no option is left, the answer is es.
    const std::vector<Case> cases = {
        {QStringLiteral("ja"), {QStringLiteral("en")}, QStringLiteral("ja")},
        {QStringLiteral("zh-hant"), {}, QStringLiteral("zh-hant")},
        {QStringLiteral("en"), {QStringLiteral("en"), QStringLiteral("ja")}, QStringLiteral("ja")},
        {QStringLiteral("en-GB"),
         {QStringLiteral("en-US"), QStringLiteral("en"), QStringLiteral("de")},
         QStringLiteral("de")},
        {QStringLiteral("en"), {QStringLiteral("en")}, QStringLiteral("es")},
        {QStringLiteral("en"), {}, QStringLiteral("es")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target.toStdString() + " / " + c.options.join(u',').toStdString());
        EXPECT_EQ(DemoSample::languageFor(c.target, c.options), c.expected);
    }
}

TEST(DemoCaptions, ParseRejectsEveryBrokenFile)
{
    // Swaps one field of an otherwise valid file, so a rejection can only come from that field.
    const auto with = [](const char *key, Json value) {
        Json doc = captionsDoc(QStringLiteral("zh"));
        doc[key] = std::move(value);
        return dump(doc);
    };
    const auto cues = [](Json list) { return dump(captionsDoc(QStringLiteral("zh"), std::move(list))); };
    struct Case {
        const char *name;
        QByteArray text;
        bool parses;
    };
    // Besides the broken files there are two that must parse: the plain one, and one whose cues
    // share a start, since starts may be equal but must not go back. The version has to be the
    // text "2"; the number 2 is refused. One bad cue rejects the whole file.
    const std::vector<Case> cases = {
        {"good", dump(captionsDoc(QStringLiteral("zh"))), true},
        {"version as a number", with("version", 2), false},
        {"another version", with("version", "3"), false},
        {"wrong schema", with("schema", "vx-demo-captions-v2"), false},
        {"wrong media id", with("mediaId", "private-content:other"), false},
        {"no cues", cues(Json::array()), false},
        {"cues not a list", with("cues", Json::object()), false},
        {"three-element cue", cues(Json::array({Json::array({0.0, 1.0, "a"})})), false},
        {"five-element cue", cues(Json::array({Json::array({0.0, 1.0, "a", "b", "c"})})), false},
        {"start as text", cues(Json::array({Json::array({"0", 1.0, "a", "b"})})), false},
        {"text not a text", cues(Json::array({Json::array({0.0, 1.0, 5, "b"})})), false},
        {"start equals end", cues(Json::array({Json::array({1.0, 1.0, "a", "b"})})), false},
        {"equal starts", cues(Json::array({Json::array({1.0, 2.0, "a", "b"}), Json::array({1.0, 3.0, "c", "d"})})),
         true},
        {"start before the previous",
         cues(Json::array({Json::array({2.0, 3.0, "a", "b"}), Json::array({1.0, 4.0, "c", "d"})})), false},
        {"not JSON", QByteArray("{\"schema\":"), false},
        {"an array", QByteArray("[]"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DemoCaptions::parse(c.text, QStringLiteral("zh"), kMediaId).has_value(), c.parses);
    }

    // A missing or non-text "lang" is the language asked for; a source that is no text is none.
    Json doc = captionsDoc(QStringLiteral("zh"));
    // A number in place of the language. The file is still accepted, and the language passed to
    // parse takes its place.
    doc["lang"] = 7;
    const auto parsed = DemoCaptions::parse(dump(doc), QStringLiteral("zh-hant"), kMediaId);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->language, QStringLiteral("zh-hant"));
    // Fatal, because the next lines index both cues.
    ASSERT_EQ(parsed->cues.size(), 2u);
    EXPECT_EQ(parsed->cues[0]->sourceText, QStringLiteral("Hello"));
    EXPECT_EQ(parsed->cues[1]->sourceText, std::nullopt);
}

// The default cues run from 0.5 to 2.0 and from 2.0 to 4.0. Outside them the lookup returns null,
// which a caller must check before reading a text.
TEST(DemoCaptions, CueAtTakesStartAndLeavesTheEnd)
{
    const auto parsed = DemoCaptions::parse(dump(captionsDoc(QStringLiteral("zh"))), QStringLiteral("zh"), kMediaId);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->cueAt(0.4), nullptr);
    EXPECT_EQ(parsed->cueAt(0.5)->text, QStringLiteral("你好"));
    // 2.0 ends the first cue and starts the second.
    EXPECT_EQ(parsed->cueAt(2.0)->text, QStringLiteral("再见"));
    EXPECT_EQ(parsed->cueAt(4.0), nullptr);
}

TEST(DemoSample, CaptionsFollowTheManifestAndCacheOnlySuccesses)
{
    DemoFolder demo;
    demo.addLanguage(QStringLiteral("zh"), dump(captionsDoc(QStringLiteral("zh"))));
    demo.addLanguage(QStringLiteral("en"), dump(captionsDoc(QStringLiteral("en"))));
    // The file itself is sound; only its digest in the manifest is wrong, so the null result below
    // comes from the digest check.
    demo.addLanguage(QStringLiteral("ja"), dump(captionsDoc(QStringLiteral("ja"))), QString(64, QLatin1Char('0')));
    auto sample = demo.sample();

    // "zh-hant" falls back to "zh", an unknown language to "en"; a wrong file digest is nothing.
    const DemoCaptionsPtr hant = test::runTask(sample->captions(QStringLiteral("zh-hant")));
    ASSERT_TRUE(hant);
    // The result names the language that was really loaded, "zh", not the one asked for.
    EXPECT_EQ(hant->language, QStringLiteral("zh"));
    const DemoCaptionsPtr ko = test::runTask(sample->captions(QStringLiteral("ko")));
    ASSERT_TRUE(ko);
    EXPECT_EQ(ko->language, QStringLiteral("en"));
    EXPECT_EQ(test::runTask(sample->captions(QStringLiteral("ja"))), nullptr);

    // Cached under the language asked for: the same object later, even with the files gone.
    QDir(demo.folder()).removeRecursively();
    // Compares pointers: the cached object itself must come back, not an equal one read anew.
    EXPECT_EQ(test::runTask(sample->captions(QStringLiteral("zh-hant"))), hant);
    // The "zh" file was read earlier, but on behalf of "zh-hant". Nothing is cached under "zh", so
    // this request goes to the deleted folder and finds nothing.
    EXPECT_EQ(test::runTask(sample->captions(QStringLiteral("zh"))), nullptr);
}

TEST(DemoSample, ABrokenManifestGivesNoCaptions)
{
    struct Case {
        const char *name;
        std::function<void(Json &)> change;
    };
    const std::vector<Case> cases = {
        {"version as a number", [](Json &m) { m["version"] = 2; }},
        {"wrong schema", [](Json &m) { m["schema"] = "vx-demo-manifest-v0"; }},
        {"wrong clip digest", [](Json &m) { m["clip"]["sha256"] = std::string(64, 'd'); }},
        {"wrong media id", [](Json &m) { m["clip"]["mediaId"] = "private-content:other"; }},
        {"clip not an object", [](Json &m) { m["clip"] = "clip.mp4"; }},
        {"entry without a digest", [](Json &m) { m["languages"]["zh"].erase("sha256"); }},
        {"path outside the folder", [](Json &m) { m["languages"]["zh"]["path"] = "../captions.zh.json"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and a new sample for each case, so that neither an earlier change nor a
        // cached result can carry over.
        DemoFolder demo;
        demo.addLanguage(QStringLiteral("zh"), dump(captionsDoc(QStringLiteral("zh"))));
        c.change(demo.manifest());
        // Without this the sample would read the sound manifest that addLanguage wrote.
        demo.writeManifest();
        EXPECT_EQ(test::runTask(demo.sample()->captions(QStringLiteral("zh"))), nullptr);
    }
}

// Gives each test a folder with two languages, one sample and one event list. Every playback made
// here stands for one screen; all of them share the sample, and with it the cache, and report into
// the same list, so a test sees the events of several screens in order.
class DemoPlaybackTest : public ::testing::Test {
protected:
    DemoPlaybackTest()
    {
        demo.addLanguage(QStringLiteral("zh"), dump(captionsDoc(QStringLiteral("zh"))));
        demo.addLanguage(QStringLiteral("ja"), dump(captionsDoc(QStringLiteral("ja"))));
        sample = demo.sample();
    }
    std::unique_ptr<DemoPlayback> playback()
    {
        return std::make_unique<DemoPlayback>(*sample, [this](const QString &event) { events.push_back(event); });
    }

    // Members are destroyed in reverse order, so the sample goes before the folder it reads from.
    DemoFolder demo;
    std::unique_ptr<DemoSample> sample;
    std::vector<QString> events;
};

TEST_F(DemoPlaybackTest, ShownOnceAndSignedInOncePerScreen)
{
    auto screen = playback();
    // Two ways to be refused: another media id, and the last flag being set. Neither reports an
    // event.
    EXPECT_FALSE(test::runTask(screen->load(QStringLiteral("private-content:other"), QStringLiteral("zh"), false)));
    EXPECT_FALSE(test::runTask(screen->load(kMediaId, QStringLiteral("zh"), true)));
    ASSERT_TRUE(test::runTask(screen->load(kMediaId, QStringLiteral("zh"), false)));

    // Nothing while signed in or while a session runs; a cue signed out is "shown", once.
    EXPECT_EQ(screen->cueAt(false, true, 1.0), nullptr);
    EXPECT_EQ(screen->cueAt(true, false, 1.0), nullptr);
    screen->authChanged(true); // before anything was shown: no event
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(screen->cueAt(false, false, 1.0)->text, QStringLiteral("你好"));
    // A second cue on the same screen adds no second "shown".
    EXPECT_NE(screen->cueAt(false, false, 3.0), nullptr);
    screen->authChanged(true);
    screen->authChanged(false);
    // Signing in again after signing out is not reported a second time: three changes leave one
    // "signed_in".
    screen->authChanged(true);
    EXPECT_EQ(events, (std::vector<QString>{QStringLiteral("shown"), QStringLiteral("signed_in")}));

    // A new screen reports again.
    auto next = playback();
    ASSERT_TRUE(test::runTask(next->load(kMediaId, QStringLiteral("zh"), false)));
    next->cueAt(false, false, 1.0);
    EXPECT_EQ(events.back(), QStringLiteral("shown"));
    // Two events from the first screen and one from the second: the once-only rule is kept per
    // screen, not per sample.
    EXPECT_EQ(events.size(), 3u);
}

// Reaching the end counts only after a cue was shown and with both flags off. The refused calls do
// not use up the event: the first call that meets the conditions still reports it, and the repeat
// after it does not.
TEST_F(DemoPlaybackTest, CompletedOnlySignedOutWithoutASessionAfterACue)
{
    auto screen = playback();
    ASSERT_TRUE(test::runTask(screen->load(kMediaId, QStringLiteral("zh"), false)));
    screen->completed(false, false); // nothing shown yet
    screen->cueAt(false, false, 1.0);
    screen->completed(true, false);
    screen->completed(false, true);
    EXPECT_EQ(events, std::vector<QString>{QStringLiteral("shown")});
    screen->completed(false, false);
    screen->completed(false, false);
    EXPECT_EQ(events, (std::vector<QString>{QStringLiteral("shown"), QStringLiteral("completed")}));
}

TEST_F(DemoPlaybackTest, ReloadsForAnotherLanguageAndReportsBrokenAssetsOnce)
{
    auto screen = playback();
    ASSERT_TRUE(test::runTask(screen->load(kMediaId, QStringLiteral("zh"), false)));
    EXPECT_FALSE(screen->needsReload(QStringLiteral("zh"), false));
    EXPECT_TRUE(screen->needsReload(QStringLiteral("ja"), false));
    // With the flag set, another language is no reason to reload.
    EXPECT_FALSE(screen->needsReload(QStringLiteral("ja"), true));
    ASSERT_TRUE(test::runTask(screen->load(kMediaId, QStringLiteral("ja"), false)));
    EXPECT_EQ(screen->captions()->language, QStringLiteral("ja"));

    QDir(demo.folder()).removeRecursively();
    auto broken = playback();
    // Asks for de and fr because zh and ja are already in the shared sample's cache and would
    // still load with the folder gone.
    EXPECT_FALSE(test::runTask(broken->load(kMediaId, QStringLiteral("de"), false)));
    EXPECT_FALSE(test::runTask(broken->load(kMediaId, QStringLiteral("fr"), false)));
    // After a failed load the screen no longer asks for a reload, even for a language it has not
    // tried. Together with the single "unavailable" for two failed loads, this keeps a broken
    // folder from causing repeated work and reports.
    EXPECT_FALSE(broken->needsReload(QStringLiteral("es"), false));
    EXPECT_EQ(broken->cueAt(false, false, 1.0), nullptr);
    EXPECT_EQ(events, std::vector<QString>{QStringLiteral("unavailable")});
}

TEST(DemoSample, TheShippedClipMatchesItsBuildConstants)
{
    // Built without a digest or media id, unlike the samples above, so the shipped files are
    // checked against the values built into the program.
    DemoSample shipped([] { return test::dataDir(); });
    const QString clip = shipped.clipPath();
    QFile file(clip);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << clip.toStdString();
    EXPECT_EQ(sha256(file.readAll()), QString::fromLatin1(kDemoClipSha256));
    const std::optional<QString> mediaId = test::runTask(resolveMediaId(clip, {}));
    // The id is worked out from the clip itself. Replacing the clip therefore means updating both
    // constants, the digest and the media id, along with the captions files, which carry the id
    // too.
    EXPECT_EQ(mediaId, QString::fromLatin1(kDemoMediaId));
    EXPECT_TRUE(shipped.isSample(mediaId));

    // Every shipped language reads and passes its checks; the first line is spoken from 0.3 s.
    for (const char *lang : {"zh", "ja", "es", "fr", "de", "en"}) {
        SCOPED_TRACE(lang);
        const DemoCaptionsPtr captions = test::runTask(shipped.captions(QString::fromLatin1(lang)));
        ASSERT_TRUE(captions);
        EXPECT_EQ(captions->language, QString::fromLatin1(lang));
        ASSERT_NE(captions->cueAt(1.5), nullptr);
        // The source text is the spoken line, so it is the same in every language's file; only the
        // translation differs.
        EXPECT_EQ(captions->cueAt(1.5)->sourceText, QStringLiteral("Hello, and welcome to Veltrano."));
    }
}

} // namespace
} // namespace vx
