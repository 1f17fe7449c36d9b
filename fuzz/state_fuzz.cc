// The machine state file's decoding. Compared with a plain JSON reader: every document that
// reader takes, with the four members of the right types, decodes to the same record; and
// any record the decoder returns survives being written and read again.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "libs/state.h"

namespace {

bool SameState(const libs::AgentState& a, const libs::AgentState& b) {
  return a.MachineID == b.MachineID && a.Enabled == b.Enabled && a.Name == b.Name &&
         a.UpdateChannel == b.UpdateChannel;
}

std::string Fold(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

int FieldOf(const std::string& key) {
  std::string k = Fold(key);
  return k == "machineid"       ? 0
         : k == "enabled"       ? 1
         : k == "name"          ? 2
         : k == "updatechannel" ? 3
                                : -1;
}

// The record a plain reading of the document gives, when the reading is unambiguous: nothing
// when the reader refuses the text or a member has the wrong type; and `ambiguous` when one
// member name appears twice in any spelling, as the reader keeps one entry per exact key
// (the last) and loses the order of the others.
std::optional<libs::AgentState> Expected(std::string_view content, bool& ambiguous) {
  ambiguous = false;
  if (content.starts_with("\xef\xbb\xbf") || content.find('\0') != std::string_view::npos) {
    return std::nullopt;  // the file format has neither
  }
  // The member names of the top level as the parser meets them, duplicates included.
  int seen[4] = {0, 0, 0, 0};
  auto count_keys = [&seen, &ambiguous](int depth, nlohmann::ordered_json::parse_event_t event,
                                        nlohmann::ordered_json& parsed) {
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      int field = FieldOf(parsed.get<std::string>());
      if (field >= 0 && ++seen[field] > 1) ambiguous = true;
    }
    return true;
  };
  auto doc = nlohmann::ordered_json::parse(fuzz::CleanUtf8(content), count_keys,
                                           /*allow_exceptions=*/false);
  libs::AgentState state;
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return state;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    int field = FieldOf(key);
    if (field < 0) continue;
    if (value.is_null()) continue;
    if (field == 1) {
      if (!value.is_boolean()) return std::nullopt;
      state.Enabled = value.get<bool>();
      continue;
    }
    if (!value.is_string()) return std::nullopt;
    std::string& out = field == 0 ? state.MachineID : field == 2 ? state.Name : state.UpdateChannel;
    out = value.get<std::string>();
  }
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content = fuzz::AsText(data, size);
  auto decoded = libs::DecodeState(content);

  bool ambiguous = false;
  auto expected = Expected(content, ambiguous);
  if (expected && !ambiguous) {
    fuzz::Check(decoded.has_value(), "a readable state file was refused",
                decoded ? "" : decoded.error().text);
    fuzz::Check(SameState(*decoded, *expected), "the state differs from a plain reading", content);
  }
  if (!decoded) {
    fuzz::Check(decoded.error().text.starts_with("decode "), "unexpected error text",
                decoded.error().text);
    return 0;
  }
  std::string encoded = libs::EncodeState(*decoded);
  auto again = libs::DecodeState(encoded);
  fuzz::Check(again.has_value(), "a written state cannot be read back", encoded);
  fuzz::Check(SameState(*again, *decoded), "a written state reads back changed", encoded);
  fuzz::Check(libs::EncodeState(*again) == encoded, "writing is not stable", encoded);
  return 0;
}
