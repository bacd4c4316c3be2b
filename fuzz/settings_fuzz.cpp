// Feeds LoadSettings values for the variables it knows (SettingVariables())
// and checks each against a simple rule of its own, written apart from the
// parser.
//
// Input: records separated by a NUL byte (no environment value holds one);
// a record's first byte picks the variable (its value modulo the number of
// variables), the rest is the value text. A later record for a variable
// replaces an earlier one; an empty record is skipped.
//
// Checked, beyond no crash:
// - LoadSettings looks up the variables SettingVariables() lists, each once,
//   in that order: all of them, or those up to the one whose value it rejects;
// - it throws nothing but SettingsError, and that only when a variable set
//   has a value that its rule does not call valid; the message begins with
//   that variable's name and its value in quotes;
// - when every value set is valid by its rule, it returns settings whose
//   fields hold those values (a number as its value, with any leading
//   zeros) and the defaults elsewhere.
// Rules: numbers are decimal digits only, of a value in the variable's
// range (up to 2^64 - 1 where the field allows it); a path is not empty; the
// date separator is not empty and does not begin with a blank; the weak
// cryptography switch is "0" or "1"; the metrics address is empty, an IPv4
// address in dotted decimal or an IPv6 address in brackets, then ":" and a
// port from 1 to 65535. Some IPv6 spellings (embedded IPv4) the rule leaves
// open: either outcome passes for them.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/settings.h"

