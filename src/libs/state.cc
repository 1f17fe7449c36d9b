// The machine state file. The decoder follows the rules the file has always been read by:
// keys match the field names in any letter case, the last matching key of the document
// wins, unknown keys and null values change nothing, and any syntax or type error gives the
// empty record.
#include "libs/state.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "libs/agent_log.h"
#include "libs/json_text.h"
#include "libs/paths.h"
#include "platform/platform.h"

namespace libs {
namespace {

using json = nlohmann::json;

std::string StatePath() { return JoinPath(kDataDir, kStateFileName); }

// Writes "<name> took ..." on every way out of the scope.
class TraceScope {
 public:
  explicit TraceScope(std::string_view name)
      : name_(name), start_(std::chrono::steady_clock::now()) {
    LogPlain(Level::kTrace, std::string(name_) + " starting");
  }
  ~TraceScope() { TimeTrack(start_, name_); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::string_view name_;
  std::chrono::steady_clock::time_point start_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

enum class Field { kNone, kMachineID, kEnabled, kName, kUpdateChannel };

Field FieldOf(std::string_view key) {
  // None of the four names holds a letter with a non-ASCII case fold (k, s), so an ASCII
  // comparison matches exactly the keys a Unicode case fold would.
  if (EqualFoldAscii(key, "MachineID")) return Field::kMachineID;
  if (EqualFoldAscii(key, "Enabled")) return Field::kEnabled;
  if (EqualFoldAscii(key, "Name")) return Field::kName;
  if (EqualFoldAscii(key, "UpdateChannel")) return Field::kUpdateChannel;
  return Field::kNone;
}

std::string_view FieldName(Field f) {
  switch (f) {
    case Field::kMachineID:
      return "MachineID";
    case Field::kEnabled:
      return "Enabled";
    case Field::kName:
      return "Name";
    case Field::kUpdateChannel:
      return "UpdateChannel";
    case Field::kNone:
      break;
  }
  return "";
}

std::string* TextField(AgentState& s, Field f) {
  switch (f) {
    case Field::kMachineID:
      return &s.MachineID;
    case Field::kName:
      return &s.Name;
    case Field::kUpdateChannel:
      return &s.UpdateChannel;
    default:
      return nullptr;
  }
}

// Streams the document once: the whole text is checked for syntax, and only the members of
// the top-level object that name a field are kept. The first type mismatch is remembered;
// a syntax error anywhere takes precedence over it.
class StateReader : public nlohmann::json_sax<json> {
 public:
  AgentState state;
  std::optional<std::string> type_error;
  std::optional<std::string> syntax_error;

  bool null() override { return Scalar("null"); }
  bool boolean(bool value) override {
    if (Pending() == Field::kEnabled) state.Enabled = value;
    return Scalar("bool");
  }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool string(string_t& value) override {
    if (std::string* field = TextField(state, Pending())) *field = value;
    return Scalar("string");
  }
  bool binary(binary_t&) override { return Scalar("binary"); }

  bool start_object(std::size_t) override {
    Open("object");
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Open("array");
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) field_ = FieldOf(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error = e.what();
    return false;
  }

 private:
  // The field whose value comes next, if the parser stands at a member of the top level.
  Field Pending() const { return depth_ == 1 ? field_ : Field::kNone; }

  // A JSON value of `kind` for the pending field (or the whole document at depth 0).
  void CheckType(std::string_view kind) {
    if (kind == "null") return;  // null leaves the field as it is
    if (depth_ == 0) {
      if (kind != "object") Mismatch(kind, "AgentState");
      return;
    }
    Field f = Pending();
    if (f == Field::kNone) return;
    bool ok = f == Field::kEnabled ? kind == "bool" : kind == "string";
    if (!ok) Mismatch(kind, "AgentState." + std::string(FieldName(f)));
  }

  void Mismatch(std::string_view kind, const std::string& target) {
    if (!type_error) {
      type_error = "cannot decode a JSON " + std::string(kind) + " into " + target;
    }
  }

  bool Scalar(std::string_view kind) {
    CheckType(kind);
    return true;
  }

  void Open(std::string_view kind) {
    CheckType(kind);
    ++depth_;
  }

  int depth_ = 0;
  Field field_ = Field::kNone;
};

// Stray bytes inside strings read as U+FFFD, as they always have; elsewhere they stay
// syntax errors either way.
std::string ReplaceInvalidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = ValidUtf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The value of a hexadecimal digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of the escape "\uXXXX" at text[i], or -1 when there is none there.
long EscapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int digit = HexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Whether `t` is exactly one JSON number.
bool IsJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Valid JSON that the parser refuses, made acceptable without changing the document's shape
// or any value's type: a number too large for a double (it can only stand in a member we
// ignore, or where a number is a type error anyway) becomes 0, and an escaped UTF-16
// surrogate without its partner becomes \ufffd, which is what a decoder makes of it.
// Everything else, invalid JSON included, passes unchanged for the parser to judge.
std::string TolerateValidJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        long unit = EscapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          long next = EscapedUnit(text, i + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
        // Any other escape: its second character cannot end the string.
        out += c;
        if (i + 1 < text.size()) out += text[i + 1];
        i += 2;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
      if (end == std::string_view::npos) end = text.size();
      std::string_view token = text.substr(i, end - i);
      if (IsJsonNumber(token) && std::isinf(std::strtod(std::string(token).c_str(), nullptr))) {
        out += '0';
      } else {
        out.append(token);
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

zorvek::Result<AgentState> DecodeState(std::string_view content) {
  const std::string prefix = "decode " + StatePath() + ": ";
  // The JSON parser would skip a byte-order mark; the file format has none.
  if (content.starts_with("\xef\xbb\xbf")) {
    return zorvek::Fail(prefix + "invalid character (byte-order mark) at the start");
  }
  // The parser takes a NUL byte for the end of its input; JSON has no place for one.
  if (auto nul = content.find('\0'); nul != std::string_view::npos) {
    return zorvek::Fail(prefix + "invalid character NUL at byte " + std::to_string(nul));
  }
  std::string text = TolerateValidJson(ReplaceInvalidUtf8(content));
  StateReader reader;
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return zorvek::Fail(prefix + e.what());
  }
  if (!parsed || reader.syntax_error) {
    return zorvek::Fail(prefix + reader.syntax_error.value_or("invalid JSON"));
  }
  if (reader.type_error) return zorvek::Fail(prefix + *reader.type_error);
  return reader.state;
}

}  // namespace

std::string EncodeState(const AgentState& state) {
  std::string out;
  out.reserve(64 + state.MachineID.size() + state.Name.size() + state.UpdateChannel.size());
  out += "{\"MachineID\":";
  AppendJsonString(out, state.MachineID);
  out += ",\"Enabled\":";
  out += state.Enabled ? "true" : "false";
  out += ",\"Name\":";
  AppendJsonString(out, state.Name);
  out += ",\"UpdateChannel\":";
  AppendJsonString(out, state.UpdateChannel);
  out += '}';
  return out;
}

zorvek::Result<AgentState> LoadState() {
  TraceScope trace("LoadState");
  // A real record is a few hundred bytes; a huge file (a damaged disk, another program's)
  // is not read whole at every start-up but counts as unreadable.
  auto content = platform::ReadWholeFile(StatePath(), kMaxStateFileBytes);
  if (!content) return std::unexpected(content.error());
  return DecodeState(*content);
}

zorvek::Status CommitState(const AgentState& state) {
  TraceScope trace("CommitState");
  // A temporary file and one atomic replace: an interrupted save leaves the previous
  // enrollment record intact instead of a truncated file.
  return platform::WriteFileAtomic(StatePath(), EncodeState(state), 0777);
}

}  // namespace libs
