// The service's event endpoint as the fake service answers it: failure-scene deliveries get
// 202 with the accepted ids (or 422 with the rejected ids, or a failure, as a test scripts),
// client error reports and analytics batches are accepted; everything is recorded.
// Thread contract: the test thread, on the FakeService's event loop.
#pragma once

#include "base/json.h"
#include "tests/support/fake_service.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <deque>
#include <vector>

namespace vx::test {

class FakeEvents {
public:
    enum class SceneAnswer {
        accept, // 202 {"acceptedDeliveryIds": [the ids]}
        reject, // 422 {"rejectedDeliveryIds": [the ids]}
        acceptNothing, // 202 {"acceptedDeliveryIds": []}
        serverError, // 500
    };

    struct Posted {
        QString name; // "n"
        OrderedJson event; // the whole event object
        OrderedJson body; // the whole request document
        QByteArray authorization;
    };

    // Answers POST /v1/events of `service` from now on.
    explicit FakeEvents(FakeService &service);

    // Answers for the next scene deliveries, used in order; `sceneAnswer` once they run out.
    std::deque<SceneAnswer> nextSceneAnswers;
    SceneAnswer sceneAnswer = SceneAnswer::accept;

    // Failure scenes received (every attempt, answered or not), client error reports, and the
    // events of analytics batches.
    std::vector<Posted> scenes;
    std::vector<Posted> clientErrors;
    std::vector<Posted> events;

    std::vector<QString> eventNames() const;

private:
    FakeReply answer(const RecordedRequest &request);
};

} // namespace vx::test
