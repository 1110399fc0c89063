/*
 * Builds immutable error values that share their contents through a pointer, searches them by
 * identity, and formats messages with Go's percent verbs. An error holds the errors it wraps as
 * causes, which makes a tree that Is walks depth first. FormatArgs picks directives apart, turns
 * arguments into text, pads them, and hands failed %w operands back to its caller so they can
 * become causes. Operating-system failures carry their errno as a payload and may point at a fixed
 * error they also match.
 */
#include "base/error.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/numfmt.h"
#include "base/text.h"

namespace zelmar {

namespace {

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

}  // namespace

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

// Successes among the causes are dropped, so Is and As meet only failures below the top. With no
// cause left this is still a failure, with its own identity.
Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  for (Error& cause : causes) {
    if (cause) impl->causes.push_back(std::move(cause));
  }
  return Error(std::move(impl));
}

Error Error::Joined(std::vector<Error> parts) {
  auto impl = std::make_shared<Impl>();
  for (Error& part : parts) {
    if (!part) continue;
    // The test is on the causes, not on the text, so a first part with an empty message still gets
    // its own line.
    if (!impl->causes.empty()) impl->message += '\n';
    impl->message += part.Message();
    impl->causes.push_back(std::move(part));
  }
  if (impl->causes.empty()) return Error();
  return Error(std::move(impl));
}

const std::string& Error::Message() const {
  return impl_ ? impl_->message : EmptyString();
}

std::span<const Error> Error::Causes() const {
  if (!impl_) return {};
  return impl_->causes;
}

bool Is(const Error& err, const Error& target) {
  if (err.impl_ == target.impl_) return true;
  if (!err.impl_ || !target.impl_) return false;
  // This match goes one way: an ENOENT error matches ErrNotExist(), but ErrNotExist() does not
  // match that error.
  if (err.impl_->alias == target.impl_.get()) return true;
  for (const Error& cause : err.impl_->causes) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  return Error::Joined(std::move(errs));
}

// Built once, on the first call, and kept until the program exits: its address is its identity,
// which Is compares and FromErrno stores as a bare pointer.
const Error& ErrNotExist() {
  static const Error err = Error::New("file does not exist");
  return err;
}

const Error& ErrPermission() {
  static const Error err = Error::New("permission denied");
  return err;
}

const Error& ErrExist() {
  static const Error err = Error::New("file already exists");
  return err;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  // Lower-case the first letter so texts read like the rest of our messages
  // ("open /x: no such file or directory").
  std::string text = std::strerror(errnum);
  // Text that starts with two capitals is left alone, as an abbreviation would be.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  auto leaf = std::make_shared<Impl>();
  leaf->message = text;
  leaf->payload = std::make_shared<const ErrnoPayload>(ErrnoPayload{errnum, text});
  // As casts the untyped payload on the word of this field, so it must name the payload's exact
  // type.
  leaf->payloadType = &typeid(ErrnoPayload);
  switch (errnum) {
    case ENOENT:
      leaf->alias = ErrNotExist().impl_.get();
      break;
    case EACCES:
    case EPERM:
      leaf->alias = ErrPermission().impl_.get();
      break;
    case EEXIST:
    case ENOTEMPTY:
      leaf->alias = ErrExist().impl_.get();
      break;
    default:
      break;
  }
  Error cause(std::move(leaf));
  // With nothing to put in front, the leaf is returned bare; otherwise it becomes the cause of an
  // error with the longer text, and Is, As and ErrnoOf reach it from there.
  if (op.empty() && path.empty()) return cause;
  std::string message;
  message.append(op);
  if (!path.empty()) {
    if (!message.empty()) message += ' ';
    message.append(path);
  }
  message += ": ";
  message += text;
  return Wrapping(std::move(message), {std::move(cause)});
}

int ErrnoOf(const Error& err) {
  const ErrnoPayload* p = As<ErrnoPayload>(err);
  return p ? p->errnum : 0;
}

// ---------------------------------------------------------------------------