namespace {

using quelor::platform::Settings;

void Check(bool ok) {
  if (!ok) std::abort();
}

enum class Verdict { kValid, kInvalid, kEither };

Verdict Of(bool valid) { return valid ? Verdict::kValid : Verdict::kInvalid; }

// The value of a text of decimal digits only (leading zeros allowed) that
// fits in 64 bits.
std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "a.b.c.d", each part 0 to 255 in decimal without a leading zero.
bool IsIpv4(std::string_view text) {
  int parts = 0;
  size_t at = 0;
  while (true) {
    const size_t dot = text.find('.', at);
    const std::string_view part = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    const auto value = Number(part);
    if (!value || *value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

// Groups of 1 to 4 hexadecimal digits separated by ":"; how many, or -1.
int HexGroups(std::string_view text) {
  if (text.empty()) return 0;
  int groups = 0;
  size_t at = 0;
  while (true) {
    const size_t colon = text.find(':', at);
    const std::string_view group =
        text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    if (group.empty() || group.size() > 4) return -1;
    for (char c : group) {
      if (!IsHexDigit(c)) return -1;
    }
    ++groups;
    if (colon == std::string_view::npos) return groups;
    at = colon + 1;
  }
}

Verdict Ipv6(std::string_view text) {
  for (char c : text) {
    if (!IsHexDigit(c) && c != ':' && c != '.') return Verdict::kInvalid;
  }
  if (text.find('.') != std::string_view::npos) return Verdict::kEither;  // an embedded IPv4 address
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) return Of(HexGroups(text) == 8);
  if (text.find("::", gap + 1) != std::string_view::npos) return Verdict::kInvalid;
  const int before = HexGroups(text.substr(0, gap));
  const int after = HexGroups(text.substr(gap + 2));
  return Of(before >= 0 && after >= 0 && before + after <= 7);
}

Verdict MetricsAddress(std::string_view text) {
  if (text.empty()) return Verdict::kValid;
  std::string_view host, port;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Verdict::kInvalid;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Verdict::kInvalid;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = Number(port);
  if (!number || *number < 1 || *number > 65535) return Verdict::kInvalid;
  return text.front() == '[' ? Ipv6(host) : Of(IsIpv4(host));
}

enum class Kind { kNumber, kPath, kText, kSeparator, kSwitch, kAddress, kIpv4 };

struct Rule {
  Kind kind;
  uint64_t least = 0, most = UINT64_MAX;  // kNumber only
  std::string (*field)(const Settings&);  // the field, as the value text it holds
};

std::string Text(uint64_t n) { return std::to_string(n); }

const std::map<std::string, Rule>& Rules() {
  static const std::map<std::string, Rule> rules = {
      {"QUELOR_PORT", {Kind::kNumber, 1, 65535, [](const Settings& s) { return Text(s.port); }}},
      {"QUELOR_LISTEN_ADDRESS", {Kind::kIpv4, 0, 0, [](const Settings& s) { return s.listen_address; }}},
      {"QUELOR_REPORT_DIR", {Kind::kPath, 0, 0, [](const Settings& s) { return s.report_dir; }}},
      {"QUELOR_REVOCATION_STORE", {Kind::kPath, 0, 0, [](const Settings& s) { return s.revocation_store; }}},
      {"QUELOR_UNIT_DIR", {Kind::kPath, 0, 0, [](const Settings& s) { return s.unit_dir; }}},
      {"QUELOR_TRUSTED_ROOTS_FILE", {Kind::kText, 0, 0, [](const Settings& s) { return s.trusted_roots_file; }}},
      {"QUELOR_TRUSTED_ROOTS_DIR", {Kind::kText, 0, 0, [](const Settings& s) { return s.trusted_roots_dir; }}},
      {"QUELOR_SHORT_DATE_FORMAT", {Kind::kText, 0, 0, [](const Settings& s) { return s.short_date_format; }}},
      {"QUELOR_DATE_SEPARATOR", {Kind::kSeparator, 0, 0, [](const Settings& s) { return s.date_separator; }}},
      {"QUELOR_MAX_TRANSFER_BYTES",
       {Kind::kNumber, 1, UINT64_MAX, [](const Settings& s) { return Text(s.max_transfer_bytes); }}},
      {"QUELOR_MAX_TOTAL_TRANSFER_BYTES",
       {Kind::kNumber, 1, UINT64_MAX, [](const Settings& s) { return Text(s.max_total_transfer_bytes); }}},
      {"QUELOR_RECEIVE_POLL_US",
       {Kind::kNumber, 0, static_cast<uint64_t>(quelor::platform::defaults::kMaxReceivePoll.count()),
        [](const Settings& s) { return Text(static_cast<uint64_t>(s.receive_poll.count())); }}},
      {"QUELOR_ACCEPT_WEAK_CRYPTO",
       {Kind::kSwitch, 0, 0, [](const Settings& s) { return std::string(s.accept_weak_crypto ? "1" : "0"); }}},
      {"QUELOR_REVOCATION_CACHE_DIR", {Kind::kText, 0, 0, [](const Settings& s) { return s.revocation_cache_dir; }}},
      {"QUELOR_REVOCATION_CACHE_BYTES",
       {Kind::kNumber, 0, UINT64_MAX, [](const Settings& s) { return Text(s.revocation_cache_bytes); }}},
      {"QUELOR_MAX_REVOCATION_STORE_BYTES",
       {Kind::kNumber, 0, UINT64_MAX, [](const Settings& s) { return Text(s.max_revocation_store_bytes); }}},
      {"QUELOR_CHAIN_CACHE_ENTRIES",
       {Kind::kNumber, 0, UINT64_MAX, [](const Settings& s) { return Text(s.chain_cache_entries); }}},
      {"QUELOR_MAX_MESSAGE_CERTIFICATES",
       {Kind::kNumber, 0, UINT64_MAX, [](const Settings& s) { return Text(s.max_message_certificates); }}},
      {"QUELOR_MAX_SESSIONS", {Kind::kNumber, 1, UINT64_MAX, [](const Settings& s) { return Text(s.max_sessions); }}},
      {"QUELOR_IDLE_TIMEOUT_SECONDS",
       {Kind::kNumber, 0, static_cast<uint64_t>(quelor::platform::defaults::kMaxIdleTimeout.count()),
        [](const Settings& s) { return Text(static_cast<uint64_t>(s.idle_timeout.count())); }}},
      {"QUELOR_METRICS_ADDRESS", {Kind::kAddress, 0, 0, [](const Settings& s) { return s.metrics_address; }}},
  };
  return rules;
}

Verdict Judge(const Rule& rule, const std::string& value) {
  switch (rule.kind) {
    case Kind::kNumber: {
      const auto n = Number(value);
      return Of(n && *n >= rule.least && *n <= rule.most);
    }
    case Kind::kPath:
      return Of(!value.empty());
    case Kind::kText:
      return Verdict::kValid;
    case Kind::kSeparator:
      return Of(!value.empty() && value.front() != ' ');
    case Kind::kSwitch:
      return Of(value == "0" || value == "1");
    case Kind::kAddress:
      return MetricsAddress(value);
    case Kind::kIpv4:
      return Of(IsIpv4(value));
  }
  return Verdict::kInvalid;
}

// The field text a valid value gives.
std::string Expected(const Rule& rule, const std::string& value) {
  return rule.kind == Kind::kNumber ? Text(*Number(value)) : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto variables = quelor::platform::SettingVariables();
  static const Settings kDefaults;
  static const bool known = [&] {
    // Every variable the parser knows has a rule here, and no other.
    Check(variables.size() == Rules().size());
    for (const char* name : variables) Check(Rules().count(name) == 1);
    return true;
  }();
  Check(known);

  std::map<std::string, std::string> env;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view record = input.substr(at, end - at);
    if (!record.empty()) {
      env[variables[static_cast<unsigned char>(record[0]) % variables.size()]] = std::string(record.substr(1));
    }
    at = end + 1;
  }

  std::vector<std::string> asked;
  const auto lookup = [&](const char* name) -> std::optional<std::string> {
    asked.emplace_back(name);
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  bool all_valid = true;
  for (const auto& [name, value] : env) all_valid &= Judge(Rules().at(name), value) == Verdict::kValid;

  std::optional<Settings> settings;
  std::string rejected;
  try {
    settings = quelor::platform::LoadSettings(lookup);
  } catch (const quelor::platform::SettingsError& e) {
    // The variable named is one that is set, quoted with its value, and its
    // value is not one the rule calls valid.
    Check(!all_valid);
    const std::string_view what = e.what();
    const size_t colon = what.find(": '");
    Check(colon != std::string_view::npos);
    const auto it = env.find(std::string(what.substr(0, colon)));
    Check(it != env.end());
    Check(what.substr(colon + 3).starts_with(it->second + "' "));
    Check(Judge(Rules().at(it->first), it->second) != Verdict::kValid);
    rejected = it->first;
  }
  // Anything else thrown escapes and ends the run as a finding.

  // Looked up in the table's order, all of them or up to the one rejected.
  Check(asked.size() <= variables.size());
  for (size_t i = 0; i < asked.size(); ++i) Check(asked[i] == variables[i]);
  if (!settings) {
    Check(!asked.empty() && asked.back() == rejected);
    return 0;
  }
  Check(asked.size() == variables.size());
  for (const char* name : variables) {
    const Rule& rule = Rules().at(name);
    const auto it = env.find(name);
    if (it == env.end()) {
      Check(rule.field(*settings) == rule.field(kDefaults));
    } else {
      Check(Judge(rule, it->second) != Verdict::kInvalid);
      Check(rule.field(*settings) == Expected(rule, it->second));
    }
  }
  return 0;
}
