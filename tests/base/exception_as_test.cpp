// exceptionAs: what an exception_ptr holds, by exact type, by base type, or not at all.
#include "base/exception_as.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using vx::exceptionAs;

namespace {

class Derived : public std::runtime_error {
public:
    Derived() : std::runtime_error("derived") {}
};

} // namespace

TEST(ExceptionAs, SeesTheHeldErrorThroughItsOwnTypeAndItsBases)
{
    // The pointers found below lead into the object held here, which lives only as long as some
    // exception_ptr refers to it, so error has to outlast them.
    const std::exception_ptr error = std::make_exception_ptr(Derived());
    const Derived *exact = exceptionAs<Derived>(error);
    ASSERT_NE(exact, nullptr);
    EXPECT_STREQ(exact->what(), "derived");
    EXPECT_EQ(exceptionAs<std::runtime_error>(error), exact) << "the same object, not a copy";
    EXPECT_EQ(exceptionAs<std::exception>(error), exact);
    EXPECT_EQ(exceptionAs<std::logic_error>(error), nullptr);
}

TEST(ExceptionAs, NothingAndNonStandardErrorsGiveNull)
{
    EXPECT_EQ(exceptionAs<std::exception>(std::exception_ptr()), nullptr);
    // An int has no base class, so asking for std::exception finds nothing, while asking for the
    // thrown type itself gives a pointer to the 42.
    const std::exception_ptr number = std::make_exception_ptr(42);
    EXPECT_EQ(exceptionAs<std::exception>(number), nullptr);
    ASSERT_NE(exceptionAs<int>(number), nullptr);
    EXPECT_EQ(*exceptionAs<int>(number), 42);
}
