// Reads an analytics batch the way the service would: the posted JSON document, event by event.
#pragma once

#include "base/json.h"
#include "tests/support/fake_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::test {

struct PostedEvent {
    QString name;
    OrderedJson props; // the "p" object, members in the order they were sent
    int64_t t = 0;
};

struct PostedBatch {
    std::optional<QString> device;
    OrderedJson env;
    std::vector<PostedEvent> events;
    QByteArray authorization; // the header as received, empty when absent

    std::vector<QString> names() const
    {
        std::vector<QString> out;
        for (const auto &event : events)
            out.push_back(event.name);
        return out;
    }
};

// Fails the current test (and gives an empty batch) when the body is not a batch document.
inline PostedBatch decodeEventBatch(const RecordedRequest &request)
{
    PostedBatch batch;
    batch.authorization = request.header("authorization");
    OrderedJson body;
    try {
        body = parseOrderedJson(request.body);
    } catch (const std::exception &error) {
        ADD_FAILURE() << "event batch is not JSON: " << error.what();
        return batch;
    }
    if (!body.is_object() || !body.contains("env") || !body.contains("events") || !body["events"].is_array()) {
        ADD_FAILURE() << "not an event batch: " << request.body.toStdString();
        return batch;
    }
    if (body.contains("device"))
        batch.device = fromStd(body["device"].get<std::string>());
    batch.env = body["env"];
    for (const auto &event : body["events"]) {
        PostedEvent posted;
        posted.name = fromStd(event.at("n").get<std::string>());
        posted.props = event.at("p");
        posted.t = event.at("t").get<int64_t>();
        batch.events.push_back(std::move(posted));
    }
    return batch;
}

} // namespace vx::test
