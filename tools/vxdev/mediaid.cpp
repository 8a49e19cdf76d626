// vxdev mediaid: the content fingerprint media id of a local file.
//   vxdev mediaid FILE
#include "tools/vxdev/vxdev.h"

#include "base/run_blocking.h"
#include "src/media/media_identity.h"

#include <QElapsedTimer>

#include <nlohmann/json.hpp>

namespace vx::dev {

namespace {

// The result is filled step by step, so a failure line still carries the file name and whatever
// was learned before the error. Wrong usage returns 2, success 0, and a caught error whatever
// printFailure returns.
int mediaIdCommand(const QStringList& args)
{
    if (args.size() != 1) {
        printJson(R"({"error":"usage: vxdev mediaid FILE"})");
        return 2;
    }
    nlohmann::ordered_json result;
    result["file"] = args.first().toStdString();
    try {
        QElapsedTimer timer;
        timer.start();
        auto source = FileByteRangeSource::open(args.first());
        const MediaIdentity identity = runBlocking(computeMediaIdentity(*source));
        source->close();
        result["size"] = source->size();
        auto ranges = nlohmann::ordered_json::array();
        // The ranges are worked out again from the size alone, for display; the id above does not
        // depend on this loop.
        for (const ByteRange& range : fingerprintRanges(source->size()))
            ranges.push_back({{"start", range.start}, {"end", range.end}});
        result["ranges"] = std::move(ranges);
        result["mediaId"] = identity.id.toStdString();
        // Dividing nanoseconds as a double keeps fractions: 1,500,000 ns prints as 1.5 ms.
        result["ms"] = double(timer.nsecsElapsed()) / 1e6;
        printJson(QByteArray::fromStdString(result.dump()));
        return 0;
    } catch (const MediaIdentityException& error) {
        result["error"] = error.code.toStdString();
        result["detail"] = error.detail.toStdString();
    } catch (const FileSystemError& error) {
        putFileSystemError(result, error);
    }
    // Reached only from the two handlers above, since the success path has already returned.
    return printFailure(result);
}

// Being a namespace-scope object, this is constructed during static initialization and passes the
// command's name and function to Register.
const Register mediaid("mediaid", mediaIdCommand);

} // namespace

} // namespace vx::dev
