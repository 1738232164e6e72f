/*
 * Decodes YAML text into variables that a caller has registered in a Record, and writes records
 * back out as YAML. The builder methods only note a key, a pointer to the variable and perhaps a
 * check; nothing is read until Decode. Decode estimates the nesting before yaml-cpp parses,
 * measures the size with aliases written out before values are copied, and then lets RecordDecoder
 * walk document and record side by side. The decoder gathers faults with their lines and carries
 * on, so one error can name several. Encode walks the same fields and reads through the same
 * pointers.
 */
#include "platform/yaml/yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/units/decimal.h"
#include "platform/units/duration.h"

namespace platform::yaml {
namespace {

class ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "yaml"; }
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::kEOF:
        return "EOF";
      case Errc::kSyntax:
        return "syntax error";
      case Errc::kTooDeep:
        return "nested too deeply";
      case Errc::kTypeMismatch:
        return "type mismatch";
      case Errc::kTooLarge:
        return "too large";
    }
    return "unknown";
  }
};

// The YAML 1.1 truth words.
constexpr std::array<std::string_view, 11> kTrueWords{"y",    "Y",    "yes", "Yes", "YES", "true",
                                                      "True", "TRUE", "on",  "On",  "ON"};
constexpr std::array<std::string_view, 11> kFalseWords{
    "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};

bool Contains(const std::array<std::string_view, 11>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// An upper bound of the nesting depth that yaml-cpp's recursive parser would
// reach, found without parsing: the block levels opened by indentation, the
// block indicators on the line ("- ", "? ", ": "), and the open flow brackets.
// Brackets inside quotes and comments count too, which can only overstate.
int EstimatedDepth(std::string_view text) {
  // The columns of the open block levels, rising from bottom to top. For the lines "a:", "  b:"
  // and "    - c" it grows to 0, 2, 4, and with one indicator on the last line the estimate is 3 +
  // 1 = 4.
  std::vector<std::size_t> indents;
  int flow = 0;
  int deepest = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    std::size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos && line[indent] != '#') {
      while (!indents.empty() && indents.back() > indent) indents.pop_back();
      if (indents.empty() || indents.back() < indent) indents.push_back(indent);
    }
    // Starts afresh on each line, whereas flow carries over, as a bracket may stay open across
    // lines.
    int indicators = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '[' || c == '{') {
        ++flow;
      } else if (c == ']' || c == '}') {
        flow = std::max(0, flow - 1);
      } else if ((c == '-' || c == '?' || c == ':') &&
                 (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t')) {
        ++indicators;
      }
      deepest = std::max(deepest, static_cast<int>(indents.size()) + indicators + flow);
      // The callers only ask whether the result is above kMaxDepth, so the first value past it
      // will do.
      if (deepest > kMaxDepth) return deepest;
    }
  }
  return deepest;
}

// Adds the size of `node`, each alias written out in full, to `size`: one for
// each node and the bytes of each scalar, down to kMaxDepth levels (no record
// reads deeper, and an alias may refer to the node it is in). yaml-cpp shares
// an anchored node among its aliases, so loading pays nothing per repeat but
// decoding copies each one. Stops (false) past kMaxExpandedSize, which also
// bounds the cost of this walk.
bool WithinSize(const YAML::Node& node, int depth, std::size_t& size) {
  // The sum runs on across siblings and levels, so the limit holds for the whole document. The map
  // {a: b} counts 1 for itself and 2 each for key and value, 5 in all.
  size += 1 + (node.IsScalar() ? node.Scalar().size() : 0);
  if (size > kMaxExpandedSize) return false;
  // A node on the last level is counted, its children are not; this also ends the recursion for an
  // alias that contains itself.
  if (depth == kMaxDepth) return true;
  if (node.IsSequence()) {
    for (const YAML::Node& item : node) {
      if (!WithinSize(item, depth + 1, size)) return false;
    }
  } else if (node.IsMap()) {
    for (const auto& pair : node) {
      if (!WithinSize(pair.first, depth + 1, size) || !WithinSize(pair.second, depth + 1, size)) {
        return false;
      }
    }
  }
  return true;
}

