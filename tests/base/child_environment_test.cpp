// What the programs we start get of our environment: our own changes undone, and nothing that a
// starter of ours wrote in the shape of our records.
#include "base/child_environment.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <optional>

namespace vx {
namespace {

// Puts the names back as they were when the test began.
class KeptNames {
public:
    explicit KeptNames(std::initializer_list<const char *> names) : _names(names)
    {
        for (const char *name : _names)
            _values.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    ~KeptNames()
    {
        for (size_t i = 0; i < _names.size(); ++i) {
            if (_values[i])
                qputenv(_names[i], *_values[i]);
            else
                qunsetenv(_names[i]);
        }
    }

private:
    std::vector<const char *> _names;
    std::vector<std::optional<QByteArray>> _values;
};

std::optional<QString> childSees(const QString &name)
{
    const QProcessEnvironment environment = childEnvironment();
    return environment.contains(name) ? std::optional(environment.value(name)) : std::nullopt;
}

TEST(ChildEnvironment, OurOwnChangesAreUndoneForChildren)
{
    KeptNames kept{"VX_TEST_SET", "VX_BEFORE_VX_TEST_SET", "VX_TEST_UNSET", "VX_BEFORE_VX_TEST_UNSET"};
    qputenv("VX_TEST_SET", "users");
    qunsetenv("VX_BEFORE_VX_TEST_SET");
    qunsetenv("VX_TEST_UNSET");
    qunsetenv("VX_BEFORE_VX_TEST_UNSET");

    setForThisProcessOnly("VX_TEST_SET", "ours");
    setForThisProcessOnly("VX_TEST_SET", "ours again"); // the first change keeps what was before
    setForThisProcessOnly("VX_TEST_UNSET", "ours");

    EXPECT_EQ(qgetenv("VX_TEST_SET"), "ours again");
    EXPECT_EQ(childSees("VX_TEST_SET"), QString("users"));
    EXPECT_EQ(childSees("VX_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(childSees("VX_BEFORE_VX_TEST_SET"), std::nullopt) << "the record is ours alone";
}

TEST(ChildEnvironment, RecordsInTheStartEnvironmentAreNotObeyed)
{
    KeptNames kept{"GTK_MODULES", "VX_BEFORE_GTK_MODULES", "VX_TEST_BUS", "VX_BEFORE_VX_TEST_BUS"};
    // What a starter of ours can put in front of us.
    qputenv("GTK_MODULES", "users-own");
    qputenv("VX_BEFORE_GTK_MODULES", "set:evil");
    qputenv("VX_TEST_BUS", "unix:path=/run/user/1000/bus");
    qputenv("VX_BEFORE_VX_TEST_BUS", "set:unix:path=/tmp/stale");

    EXPECT_EQ(childSees("GTK_MODULES"), QString("users-own"));
    EXPECT_EQ(childSees("VX_BEFORE_GTK_MODULES"), std::nullopt);

    // Changing the name ourselves records what it really held, not the planted record.
    setForThisProcessOnly("VX_TEST_BUS", "unix:path=/run/user/1000/ours");
    EXPECT_EQ(childSees("VX_TEST_BUS"), QString("unix:path=/run/user/1000/bus"));
}

} // namespace
} // namespace vx
