/*
 * Takes one posted batch at a time, sorts its events by name into three lists and picks the reply.
 * An unreadable or misshapen batch gets 400 and leaves the lists untouched. Recording comes before
 * the answer is chosen, so a scene refused with 422 or 500 is still listed. The scripted answers
 * matter only to batches that carry at least one scene id.
 */
#include "tests/support/fake_events.h"

#include <nlohmann/json.hpp>

namespace vx::test {

FakeEvents::FakeEvents(FakeService &service)
{
    // The handler captures this object's address, so it must stay alive and in place while the
    // service can still receive requests.
    service.setHandler("POST", QStringLiteral("/v1/events"),
                       [this](const RecordedRequest &request) { return answer(request); });
}

std::vector<QString> FakeEvents::eventNames() const
{
    std::vector<QString> names;
    for (const Posted &posted : events)
        names.push_back(posted.name);
    return names;
}

FakeReply FakeEvents::answer(const RecordedRequest &request)
{
    OrderedJson body;
    try {
        body = parseOrderedJson(request.body);
    } catch (...) {
        return FakeReply::json(400, R"({"error":"invalid_json"})");
    }
    if (!body.is_object() || !body.contains("events") || !body["events"].is_array())
        return FakeReply::json(400, R"({"error":"invalid_batch"})");

    OrderedJson sceneIds = OrderedJson::array();
    for (const OrderedJson &event : body["events"]) {
        Posted posted;
        posted.name
            = event.contains("n") && event["n"].is_string() ? fromStd(event["n"].get<std::string>()) : QString();
        posted.event = event;
        posted.body = body;
        posted.authorization = request.header("authorization");
        if (posted.name == QLatin1String("app_failure_scene")) {
            // A scene without an id is recorded but cannot be acknowledged. If no scene in the
            // batch has one, the reply is a plain 202 and no scripted answer is used up.
            if (event.contains("id"))
                sceneIds.push_back(event["id"]);
            scenes.push_back(std::move(posted));
        } else if (posted.name == QLatin1String("client_error")) {
            clientErrors.push_back(std::move(posted));
        } else {
            events.push_back(std::move(posted));
        }
    }
    if (sceneIds.empty())
        return FakeReply::json(202, "{}");

    // One answer covers the whole request: two scenes in a batch take one entry from the queue,
    // not two.
    SceneAnswer mode = sceneAnswer;
    if (!nextSceneAnswers.empty()) {
        mode = nextSceneAnswers.front();
        nextSceneAnswers.pop_front();
    }
    switch (mode) {
    case SceneAnswer::accept:
        return FakeReply::json(202, toJsonBytes(OrderedJson{{"acceptedDeliveryIds", sceneIds}}));
    case SceneAnswer::reject:
        return FakeReply::json(422, toJsonBytes(OrderedJson{{"rejectedDeliveryIds", sceneIds}}));
    case SceneAnswer::acceptNothing:
        return FakeReply::json(202, R"({"acceptedDeliveryIds":[]})");
    case SceneAnswer::serverError:
        break;
    }
    return FakeReply::json(500, R"({"error":"server_busy"})");
}

} // namespace vx::test