// Says nothing of range: twenty nines still count as an integer here and fail later in ToInteger.
// A leading zero does not mean octal, so "010" is ten.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsFloat(std::string_view s) {
  static constexpr std::array<std::string_view, 9> kSpecial{
      ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  if (std::find(kSpecial.begin(), kSpecial.end(), s) != kSpecial.end()) return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  return units::IsDecimalNumber(s);
}

// The YAML tag of a node, in the short form ("!!str", "!!int", ...). Plain
// scalars resolve by their text as YAML 1.1 does for the types read here.
std::string TagOf(const YAML::Node& node) {
  if (node.IsNull()) return "!!null";
  if (node.IsSequence()) return "!!seq";
  if (node.IsMap()) return "!!map";
  const std::string& tag = node.Tag();
  // yaml-cpp tags a quoted scalar "!" and an untagged plain one "?". Quoting thus makes "12" a
  // string, and only a plain scalar goes on to be judged by its text.
  if (tag == "!") return "!!str";
  if (tag.starts_with("tag:yaml.org,2002:")) return "!!" + tag.substr(18);
  if (tag != "?") return tag;
  const std::string& text = node.Scalar();
  if (Contains(kTrueWords, text) || Contains(kFalseWords, text)) return "!!bool";
  if (IsDecimalInteger(text)) return "!!int";
  if (IsFloat(text)) return "!!float";
  return "!!str";
}

std::optional<std::int64_t> ToInteger(const std::string& text) {
  std::string_view s = text;
  // from_chars reads a minus sign but not a plus sign.
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Text left over or a value out of range gives nullopt: 9223372036854775808, one past the
  // largest int64, is refused and not wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// yaml-cpp counts lines from 0, error texts from 1.
int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

// At most 40 bytes of the first line, cut on a character boundary.
std::string Excerpt(const std::string& text) {
  constexpr std::size_t kMax = 40;
  std::string_view s = text;
  bool cut = false;
  if (std::size_t nl = s.find('\n'); nl != std::string_view::npos) {
    s = s.substr(0, nl);
    cut = true;
  }
  if (s.size() > kMax) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a two-byte
    // character at 39 and 40, n goes from 40 to 39 and the character is dropped whole.
    std::size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s = s.substr(0, n);
    cut = true;
  }
  return cut ? std::string(s) + "..." : std::string(s);
}

}  // namespace

