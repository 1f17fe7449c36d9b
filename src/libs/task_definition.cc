/*
 * Parses Task Scheduler XML with a small hand-written reader and checks that the result runs one
 * program as the local system account. ParseTaskDefinition normalises the bytes to 8-bit text and
 * walks tags, text, comments and CDATA. It keeps a stack of open elements and reports each opened
 * and closed element to a Builder. The Builder copies only principals, the Actions context and
 * Exec fields into a TaskDefinition. CheckRunsAsSystem then compares that definition with the
 * expected program and names the first difference.
 */
#include "libs/task_definition.h"

#include <cstdint>
#include <optional>

#include "libs/utf16.h"

namespace libs {
namespace {

// Upper bound on the open-element stack, so a deeply nested document fails instead of growing
// `path` without limit.
constexpr std::size_t kMaxDepth = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a copy without leading or trailing ASCII whitespace; an all-whitespace input gives an
// empty string.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Tag and attribute names run until whitespace or a delimiter, so any other byte, including
// non-ASCII, may be part of a name.
bool IsNameChar(char c) {
  return !IsSpace(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\'';
}

// Strips a namespace prefix up to the last colon: "t:Exec" gives "Exec", and a name without a
// colon is returned unchanged.
std::string_view LocalName(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Replaces the five predefined entities and character references.
zorvek::Result<std::string> DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    auto semi = s.find(';', i);
    // A reference may hold at most 11 characters between '&' and ';', which is enough for every
    // accepted form, for example "&#x10FFFF;".
    if (semi == std::string_view::npos || semi - i > 12) {
      return zorvek::Fail("task definition: unterminated entity reference");
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return zorvek::Fail("task definition: bad character reference");
      std::uint32_t cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') {
          v = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          v = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          v = c - 'A' + 10;
        } else {
          return zorvek::Fail("task definition: bad character reference");
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        // Checked after each digit so cp stays at most 0x10FFFF before the next multiply, which
        // keeps cp*16+15 well inside 32 bits.
        if (cp > 0x10FFFF) return zorvek::Fail("task definition: bad character reference");
      }
      // Zero and surrogate code points are refused, so every reference that is accepted encodes as
      // well-formed UTF-8.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return zorvek::Fail("task definition: bad character reference");
      }
      AppendUtf8(out, cp);
    } else {
      return zorvek::Fail("task definition: unknown entity &" + std::string(ref) + ";");
    }
    // Jumps to the ';'; the loop's ++i then resumes after it.
    i = semi;
  }
  return out;
}

// Bytes to 8-bit text: UTF-16 (marked, or recognisable by its zero high bytes) is decoded,
// a UTF-8 mark dropped, anything else taken as it is.
std::string Normalize(std::string_view bytes) {
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    // Without a mark, an ASCII first character in little-endian UTF-16 shows as a non-zero byte
    // then zero, for example '<' as 3C 00. Big-endian text without a mark starts with 00 and falls
    // through to the 8-bit case.
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF) || (b0 != 0 && b1 == 0)) {
      return DecodeUtf16(bytes);
    }
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

struct Element {
  std::string name;  // local name
  std::string text;  // character data directly inside
};

// The fields of one principal or exec filled so far; a field given twice is refused, so
// that nothing hides behind a second value.
struct Builder {
  TaskDefinition task;
  std::vector<std::string> seen;  // fields of the current principal or exec

  // Records `name` as given for the current principal or exec. A second value for the same name
  // fails rather than overwriting the first.
  zorvek::Status Set(std::string& field, std::string value, const std::string& name) {
    for (const auto& n : seen) {
      if (n == name) return zorvek::Fail("task definition: <" + name + "> given twice");
    }
    seen.push_back(name);
    field = std::move(value);
    return {};
  }

  // `path` holds the local names from the root down to the element being opened.
  zorvek::Status Open(const std::vector<Element>& path,
                      const std::vector<std::pair<std::string, std::string>>& attributes) {
    auto attribute = [&](std::string_view name) {
      for (const auto& [key, value] : attributes) {
        if (LocalName(key) == name) return value;
      }
      return std::string();
    };
    // path[0] is always the root <Task>, so size 3 here means Task/Principals/Principal. Clearing
    // `seen` starts duplicate tracking for the new principal.
    if (path.size() == 3 && path[1].name == "Principals" && path[2].name == "Principal") {
      task.principals.push_back({attribute("id"), {}, {}, {}});
      seen.clear();
    } else if (path.size() == 2 && path[1].name == "Actions") {
      // Only the Context attribute of <Actions> itself is kept; an <Actions> without it leaves
      // actions_context empty.
      task.actions_context = attribute("Context");
    } else if (path.size() == 3 && path[1].name == "Actions") {
      if (path[2].name == "Exec") {
        task.execs.emplace_back();
        seen.clear();
      } else {
        // Any direct child of <Actions> other than <Exec> is counted, so CheckRunsAsSystem can
        // refuse a definition with extra actions of any kind.
        ++task.other_actions;
      }
    }
    return {};
  }