namespace {

// -1 stands for "not given", since 0 is a real value: %.0f asks for no decimals, %f for six.
struct Directive {
  bool zero = false;
  bool minus = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

// Brings body up to the width; longer text is never cut. Minus wins over zero, and zeros go only
// into numbers: -7 under %04d has a fill of 2 and becomes -007.
void Pad(std::string& out, std::string_view body, const Directive& directive, bool numeric) {
  size_t len = body.size();
  if (directive.width < 0 || len >= static_cast<size_t>(directive.width)) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(directive.width) - len;
  if (directive.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (directive.zero && numeric) {
    // Zeros go after the sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, signLen));
    out.append(fill, '0');
    out.append(body.substr(signLen));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string IntegerText(const FormatArg& arg, int base, const Directive& directive) {
  // Large enough for 64 binary digits and a sign, so to_chars cannot run out of room in any base.
  char buf[72];
  char* end = buf;
  if (arg.kind() == FormatArg::Kind::kSigned) {
    end = std::to_chars(buf, buf + sizeof buf, arg.asSigned(), base).ptr;
  } else {
    end = std::to_chars(buf, buf + sizeof buf, arg.asUnsigned(), base).ptr;
  }
  std::string s(buf, end);
  // The plus goes in before padding, so Pad finds it and puts the zeros behind it: 5 under %+03d
  // gives +05.
  if (directive.plus && !s.empty() && s[0] != '-') s.insert(s.begin(), '+');
  return s;
}

std::string ValueText(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kText:
      return std::string(arg.text());
    case FormatArg::Kind::kSigned:
    case FormatArg::Kind::kUnsigned:
      return IntegerText(arg, 10, Directive{});
    case FormatArg::Kind::kDouble:
      return FormatDoubleG(arg.asDouble());
    case FormatArg::Kind::kBool:
      return arg.asUnsigned() ? "true" : "false";
    case FormatArg::Kind::kError:
      return arg.error() ? arg.error().Message() : "<nil>";
  }
  return {};
}

void AppendHexText(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    ++i;
    Directive directive;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '0') {
        directive.zero = true;
      } else if (f == '-') {
        directive.minus = true;
      } else if (f == '+') {
        directive.plus = true;
      } else {
        break;
      }
    }
    // Leading zeros were taken as flags, so %03d arrives here with zero set and 3 left to read;
    // %10d gives 1, then 1 * 10 + 0.
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      directive.width = (directive.width < 0 ? 0 : directive.width * 10) + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      directive.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        directive.precision = directive.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Mistakes in a format show up in the text instead of failing, so an error message still gets
    // out.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb turns out to be unknown, which keeps later
    // directives lined up with theirs.
    const FormatArg& arg = args[next++];
    bool isInt = arg.kind() == FormatArg::Kind::kSigned || arg.kind() == FormatArg::Kind::kUnsigned;
    switch (verb) {
      case 'd':
        Pad(out, isInt ? IntegerText(arg, 10, directive) : ValueText(arg), directive, isInt);
        break;
      case 'x': {
        std::string body;
        if (isInt) {
          body = IntegerText(arg, 16, directive);
        } else {
          AppendHexText(body, ValueText(arg));
        }
        Pad(out, body, directive, isInt);
        break;
      }
      case 'f': {
        std::string body =
            arg.kind() == FormatArg::Kind::kDouble
                ? FormatDoubleFixed(arg.asDouble(),
                                    directive.precision < 0 ? 6 : directive.precision)
                : ValueText(arg);
        if (directive.plus && !body.empty() && body[0] != '-') body.insert(body.begin(), '+');
        Pad(out, body, directive, true);
        break;
      }
      case 'q':
        Pad(out, Quote(ValueText(arg)), directive, false);
        break;
      case 'w':
        if (arg.kind() == FormatArg::Kind::kError) {
          if (arg.error()) {
            out += arg.error().Message();
            // The copy shares the error's contents, so its identity survives for Is. Sprintf
            // passes no list and gets only the text.
            if (wrapped) wrapped->push_back(arg.error());
          } else {
            out += "%!w(<nil>)";
          }
        } else {
          out += "%!w(";
          out += ValueText(arg);
          out += ')';
        }
        break;
      case 's':
      case 'v': {
        std::string body = ValueText(arg);
        if (directive.precision >= 0 && arg.kind() == FormatArg::Kind::kText) {
          // Precision limits the text in code points, as Go does.
          size_t pos = 0;
          // Stepping by whole sequences keeps the cut out of the middle of a character: %.2s of
          // "Привет" keeps 4 bytes.
          for (int n = 0; n < directive.precision && pos < body.size(); ++n) {
            pos += DecodeRune(std::string_view(body).substr(pos)).width;
          }
          body.resize(pos);
        }
        Pad(out, body, directive, isInt);
        break;
      }
      default:
        out += "%!";
        out += verb;
        out += '(';
        out += ValueText(arg);
        out += ')';
        break;
    }
  }
  // The closing empty argument that Sprintf and Errorf add lies outside the span, so it is not
  // reported here.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += ValueText(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace zelmar
