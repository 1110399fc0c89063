#include "base/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zelmar {

namespace {

// The shortest round-trip digits of a finite |v| and the decimal exponent
// of the first digit: v = 0.d1d2d3... * 10^(exp+1).
// Held in place: the JSON writer calls this for every double it writes.
struct Digits {
  char buf[32];
  size_t n = 0;
  int exp = 0;
  std::string_view digits() const { return {buf, n}; }
};

Digits ShortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits d;
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.buf[d.n++] = c;
  }
  const char* exp = s.data() + e + 1;
  if (*exp == '+') ++exp;
  std::from_chars(exp, s.data() + s.size(), d.exp);
  return d;
}

// Lays shortest digits out without an exponent, as Go does: the digits,
// then zeros or a point as the exponent asks (999999999999999868928 is
// written 999999999999999900000).
void AppendFixed(std::string& out, double v) {
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += '0';
    return;
  }
  Digits d = ShortestDigits(v);
  std::string_view digits = d.digits();
  int n = static_cast<int>(digits.size());
  int point = d.exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits.substr(0, static_cast<size_t>(point)));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(point)));
  }
}

}  // namespace

std::string FormatDoubleG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += '0';
    return out;
  }
  Digits d = ShortestDigits(v);
  if (d.exp < -4 || d.exp >= 6) {
    std::string_view digits = d.digits();
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    out += d.exp < 0 ? '-' : '+';
    int a = std::abs(d.exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  out.clear();
  AppendFixed(out, v);
  return out;
}

std::string FormatDoubleFixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  if (res.ec != std::errc()) return FormatDoubleG(v);
  return std::string(buf, res.ptr);
}

void AppendJSONDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    AppendFixed(out, v);
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // "1e-07" becomes "1e-7"; positive exponents keep their two digits.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace zelmar