  zorvek::Status Close(const std::vector<Element>& path) {
    const Element& e = path.back();
    // Size 4 means a direct child of a Principal or Exec. Deeper elements and other children are
    // ignored, and `text` holds only the character data directly inside the element.
    if (path.size() == 4 && path[1].name == "Principals" && path[2].name == "Principal") {
      TaskPrincipal& p = task.principals.back();
      if (e.name == "UserId") return Set(p.user_id, Trim(e.text), e.name);
      if (e.name == "GroupId") return Set(p.group_id, Trim(e.text), e.name);
      if (e.name == "RunLevel") return Set(p.run_level, Trim(e.text), e.name);
    } else if (path.size() == 4 && path[1].name == "Actions" && path[2].name == "Exec") {
      TaskExec& x = task.execs.back();
      if (e.name == "Command") return Set(x.command, Trim(e.text), e.name);
      if (e.name == "Arguments") return Set(x.arguments, Trim(e.text), e.name);
      if (e.name == "WorkingDirectory") return Set(x.working_directory, Trim(e.text), e.name);
    }
    return {};
  }
};

// Compares two Windows paths as the file system would: case-insensitively (ASCII), either
// slash, one pair of surrounding double quotes ignored.
bool SamePath(std::string_view a, std::string_view b) {
  auto unquote = [](std::string_view s) {
    // Only one pair of quotes wrapping the whole string is removed; a lone or inner quote stays
    // and is compared as is.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  };
  a = unquote(a);
  b = unquote(b);
  // Slash and case mapping keep each character's width, so unequal lengths can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '/' ? '\\' : a[i];
    char y = b[i] == '/' ? '\\' : b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

zorvek::Result<TaskDefinition> ParseTaskDefinition(std::string_view bytes) {
  const std::string text = Normalize(bytes);
  std::string_view s = text;
  std::vector<Element> path;
  Builder builder;
  bool root_seen = false;
  std::size_t i = 0;

  auto fail = [](std::string what) { return zorvek::Fail("task definition: " + what); };

  // Each pass consumes one of: character data, a processing instruction, a comment, a CDATA
  // section, an end tag or a start tag.
  while (i < s.size()) {
    if (s[i] != '<') {
      auto next = s.find('<', i);
      if (next == std::string_view::npos) next = s.size();
      std::string_view chars = s.substr(i, next - i);
      if (path.empty()) {
        // Between or around the root only whitespace is allowed; `path` is empty both before
        // <Task> opens and after it closes.
        if (!Trim(chars).empty()) return fail("text outside the <Task> element");
      } else {
        // Character data always ends at the next '<', and a reference never contains '<', so an
        // entity is never split between chunks.
        auto decoded = DecodeEntities(chars);
        if (!decoded) return std::unexpected(decoded.error());
        path.back().text += *decoded;
      }
      i = next;
      continue;
    }
    if (s.substr(i).starts_with("<?")) {
      auto end = s.find("?>", i + 2);
      if (end == std::string_view::npos) return fail("unterminated processing instruction");
      i = end + 2;
      continue;
    }
    if (s.substr(i).starts_with("<!--")) {
      auto end = s.find("-->", i + 4);
      if (end == std::string_view::npos) return fail("unterminated comment");
      i = end + 3;
      continue;
    }
    if (s.substr(i).starts_with("<![CDATA[")) {
      auto end = s.find("]]>", i + 9);
      if (end == std::string_view::npos || path.empty()) return fail("misplaced CDATA section");
      // CDATA content is appended verbatim, without entity decoding.
      path.back().text += s.substr(i + 9, end - i - 9);
      i = end + 3;
      continue;
    }
    // Any other "<!" form, such as a DOCTYPE, is refused, so the document can never define
    // entities of its own.
    if (s.substr(i).starts_with("<!")) return fail("document type declarations are not accepted");

    bool closing = i + 1 < s.size() && s[i + 1] == '/';
    std::size_t p = i + (closing ? 2 : 1);
    std::size_t name_begin = p;
    while (p < s.size() && IsNameChar(s[p])) ++p;
    std::string name(s.substr(name_begin, p - name_begin));
    if (name.empty()) return fail("malformed tag");

    if (closing) {
      while (p < s.size() && IsSpace(s[p])) ++p;
      if (p >= s.size() || s[p] != '>') return fail("malformed end tag </" + name + ">");
      // An end tag must match the innermost open element by local name; the prefixes themselves
      // are not compared.
      if (path.empty() || path.back().name != LocalName(name)) {
        return fail("unexpected end tag </" + name + ">");
      }
      // Close runs before the pop, so the Builder still sees the closing element as path.back()
      // along with its ancestors.
      if (auto st = builder.Close(path); !st) return std::unexpected(st.error());
      path.pop_back();
      i = p + 1;
      continue;
    }

    std::vector<std::pair<std::string, std::string>> attributes;
    bool self_closing = false;
    for (;;) {
      while (p < s.size() && IsSpace(s[p])) ++p;
      if (p >= s.size()) return fail("unterminated tag <" + name + ">");
      if (s[p] == '>') {
        ++p;
        break;
      }
      if (s[p] == '/' && p + 1 < s.size() && s[p + 1] == '>') {
        self_closing = true;
        p += 2;
        break;
      }
      std::size_t key_begin = p;
      while (p < s.size() && IsNameChar(s[p])) ++p;
      std::string key(s.substr(key_begin, p - key_begin));
      while (p < s.size() && IsSpace(s[p])) ++p;
      if (key.empty() || p >= s.size() || s[p] != '=')
        return fail("malformed attribute in <" + name + ">");
      ++p;
      while (p < s.size() && IsSpace(s[p])) ++p;
      if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) {
        return fail("malformed attribute in <" + name + ">");
      }
      // The value ends at the next occurrence of the same quote character that opened it.
      auto close = s.find(s[p], p + 1);
      if (close == std::string_view::npos) return fail("unterminated attribute in <" + name + ">");
      auto value = DecodeEntities(s.substr(p + 1, close - p - 1));
      if (!value) return std::unexpected(value.error());
      attributes.emplace_back(std::move(key), std::move(*value));
      p = close + 1;
    }

    if (path.empty()) {
      // A second top-level element is refused, even after the first has closed.
      if (root_seen) return fail("more than one root element");
      if (LocalName(name) != "Task") return fail("the root element is <" + name + ">, not <Task>");
      root_seen = true;
    }
    if (path.size() >= kMaxDepth) return fail("elements nested too deeply");
    path.push_back({std::string(LocalName(name)), {}});
    if (auto st = builder.Open(path, attributes); !st) return std::unexpected(st.error());
    if (self_closing) {
      // A self-closing element is opened and closed at once with empty text. It still counts as
      // given, so <Arguments/> followed by <Arguments>x</Arguments> fails as a duplicate.
      if (auto st = builder.Close(path); !st) return std::unexpected(st.error());
      path.pop_back();
    }
    i = p;
  }
  if (!path.empty()) return fail("<" + path.back().name + "> is not closed");
  // Empty or whitespace-only input reaches here and fails.
  if (!root_seen) return fail("no <Task> element");
  return std::move(builder.task);
}

// Checks run in this order and the first mismatch is returned: principal count, account, action
// context, action count, command, arguments, working directory.
zorvek::Status CheckRunsAsSystem(const TaskDefinition& task, std::string_view program) {
  if (task.principals.size() != 1) {
    return zorvek::Fail("it has " + std::to_string(task.principals.size()) +
                        " principals, not one");
  }
  const TaskPrincipal& principal = task.principals.front();
  if (principal.user_id != kSystemSid || !principal.group_id.empty()) {
    // The message names the group only when UserId is empty; otherwise it names the user even if a
    // GroupId was also given.
    std::string who = principal.user_id.empty() ? "group " + principal.group_id : principal.user_id;
    return zorvek::Fail("it runs as " + who + ", not as " + std::string(kSystemSid));
  }
  // An Actions element without a Context attribute passes; with one, it must equal the single
  // principal's id.
  if (!task.actions_context.empty() && task.actions_context != principal.id) {
    return zorvek::Fail("its actions run in the context " + task.actions_context);
  }
  if (task.execs.size() != 1 || task.other_actions != 0) {
    return zorvek::Fail("it has " + std::to_string(task.execs.size() + task.other_actions) +
                        " actions, not one");
  }
  const TaskExec& exec = task.execs.front();
  // SamePath treats "\"C:\\Program Files\\ZorvekAgent\\zorvekagent-updater.exe\"" as equal to
  // kUpdaterPath.
  if (!SamePath(exec.command, program)) {
    return zorvek::Fail("its command is " + exec.command + ", not " + std::string(program));
  }
  if (!exec.arguments.empty()) return zorvek::Fail("its command has arguments " + exec.arguments);
  if (!exec.working_directory.empty()) {
    return zorvek::Fail("its command runs in " + exec.working_directory);
  }
  return {};
}

}  // namespace libs
