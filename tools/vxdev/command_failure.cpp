/*
 * Builds the JSON for failures and events and passes it to printJson; the failing variants return
 * 1, so a command can return their result directly.
 */
#include "tools/vxdev/vxdev.h"

#include "src/media/byte_range_source.h"

#include <nlohmann/json.hpp>

namespace vx::dev {

void putFileSystemError(nlohmann::ordered_json &result, const FileSystemError &error)
{
    result["error"] = "file_system";
    result["operation"] = error.operation();
    result["osError"] = error.osError();
}

int printFailure(const nlohmann::ordered_json &result)
{
    printJson(QByteArray::fromStdString(result.dump()));
    return 1;
}

void printEvent(const nlohmann::ordered_json &line)
{
    // Invalid UTF-8 becomes the replacement character here, where a default dump would throw.
    printJson(QByteArray::fromStdString(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

int failEvent(const QString &message)
{
    printEvent(nlohmann::ordered_json{{"event", "error"}, {"error", message.toStdString()}});
    return 1;
}

} // namespace vx::dev
