// Number text for the wire: the shortest decimal that reads back as the same double.
// Pure function; safe on any thread.
#pragma once

#include <QString>

namespace vx {

// The shortest round-trip text in the form the service and our JSON readers expect:
//   whole numbers without a fraction ("30", "0", "-2", "1000000000000000"),
//   plain decimals for other magnitudes from 1e-6 up to below 1e21 ("30.5", "0.000001"),
//   exponent form outside that range ("1e+21", "1.5e-7").
// -0 prints "0". Non-finite values print "NaN", "Infinity" and "-Infinity"; callers that
// put numbers on the wire refuse those before formatting.
QString formatNumber(double value);

} // namespace vx
