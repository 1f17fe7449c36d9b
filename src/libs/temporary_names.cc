/*
 * Recognises the names of files left half-written, matching native file-system names directly
 * without converting them. TemporaryTarget tries each known suffix form in turn and, on the first
 * match, returns the name with the suffix cut off.
 */
#include "libs/temporary_names.h"

#include <initializer_list>

#include "platform/platform.h"

namespace libs {
namespace {

using Char = NativeName::value_type;

bool IsLowerHex(Char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool IsLetterOrDigit(Char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `name` ends in `marker` followed by `length` characters that pass `valid`, with a
// name of at least one character before.
bool EndsInSuffix(const NativeName& name, std::string_view marker, std::size_t length,
                  bool (*valid)(Char)) {
  // Strictly greater, so at least one character must come before the marker.
  if (name.size() <= marker.size() + length) return false;
  // Example: "a.json.tmp-x1y2z3" has size 17; at = 17-6-5 = 6, the position of ".tmp-".
  std::size_t at = name.size() - length - marker.size();
  for (std::size_t i = 0; i < marker.size(); ++i) {
    if (name[at + i] != static_cast<Char>(marker[i])) return false;
  }
  for (std::size_t i = name.size() - length; i < name.size(); ++i) {
    if (!valid(name[i])) return false;
  }
  return true;
}

}  // namespace

NativeName ToNativeName(std::string_view utf8_name) {
  return platform::NativePath(utf8_name).native();
}

std::optional<NativeName> TemporaryTarget(const NativeName& name) {
  struct Form {
    std::string_view marker;
    std::size_t length;
    bool (*valid)(Char);
  };
  for (const Form& form : {Form{".tmp-", 6, IsLetterOrDigit}, Form{".tmp-", 12, IsLowerHex},
                           Form{".part-", 12, IsLowerHex}}) {
    if (EndsInSuffix(name, form.marker, form.length, form.valid)) {
      // For "a.json.tmp-x1y2z3" the result is substr(0, 6) = "a.json".
      return name.substr(0, name.size() - form.length - form.marker.size());
    }
  }
  return std::nullopt;
}

}  // namespace libs
