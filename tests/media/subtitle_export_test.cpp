// The subtitle export: the time shift, the file name and the query as tables, and the client
// against the fake service over real sockets (path, headers, refusals, the deadline on a fake
// clock, a body that is not UTF-8), and a whole run with its context going away.
#include "src/media/subtitle_export.h"

#include "tests/support/fake_clock.h"
#include "tests/support/fake_session_service.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <memory>

namespace vx {
namespace {

using test::ExportScript;
using test::FakeSessionService;
using test::runTask;

QString u(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// --- time shift ---

TEST(ShiftSubtitleTimesTest, Table)
{
    // A zero offset returns the input untouched; any other rebuilds the text with LF breaks, one
    // blank line between cues and one final break, and renumbers SRT cues from 1. In the -2 s row,
    // cue 1 would end at -0.5 s and is dropped, while cue 2 runs from -1 s to 1 s, is clamped to 0
    // to 1 s and becomes number 1.
    const struct {
        const char *name;
        const char *input;
        // In seconds, rounded to whole milliseconds before it is added to a stamp. -0.0005 becomes
        // -1 ms, so 1000 turns into 999; rounding the sum 999.5 instead would give 1000.
        double offset;
        const char *expected;
    } cases[] = {
        {"zero offset is byte for byte, CRLF and missing final break included",
         "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi", 0, "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi"},
        {"cue ending at zero dropped, start raised to zero, numbers without gaps",
         "1\n00:00:01,000 --> 00:00:01,500\nA\n\n2\n00:00:01,000 --> 00:00:03,000\nB\n\n3\n00:00:05,000 --> "
         "00:00:06,000\nC\n\n4\n00:00:07,000 --> 00:00:08,000\nD\n",
         -2.0,
         "1\n00:00:00,000 --> 00:00:01,000\nB\n\n2\n00:00:03,000 --> 00:00:04,000\nC\n\n3\n00:00:05,000 --> "
         "00:00:06,000\nD\n"},
        {"WebVTT short stamps gain hours, cue ids and settings stay",
         "WEBVTT\n\n12\n00:01.000 --> 00:02.000 align:start\nHello\n", 0.5,
         "WEBVTT\n\n12\n00:00:01.500 --> 00:00:02.500 align:start\nHello\n"},
        {"hours past 99 keep every digit", "1\n100:00:00,000 --> 123:59:59,999\nX\n", 1,
         "1\n100:00:01,000 --> 124:00:00,999\nX\n"},
        {"a blank line made of NBSP still separates cues",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\u00A0\n2\n00:00:03,000 --> 00:00:04,000\nB", 1,
         "1\n00:00:02,000 --> 00:00:03,000\nA\n\n2\n00:00:04,000 --> 00:00:05,000\nB\n"},
        {"CRLF becomes LF once anything moves", "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi\r\n", 1,
         "1\n00:00:02,000 --> 00:00:03,000\nHi\n"},
        {"half a millisecond rounds away from zero", "1\n00:00:01,000 --> 00:00:02,000\nA\n", 0.0005,
         "1\n00:00:01,001 --> 00:00:02,001\nA\n"},
        {"negative half rounds away from zero too", "1\n00:00:01,000 --> 00:00:02,000\nA\n", -0.0005,
         "1\n00:00:00,999 --> 00:00:01,999\nA\n"},
        {"header after a byte-order mark is WebVTT: numeric ids stay",
         "\uFEFF WEBVTT\n\nNOTE hello\n\n7\n00:00:01.000 --> 00:00:02.000\nA\n\n \t \n\n9\n00:00:03.000 --> "
         "00:00:04.000\nB\n",
         -1,
         "\uFEFF WEBVTT\n\nNOTE hello\n\n7\n00:00:00.000 --> 00:00:01.000\nA\n\n9\n00:00:02.000 --> 00:00:03.000\nB\n"},
        {"text after the timing line keeps its trailing spaces trimmed",
         "5\n00:00:01,000 --> 00:00:02,000\nA   \n\n\n\n", 1, "1\n00:00:02,000 --> 00:00:03,000\nA\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shiftSubtitleTimes(u(c.input), c.offset), u(c.expected)) << c.name;
}

TEST(ShiftSubtitleTimesTest, TimingLineWithoutTwoStampsIsInvalid)
{
    // One stamp is too few and three are too many: a timing line holds exactly two.
    for (const char *text : {"1\n00:00:01,000 -->\nA\n", "1\n00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\nA\n",
                             // Digits outside ASCII are no timestamp digits.
                             "1\n00:00:01,000 --> \u0660\u0660:\u0660\u0662,\u0660\u0660\u0660\nA\n"}) {
        try {
            // The offset has to differ from zero, since a zero offset hands the text back as it
            // is.
            shiftSubtitleTimes(u(text), 1);
            // Reached only when nothing was thrown; an exception of another type gets past the
            // catch and fails the test as well.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const SubtitleExportError &error) {
            EXPECT_EQ(error.code, QStringLiteral("format_invalid")) << text;
        }
    }
}

// --- file name ---

TEST(SubtitleExportFilenameTest, Table)
{
    // Ninety-nine letters and one emoji make 100 characters but 101 UTF-16 units. The emoji stays
    // whole and "tail" goes, so the title limit counts characters, not units.
    const QString ninetyNine(99, u'a');
    // Reserved device names are recognised in either case by the part before the first dot, so
    // "com1.backup" gets the prefix and "CONSOLE" does not. Dots and blanks are trimmed from both
    // ends, and a title with nothing left falls back to the bare prefix word. A format other than
    // "vtt" gives the "srt" suffix.
    const struct {
        QString title;
        const char *language;
        const char *format;
        QString expected;
    } cases[] = {
        {u("CON"), "zh", "srt", u("Veltrano-CON.zh.srt")},
        {u("com1.backup"), "en", "srt", u("Veltrano-com1.backup.en.srt")},
        {u("CONSOLE"), "en", "srt", u("CONSOLE.en.srt")},
        {u("..."), "zh", "srt", u("Veltrano.zh.srt")},
        {u("a/b"), "zh", "srt", u("a_b.zh.srt")},
        {u("Film"), "zh-Hant", "vtt", u("Film.zh-Hant.vtt")},
        {u("Film"), "zh Hant", "srt", u("Film.zh_Hant.srt")},
        {u("a\tb<c>"), "en", "srt", u("a_b_c_.en.srt")},
        {u(" . Movie: Part 2? . "), "en", "anything", u("Movie_ Part 2_.en.srt")},
        {ninetyNine + u("\U0001F600tail"), "en", "srt", ninetyNine + u("\U0001F600.en.srt")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(subtitleExportFilename(c.title, u(c.language), u(c.format)), c.expected) << c.title.toStdString();
}

// A name has to fit the file system's 255 bytes (of UTF-8) with its suffix, or the save fails;
// the cut falls between characters, never inside one.
TEST(SubtitleExportFilenameTest, LongTitlesFitTheFileSystem)
{
    const QString cjk83(83, QChar(0x5B57)); // 3 bytes each
    const QString smile = u("\U0001F600"); // 4 bytes, two UTF-16 units
    const QString longLanguage(400, u'x');
    // The suffix is set aside first and the title gets the rest. ".zh-Hans.srt" takes 12 bytes,
    // leaving 243, which is 81 characters of 3 bytes; ".zh.srt" takes 7, leaving 248, which holds
    // 82 of them and 2 spare bytes. An overlong language is itself cut to 242 bytes, which with
    // its dot and ".srt" leaves 8 for the title: two such characters, or the eight-letter fallback
    // name.
    const struct {
        QString title;
        QString language;
        QString expected;
    } cases[] = {
        {cjk83, u("zh-Hans"), cjk83.left(81) + u(".zh-Hans.srt")},
        {cjk83, u("zh"), cjk83.left(82) + u(".zh.srt")},
        {smile.repeated(70), u("en"), smile.repeated(62) + u(".en.srt")},
        // 250 bytes would end inside the 62nd emoji.
        {u("ab") + smile.repeated(62), u("en"), u("ab") + smile.repeated(61) + u(".en.srt")},
        {u("CON.") + QString(96, QChar(0x5B57)), u("en"),
         u("Veltrano-CON.") + QString(78, QChar(0x5B57)) + u(".en.srt")},
        {cjk83, longLanguage, cjk83.left(2) + u(".") + longLanguage.left(242) + u(".srt")},
        {u(""), longLanguage, u("Veltrano.") + longLanguage.left(242) + u(".srt")},
    };
    for (const auto &c : cases) {
        const QString name = subtitleExportFilename(c.title, c.language, u("srt"));
        EXPECT_EQ(name, c.expected) << name.toStdString();
        // Checked in UTF-8 bytes, since the length of the QString would count UTF-16 units and let
        // long names through.
        EXPECT_LE(name.toUtf8().size(), 255);
    }
}

// --- query ---

TEST(SubtitleExportQueryTest, Table)
{
    const CaptionStyle standard;
    CaptionStyle translated;
    translated.mode = SubtitleMode::translated;
    CaptionStyle narrow;
    narrow.width = 80;
    CaptionStyle source;
    source.mode = SubtitleMode::source;
    using Q = SubtitleExportQuery;
    const auto e = [](const char *name, const char *value) { return std::pair(u(name), u(value)); };
    // A style left at its defaults sends neither lineChars nor wrap. Once the mode or width
    // differs, lineChars appears: 77 with the width untouched, 30 at width 80, and only the
    // narrowed style adds wrap.
    const struct {
        const char *name;
        CaptionStyle style;
        const char *format;
        const char *kind;
        // Absent and empty are treated alike: both leave srcLang out of the query.
        std::optional<QString> src;
        const char *tgt;
        Q expected;
    } cases[] = {
        {"the default style sends no layout", standard, "srt", "asr", std::nullopt, "zh",
         Q{e("kind", "asr"), e("tgtLang", "zh"), e("format", "srt"), e("mode", "bilingual"),
           e("order", "translation-first")}},
        {"translated English at full width", translated, "srt", "asr", u("ja"), "en",
         Q{e("kind", "asr"), e("srcLang", "ja"), e("tgtLang", "en"), e("format", "srt"), e("mode", "translation"),
           e("order", "translation-first"), e("lineChars", "77")}},
        {"below full width wraps", narrow, "vtt", "track", u("en"), "zh",
         Q{e("kind", "track"), e("srcLang", "en"), e("tgtLang", "zh"), e("format", "vtt"), e("mode", "bilingual"),
           e("order", "translation-first"), e("lineChars", "30"), e("wrap", "1")}},
        {"an empty source language is left out", source, "srt", "asr", u(""), "zh",
         Q{e("kind", "asr"), e("tgtLang", "zh"), e("format", "srt"), e("mode", "source"),
           e("order", "translation-first"), e("lineChars", "77")}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(subtitleExportQuery(c.style, u(c.format), u(c.kind), c.src, u(c.tgt)), c.expected) << c.name;
}

// --- refusal codes ---

TEST(SubtitleExportRefusalCodeTest, Table)
{
    // The content type only settles how the bytes are decoded; JSON sent as text/plain is still
    // parsed. A code is taken only from a string under "error" in an object, and whatever fails on
    // the way there, from an unknown charset to a bad byte, ends as "network".
    const struct {
        const char *name;
        // No value stands for a reply without a Content-Type header.
        std::optional<QByteArray> type;
        QByteArray body;
        const char *code;
    } cases[] = {
        {"JSON code", QByteArray("application/json"), R"({"error":"no_subtitles"})", "no_subtitles"},
        {"declared Latin-1", QByteArray("application/json; charset=ISO-8859-1"), "{\"error\":\"caf\xE9\"}", "café"},
        {"quoted charset", QByteArray("application/json; charset=\"utf-8\""), R"({"error":"quota"})", "quota"},
        {"plain text is read as Latin-1", QByteArray("text/plain"), R"({"error":"busy"})", "busy"},
        {"JSON without charset is UTF-8", QByteArray("application/json"), "{\"error\":\"\xFF\"}", "network"},
        {"null code", QByteArray("application/json"), R"({"error":null})", "network"},
        {"number code", std::nullopt, R"({"error":5})", "network"},
        {"not an object", QByteArray("application/json"), "[1]", "network"},
        {"HTML page", QByteArray("text/html"), "<html><body>Bad gateway</body></html>", "network"},
        {"unknown charset", QByteArray("application/json; charset=x-nothing"), R"({"error":"a"})", "network"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(subtitleExportRefusalCode(c.type, c.body), u(c.code)) << c.name;
}

// --- the client against the service ---

const QByteArray kSrt = "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nWorld";

// Every test gets a fresh fixture, so scripts, recorded requests and saved texts do not carry over
// from one test to the next. Within a test they pile up over successive runs.
class SubtitleExportClientTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs against a
    // service that did not start.
    void SetUp() override { ASSERT_TRUE(service.start()); }

    std::shared_ptr<SubtitleExportClient> client(Clock &clock = systemClock())
    {
        // The path in the base address is there to be dropped: requests are expected at
        // /v1/media/..., so only scheme, host and port may be taken from it.
        return std::make_shared<SubtitleExportClient>(service.baseUrl().resolved(QUrl(QStringLiteral("/ignored/path"))),
                                                      QStringLiteral("tok-1"),
                                                      HttpHeaders{{"X-Vx-Platform", "windows"}, {"X-Vx-Version", "1.2.3"}},
                                                      nullptr, clock);
    }

    // Runs one export to its end on the calling thread. The defaults are a fresh client, a context
    // that stays current and no shift, so a test names only what it varies.
    SubtitleExportOutcome run(const QString &mediaId, std::shared_ptr<SubtitleExportClient> c = nullptr,
                              std::function<bool()> current = [] { return true; }, double offset = 0)
    {
        auto exporter = c ? c : client();
        // A lambda coroutine keeps its captures in the lambda object, not in its own frame. The
        // named local keeps that object alive until runTask returns.
        SubtitleExportSave save = [this](QString text) -> QCoro::Task<bool> {
            saved << text;
            co_return true;
        };
        return runTask(runSubtitleExport(exporter, std::move(current), mediaId, query, save, offset));
    }

    FakeSessionService service;
    SubtitleExportQuery query = subtitleExportQuery(CaptionStyle(), QStringLiteral("srt"), QStringLiteral("asr"),
                                                    QStringLiteral("en"), QStringLiteral("zh"));
    // Texts handed to the save step of run, in order; empty means that step was not reached.
    QStringList saved;
};

TEST_F(SubtitleExportClientTest, RequestCarriesTheEncodedIdTheQueryAndTheHeaders)
{
    // Holds characters that must be escaped next to punctuation that must not be.
    const QString id = u("private-content:abc/def ü(1)*!~'");
    service.setExport(id, ExportScript::file(kSrt));
    EXPECT_EQ(run(id).result, QStringLiteral("ok"));
    ASSERT_EQ(service.exportRequests().size(), 1u);
    const test::ExportRequest &seen = service.exportRequests().front();
    // The slash has to become %2F, or the id would split into two path segments. The ü is escaped
    // as its two UTF-8 bytes, while ( ) * ! ~ and ' stay as they are.
    EXPECT_EQ(seen.rawPath, QByteArray("/v1/media/private-content%3Aabc%2Fdef%20%C3%BC(1)*!~'/export"));
    EXPECT_EQ(seen.mediaId, id);
    EXPECT_EQ(seen.query, query);
    EXPECT_EQ(seen.authorization, QByteArray("Bearer tok-1"));
    // Header names are compared without case, as HTTP does not fix their case.
    const auto header = [&seen](const char *name) {
        for (const auto &[key, value] : seen.headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return QByteArray();
    };
    EXPECT_EQ(header("X-Vx-Platform"), QByteArray("windows"));
    EXPECT_EQ(header("X-Vx-Version"), QByteArray("1.2.3"));
    ASSERT_EQ(service.service().requestCount(), 1);
    EXPECT_EQ(service.service().requests().front().method, QByteArray("POST"));
    // All parameters travel in the query string, so the POST has no body.
    EXPECT_TRUE(service.service().requests().front().body.isEmpty());
    // Nothing moved: the file is what the service sent.
    EXPECT_EQ(saved, QStringList{QString::fromUtf8(kSrt)});
}

TEST_F(SubtitleExportClientTest, RefusalsAndBadBodiesBecomeOutcomes)
{
    ExportScript html;
    html.status = 500;
    html.contentType = "text/html";
    html.body = "<html><body>oops</body></html>";
    ExportScript nullCode = ExportScript::refusal(403, QString());
    // Replaces the scripted body so that "error" is present but null, which is different from
    // being absent.
    nullCode.body = R"({"error":null})";
    // Only the code "no_subtitles" has an outcome of its own; other refusals and unreadable files
    // share "error". In the "not-utf8" row, C3 announces a continuation byte and 28 is none.
    const struct {
        const char *id;
        // No value leaves the id unscripted, which shows what the service's own answer for an
        // unknown id turns into.
        std::optional<ExportScript> script;
        const char *result;
    } cases[] = {
        {"none-here", std::nullopt, "no_subtitles"},
        {"refused-no-subtitles", ExportScript::refusal(404, u("no_subtitles")), "no_subtitles"},
        {"html", html, "error"},
        {"null-code", nullCode, "error"},
        {"other-code", ExportScript::refusal(429, u("rate_limited")), "error"},
        {"not-utf8", ExportScript::file("1\n00:00:01,000 --> 00:00:02,000\n\xC3\x28\n"), "error"},
        {"bad-timing", ExportScript::file("1\n00:00:01,000 -->\nA\n"), "error"},
    };
    for (const auto &c : cases) {
        if (c.script)
            service.setExport(u(c.id), *c.script);
        // The list is shared by all rows; clearing it keeps a wrong save in one row from failing
        // the rows after it.
        saved.clear();
        // The offset makes the shift read every timing line.
        std::function<bool()> current = [] { return true; };
        EXPECT_EQ(run(u(c.id), nullptr, current, 1).result, u(c.result)) << c.id;
        EXPECT_TRUE(saved.isEmpty()) << c.id;
    }
}

TEST_F(SubtitleExportClientTest, DeadlineRunsOnTheClientsClock)
{
    test::FakeClock clock;
    ExportScript slow = ExportScript::file(kSrt);
    // Holds the answer back for two minutes of the service's time, which the fake clock does not
    // move, so the deadline is what ends the run.
    slow.delayMs = 120000;
    service.setExport(u("slow"), slow);
    auto exporter = client(clock);
    std::optional<SubtitleExportOutcome> outcome;
    // runTask would block here until the export ended, and nobody could move the clock meanwhile.
    // The waiter starts the export, returns at its first suspension and stores the outcome later.
    auto waiter = [&]() -> QCoro::Task<void> {
        SubtitleExportSave save = [](QString) -> QCoro::Task<bool> { co_return true; };
        std::function<bool()> current = [] { return true; };
        QCoro::Task<SubtitleExportOutcome> task = runSubtitleExport(exporter, current, u("slow"), query, save, 0);
        outcome = co_await std::move(task);
    };
    QCoro::Task<void> running = waiter();
    // The clock may move only once the request has arrived; otherwise the deadline would not be
    // tested on a download under way.
    ASSERT_TRUE(test::waitUntil([&] { return service.exportRequests().size() == 1; }));
    // Stops one millisecond short, so the two steps pin the deadline to its exact value.
    clock.advance(kSubtitleExportDeadlineMs - 1);
    // Gives a timeout that fired too early the chance to reach the outcome before it is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome);
    clock.advance(1);
    ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->result, QStringLiteral("error"));
}

TEST_F(SubtitleExportClientTest, ContextGoneBeforeOrAfterTheDownloadCancelsWithoutSaving)
{
    service.setExport(u("m"), ExportScript::file(kSrt));
    // The context is asked before anything is sent, hence no request at all.
    EXPECT_EQ(run(u("m"), nullptr, [] { return false; }).result, QStringLiteral("cancelled"));
    EXPECT_EQ(service.exportRequests().size(), 0u);

    // The first question is answered with true and the second with false: the download happens,
    // and the check after it stops the run before the save.
    int asked = 0;
    EXPECT_EQ(run(u("m"), nullptr, [&asked] { return ++asked < 2; }).result, QStringLiteral("cancelled"));
    // One in total, as the first run sent none.
    EXPECT_EQ(service.exportRequests().size(), 1u);
    EXPECT_TRUE(saved.isEmpty());

    // A context check that throws counts as a context that is gone; the exception does not leave
    // the run.
    EXPECT_EQ(run(u("m"), nullptr, [] () -> bool { throw std::runtime_error("gone"); }).result,
              QStringLiteral("cancelled"));
}

TEST_F(SubtitleExportClientTest, SaveStepDecidesBetweenOkCancelledAndError)
{
    service.setExport(u("m"), ExportScript::file(kSrt));
    const struct {
        std::function<QCoro::Task<bool>(QString)> save;
        const char *result;
    } cases[] = {
        {[](QString) -> QCoro::Task<bool> { co_return false; }, "cancelled"},
        {[](QString) -> QCoro::Task<bool> {
             // The co_return after this is not reached, but it makes the lambda a coroutine. The
             // exception is then kept in the task and surfaces when the task is awaited, not when
             // save is called.
             throw std::runtime_error("disk full");
             co_return true;
         },
         "error"},
    };
    for (const auto &c : cases) {
        // Calls the export directly because run brings its own save step, which succeeds every
        // time.
        const SubtitleExportOutcome outcome
            = runTask(runSubtitleExport(client(), [] { return true; }, u("m"), query, c.save, -0.5));
        EXPECT_EQ(outcome.result, u(c.result));
    }
}

TEST_F(SubtitleExportClientTest, ShiftedFileIsWhatGetsSaved)
{
    service.setExport(u("m"), ExportScript::file(kSrt));
    EXPECT_EQ(run(u("m"), nullptr, [] { return true; }, 1.5).result, QStringLiteral("ok"));
    // 1000 ms plus 1500 gives 2500. The shift also turns the service's CRLF into LF and adds the
    // missing final break.
    EXPECT_EQ(saved, QStringList{u("1\n00:00:02,500 --> 00:00:03,500\nHello\n\n2\n00:00:04,500 --> 00:00:05,500\nWorld\n")});
}

TEST_F(SubtitleExportClientTest, RedirectsAreFollowedOnlyWithinTheServicesOrigin)
{
    // A second server with its own base address, and so another origin.
    test::FakeService elsewhere;
    ASSERT_TRUE(elsewhere.start());
    service.setExport(u("moved"), ExportScript::file(kSrt));
    const auto redirectTo = [](const QUrl &target) {
        test::FakeReply reply;
        // A 307 obliges the client to repeat the same method, so the redirected request is still a
        // POST.
        reply.status = 307;
        reply.headers = {{"Location", target.toEncoded()}};
        return reply;
    };
    service.service().enqueue("POST", u("/v1/media/*"),
                              redirectTo(service.baseUrl().resolved(QUrl(u("/v1/media/moved/export")))));
    // No export is scripted for "m", so "ok" can only come from following the redirect to "moved".
    EXPECT_EQ(run(u("m")).result, QStringLiteral("ok"));
    // The first answer came from the queue; the export route saw the redirected request.
    EXPECT_EQ(service.service().requestCount(), 2);
    ASSERT_EQ(service.exportRequests().size(), 1u);
    EXPECT_EQ(service.exportRequests()[0].mediaId, u("moved"));
    EXPECT_EQ(service.exportRequests()[0].authorization, QByteArray("Bearer tok-1"));

    // The token never travels to another origin: the redirect there is the answer, and a refusal.
    service.service().enqueue("POST", u("/v1/media/*"),
                              redirectTo(elsewhere.baseUrl().resolved(QUrl(u("/v1/media/m/export")))));
    EXPECT_EQ(run(u("m")).result, QStringLiteral("error"));
    // Not even a request without the token may arrive there.
    EXPECT_EQ(elsewhere.requestCount(), 0);
}

TEST_F(SubtitleExportClientTest, WrongTokenIsRefusedAsAnError)
{
    // Accepts a token other than the client's "tok-1". The export is scripted all the same, so the
    // refusal comes from the token alone.
    service.setTokenCheck([](const QString &token) { return token == QLatin1String("other"); });
    service.setExport(u("m"), ExportScript::file(kSrt));
    EXPECT_EQ(run(u("m")).result, QStringLiteral("error"));
}

} // namespace
} // namespace vx
