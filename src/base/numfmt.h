// Decimal forms of doubles, built on std::to_chars.
#pragma once

#include <string>

namespace zelmar {

// Go's %v: the shortest form that reads back to the same value, in exponent
// form ("1e+06", "1.5e-05") when the exponent is below -4 or at least 6.
std::string FormatDoubleG(double v);

// Fixed notation with `precision` digits after the point.
std::string FormatDoubleFixed(double v, int precision);

// The JSON form: shortest round-trip digits, no point when whole, exponent
// form below 1e-6 and from 1e21 ("1e-7", "1e+21"). Non-finite values have no
// JSON form and are written as null.
void AppendJSONDouble(std::string& out, double v);

}  // namespace zelmar