const std::error_category& Category() {
  // One object for the whole program, because std::error_category compares by address.
  static const ErrorCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

// Like the other methods that take a key, this appends a field and returns the record for
// chaining. The pointer's type picks the alternative of the field's target and with it the way the
// value is read. The variable must outlive each Decode or Encode of the record. If a key is
// registered twice, decoding uses the first field.
Record& Record::Text(std::string key, std::string& target, Check<std::string> check) {
  fields_.push_back({std::move(key), &target, std::move(check), {}});
  return *this;
}

Record& Record::TextList(std::string key, std::vector<std::string>& target,
                         Check<std::vector<std::string>> check) {
  fields_.push_back({std::move(key), &target, {}, std::move(check)});
  return *this;
}

Record& Record::TextMap(std::string key, std::vector<std::pair<std::string, std::string>>& target,
                        Check<std::vector<std::pair<std::string, std::string>>> check) {
  fields_.push_back({.key = std::move(key), .target = &target, .check_map = std::move(check)});
  return *this;
}

// Holds for this record's own keys; a nested record has to ask for it itself.
Record& Record::Strict() {
  strict_ = true;
  return *this;
}

// Takes the fields alone: strictness and the Given flag of the other record stay behind, and
// fields added to it afterwards do not show here.
Record& Record::Include(const Record& other) {
  fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
  return *this;
}

// The flag is set when the record is nested and its key holds a mapping or null. An absent key
// leaves it alone, so it needs a start value.
Record& Record::Given(bool& target) {
  given_ = &target;
  return *this;
}

Record& Record::Integer(std::string key, std::int64_t& target, Check<std::int64_t> check) {
  fields_.push_back({.key = std::move(key), .target = &target, .check_integer = std::move(check)});
  return *this;
}

Record& Record::Switch(std::string key, bool& target) {
  fields_.push_back({std::move(key), &target});
  return *this;
}

Record& Record::Duration(std::string key, std::chrono::nanoseconds& target) {
  fields_.push_back({std::move(key), &target});
  return *this;
}

// The record is stored as const, so it must be complete when it is passed in.
Record& Record::Nested(std::string key, Record record) {
  fields_.push_back({std::move(key), std::make_shared<const Record>(std::move(record))});
  return *this;
}

// Applies one document's nodes to a record, collecting the keys it had to
// leave alone.
class RecordDecoder {
 public:
  explicit RecordDecoder(bool list_ignored) : list_ignored_(list_ignored) {}

  // A null document resets every target to empty, 0 or false, whereas a key missing from a mapping
  // leaves its target as it was, so defaults set by the caller survive.
  void Document(const YAML::Node& doc, const Record& record) {
    if (doc.IsNull()) {
      Zero(record);
    } else if (doc.IsMap()) {
      Map(doc, record);
    } else {
      Mismatch(doc, record.type_name_);
    }
  }

  // The error, and with `problems` each of its keys and then the ignored ones.
  Error Result(std::vector<Problem>* problems) {
    // Faults are not found in line order, as Map reports unknown and repeated keys before it looks
    // at the values. The stable sort keeps faults on one line in the order they were found.
    std::stable_sort(problems_.begin(), problems_.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    // Done before the early return, so ignored keys reach the caller even when there is no error.
    if (problems) {
      problems->insert(problems->end(), problems_.begin(), problems_.end());
      problems->insert(problems->end(), ignored_.begin(), ignored_.end());
    }
    if (problems_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (std::size_t i = 0; i < problems_.size(); ++i) {
      text +=
          fmt::format("{}line {}: {}", i == 0 ? " " : "; ", problems_[i].line, problems_[i].what);
    }
    return Error(std::move(text), Errc::kTypeMismatch);
  }

 private:
  static void Zero(const Record& record) {
    if (record.given_) *record.given_ = false;
    for (const Record::Field& field : record.fields_) {
      std::visit(
          [](auto&& target) {
            using T = std::decay_t<decltype(target)>;
            // A nested record has no variable of its own, so its fields are reset in turn.
            if constexpr (std::is_same_v<T, std::shared_ptr<const Record>>) {
              Zero(*target);
            } else {
              *target = {};
            }
          },
          field.target);
    }
  }

  void Map(const YAML::Node& map, const Record& record) {
    struct Found {
      YAML::Node value;
      int line = 0;
      bool duplicate = false;
    };
    std::vector<std::optional<Found>> found(record.fields_.size());
    std::vector<std::size_t> order;
    for (const auto& pair : map) {
      const YAML::Node& key = pair.first;
      if (!key.IsScalar()) continue;
      auto field = std::find_if(record.fields_.begin(), record.fields_.end(),
                                [&](const Record::Field& f) { return f.key == key.Scalar(); });
      if (field == record.fields_.end()) {
        if (record.strict_) {
          problems_.push_back(
              {LineOf(key), KeyPath(key.Scalar()),
               fmt::format("field {} not found in type {}", key.Scalar(), record.type_name_)});
        } else if (list_ignored_) {
          ignored_.push_back({LineOf(key), KeyPath(key.Scalar()), "unknown key, ignored"});
        }
        continue;
      }
      std::optional<Found>& slot = found[static_cast<std::size_t>(field - record.fields_.begin())];
      if (slot) {
        problems_.push_back(
            {LineOf(key), KeyPath(key.Scalar()),
             fmt::format("mapping key {:?} already defined at line {}", key.Scalar(), slot->line)});
        slot->duplicate = true;
        continue;
      }
      slot = Found{pair.second, LineOf(key)};
      order.push_back(static_cast<std::size_t>(field - record.fields_.begin()));
    }
    for (std::size_t i : order) {
      if (found[i]->duplicate) continue;
      // Pushed just around Apply, so that faults found inside it, nested records included, get the
      // full path.
      path_.push_back(record.fields_[i].key);
      Apply(record.fields_[i], found[i]->value);
      path_.pop_back();
    }
  }

  // Targets that can have a check are sent on by hand to pass theirs. The rest go through
  // std::visit, which compiles the call for every alternative; that is why the overloads with a
  // check give it a default.
  void Apply(const Record::Field& field, const YAML::Node& node) {
    if (auto* text = std::get_if<std::string*>(&field.target)) {
      Apply(*text, node, field.check_text);
    } else if (auto* list = std::get_if<std::vector<std::string>*>(&field.target)) {
      Apply(*list, node, field.check_list);
    } else if (auto* integer = std::get_if<std::int64_t*>(&field.target)) {
      Apply(*integer, node, field.check_integer);
    } else if (auto* map =
                   std::get_if<std::vector<std::pair<std::string, std::string>>*>(&field.target)) {
      Apply(*map, node, field.check_map);
    } else {
      std::visit([&](auto&& target) { Apply(target, node); }, field.target);
    }
  }

  // Called before the value is stored, so a refused one leaves the target unchanged. The check
  // answers with the reason, or with an empty string to accept. A null never gets here.
  template <class T>
  bool Passes(const YAML::Node& node, const Record::Check<T>& check, const T& value) {
    if (!check) return true;
    std::string why = check(value);
    if (why.empty()) return true;
    problems_.push_back({LineOf(node), KeyPath(), std::move(why)});
    return false;
  }

  // Takes the text of any scalar without asking for its tag: a plain 12 or yes arrives as "12" or
  // "yes".
  void Apply(std::string* target, const YAML::Node& node,
             const Record::Check<std::string>& check = {}) {
    if (node.IsNull()) {
      target->clear();
    } else if (node.IsScalar()) {
      if (Passes(node, check, node.Scalar())) *target = node.Scalar();
    } else {
      Mismatch(node, "string");
    }
  }

  void Apply(std::vector<std::string>* target, const YAML::Node& node,
             const Record::Check<std::vector<std::string>>& check = {}) {
    if (node.IsNull()) {
      target->clear();
      return;
    }
    if (!node.IsSequence()) {
      Mismatch(node, "[]string");
      return;
    }
    // All or nothing: the target is replaced only when each item is a scalar and the check accepts
    // the list. A null item is no scalar and counts as a mismatch.
    std::vector<std::string> items;
    for (const YAML::Node& item : node) {
      if (!item.IsScalar()) {
        Mismatch(item, "string");
        return;
      }
      items.push_back(item.Scalar());
    }
    if (Passes(node, check, items)) *target = std::move(items);
  }

  void Apply(std::vector<std::pair<std::string, std::string>>* target, const YAML::Node& node,
             const Record::Check<std::vector<std::pair<std::string, std::string>>>& check = {}) {
    if (node.IsNull()) {
      target->clear();
      return;
    }
    if (!node.IsMap()) {
      Mismatch(node, "map[string]string");
      return;
    }
    std::vector<std::pair<std::string, std::string>> items;
    std::set<std::string, std::less<>> seen;
    for (const auto& pair : node) {
      // A key without a value is a fault here: its null is not a scalar, so it does not become an
      // empty string.
      for (const YAML::Node& part : {pair.first, pair.second}) {
        if (!part.IsScalar()) {
          Mismatch(part, "string");
          return;
        }
      }
      const std::string& key = pair.first.Scalar();
      // The set only serves to spot repeats; items keeps the order of the document. A repeat drops
      // the whole map, and the target stays as it was.
      if (!seen.insert(key).second) {
        problems_.push_back(
            {LineOf(pair.first), KeyPath(), fmt::format("mapping key {:?} already defined", key)});
        return;
      }
      items.emplace_back(key, pair.second.Scalar());
    }
    if (Passes(node, check, items)) *target = std::move(items);
  }

  void Apply(std::int64_t* target, const YAML::Node& node,
             const Record::Check<std::int64_t>& check = {}) {
    if (node.IsNull()) {
      *target = 0;
      return;
    }
    std::optional<std::int64_t> value;
    // A quoted "12" has the tag "!!str" and is refused. An integer beyond int64 passes the tag
    // test but yields no value, and so ends in the same mismatch.
    if (node.IsScalar() && TagOf(node) == "!!int") value = ToInteger(node.Scalar());
    if (value) {
      if (Passes(node, check, *value)) *target = *value;
    } else {
      Mismatch(node, "int64");
    }
  }

  void Apply(bool* target, const YAML::Node& node) {
    if (node.IsNull()) {
      *target = false;
      return;
    }
    if (node.IsScalar() && TagOf(node) == "!!bool") {
      // An explicit !!bool tag can stand on any text, so the word is looked up again; "!!bool
      // maybe" falls through to the mismatch.
      if (Contains(kTrueWords, node.Scalar()) || Contains(kFalseWords, node.Scalar())) {
        *target = Contains(kTrueWords, node.Scalar());
        return;
      }
    }
    Mismatch(node, "bool");
  }

  void Apply(std::chrono::nanoseconds* target, const YAML::Node& node) {
    if (node.IsNull()) {
      *target = {};
      return;
    }
    if (node.IsScalar()) {
      std::string tag = TagOf(node);
      // A bare integer counts nanoseconds, so 1500 is 1.5 microseconds, while text goes to
      // ParseDuration. A failure in either leads to the mismatch below.
      if (tag == "!!int") {
        if (std::optional<std::int64_t> n = ToInteger(node.Scalar())) {
          *target = std::chrono::nanoseconds(*n);
          return;
        }
      } else if (tag == "!!str") {
        if (platform::Result<units::Duration> d = units::ParseDuration(node.Scalar()); d.ok()) {
          *target = d.value();
          return;
        }
      }
    }
    Mismatch(node, "duration");
  }

  void Apply(const std::shared_ptr<const Record>& record, const YAML::Node& node) {
    if (node.IsNull()) {
      Zero(*record);
    } else if (node.IsMap()) {
      Map(node, *record);
    } else {
      Mismatch(node, record->type_name_);
      return;
    }
    // Has to follow Zero, which sets the flag to false: a section written with nothing under it
    // still counts as given. One of the wrong type has returned before this.
    if (record->given_) *record->given_ = true;
  }

  void Mismatch(const YAML::Node& node, std::string_view type) {
    std::string tag = TagOf(node);
    std::string text = node.IsScalar() ? fmt::format("cannot unmarshal {} `{}` into {}", tag,
                                                     Excerpt(node.Scalar()), type)
                                       : fmt::format("cannot unmarshal {} into {}", tag, type);
    problems_.push_back({LineOf(node), KeyPath(), std::move(text)});
  }

  // The keys from the document down to the one being applied, then `last`.
  std::string KeyPath(std::string_view last = {}) const {
    std::string path;
    for (const std::string& key : path_) path += (path.empty() ? "" : ".") + key;
    if (!last.empty()) path += (path.empty() ? "" : ".") + std::string(last);
    return path;
  }

  const bool list_ignored_;
  std::vector<std::string> path_;
  std::vector<Problem> problems_;
  // Kept apart from the problems because these do not make decoding fail.
  std::vector<Problem> ignored_;
};

Error Decode(std::string_view text, const Record& record, EmptyInput empty,
             std::vector<Problem>* problems) {
  // Has to come before YAML::Load: the parser recurses with each level, and very deep text could
  // use up the stack.
  if (EstimatedDepth(text) > kMaxDepth) {
    return Error(fmt::format("yaml: document nested deeper than {} levels", kMaxDepth),
                 Errc::kTooDeep);
  }
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error(fmt::format("yaml: {}", e.msg), Errc::kSyntax);
    return Error(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg),
        Errc::kSyntax);
  } catch (const std::exception& e) {
    return Error(fmt::format("yaml: {}", e.what()), Errc::kSyntax);
  }
  // A stream without documents loads as a node that has no position.
  if (doc.IsNull() && doc.Mark().is_null()) {
    // Empty input that is allowed leaves the targets alone, unlike a written null, which resets
    // them.
    if (empty == EmptyInput::kEOF) return Error("EOF", Errc::kEOF);
    return {};
  }
  RecordDecoder decoder(problems != nullptr);
  try {
    // The root is level 1. This has to pass before Document copies values, since a few short
    // aliases can stand for a huge text.
    if (std::size_t size = 0; !WithinSize(doc, 1, size)) {
      return Error(fmt::format("yaml: document larger than {} bytes once its aliases are expanded",
                               kMaxExpandedSize),
                   Errc::kTooLarge);
    }
    // Values that fit are stored even when others fail, so after an error the targets may be
    // partly filled.
    decoder.Document(doc, record);
  } catch (const std::exception& e) {
    return Error(fmt::format("yaml: {}", e.what()));
  }
  return decoder.Result(problems);
}

int LineOf(std::string_view text, const std::vector<std::string_view>& path) {
  if (EstimatedDepth(text) > kMaxDepth) return 0;
  try {
    YAML::Node node = YAML::Load(std::string(text));
    int line = 0;
    for (std::string_view key : path) {
      if (!node.IsMap()) return 0;
      auto it = std::find_if(node.begin(), node.end(), [&](const auto& pair) {
        return pair.first.IsScalar() && pair.first.Scalar() == key;
      });
      if (it == node.end()) return 0;
      line = LineOf(it->first);
      node = it->second;
    }
    return line;
  } catch (const std::exception&) {
    return 0;
  }
}

// Writes records out; a friend of Record, as the decoder is.
class RecordEncoder {
 public:
  static void Emit(YAML::Emitter& out, const Record& record) {
    out << YAML::BeginMap;
    for (const Record::Field& field : record.fields_) {
      // A nested record is left out only when it has a Given flag and the flag is false; without a
      // flag it is written in any case.
      if (const auto* nested = std::get_if<std::shared_ptr<const Record>>(&field.target);
          nested && (*nested)->given_ && !*(*nested)->given_) {
        continue;
      }
      out << YAML::Key << field.key << YAML::Value;
      std::visit([&out](auto&& target) { Value(out, target); }, field.target);
    }
    out << YAML::EndMap;
  }

 private:
  // One overload for each type a target can have; std::visit would not compile if one were
  // missing.
  static void Value(YAML::Emitter& out, const std::string* text) { out << *text; }
  static void Value(YAML::Emitter& out, const std::int64_t* n) { out << *n; }
  static void Value(YAML::Emitter& out, const bool* on) { out << *on; }
  static void Value(YAML::Emitter& out, const std::chrono::nanoseconds* d) {
    out << units::FormatDuration(*d);
  }
  static void Value(YAML::Emitter& out, const std::shared_ptr<const Record>& nested) {
    Emit(out, *nested);
  }
  static void Value(YAML::Emitter& out, const std::vector<std::string>* list) {
    out << YAML::Flow << YAML::BeginSeq;
    for (const std::string& item : *list) out << item;
    out << YAML::EndSeq;
  }
  static void Value(YAML::Emitter& out,
                    const std::vector<std::pair<std::string, std::string>>* map) {
    out << YAML::BeginMap;
    for (const auto& [key, value] : *map) out << YAML::Key << key << YAML::Value << value;
    out << YAML::EndMap;
  }
};

std::string Encode(const Record& record) {
  YAML::Emitter out;
  RecordEncoder::Emit(out, record);
  // The emitter adds no line break after the last line, so one is put here.
  return std::string(out.c_str()) + "\n";
}

}  // namespace platform::yaml
