// Decoding YAML into records by key, on top of yaml-cpp.
//
// A `Record` names the keys of a record and where each value goes:
//
//   struct Limits { std::string name; std::int64_t size = 0; } limits;
//   platform::yaml::Record record("Limits");
//   record.Text("name", limits.name).Integer("size", limits.size);
//   platform::Error err = platform::yaml::Decode("size: 3\n", record);
//
// Rules: only the first document is read; key names match exactly; keys the
// record lacks are ignored; an absent key leaves its field alone; a key with
// an empty or null value sets the zero value (for a nested record, every
// field in it), and so does a document that is null as a whole. Text fields
// take any scalar's text as written; integers take plain decimal integers
// (a quoted number is text); switches take the YAML 1.1 truth words;
// durations take a duration text or a plain integer count of nanoseconds.
// A value of the wrong type, or a key given twice, leaves its field alone
// while the other keys still apply, and the error lists each such key with
// its line. So does a value its field's check refuses, and in a strict
// record a key the record lacks. A syntax error, nesting deeper than
// kMaxDepth, or a document larger than kMaxExpandedSize once its aliases are
// written out, sets nothing.
//
// An operator's check can ask Decode for the problems one by one, each with
// its line and key, and for the keys a record that is not strict ignores;
// `Encode` writes a record's values back as a document.
//
// Thread-compatible: a Record refers to its targets without owning them and
// must not outlive them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace platform::yaml {

enum class Errc {
  kEOF = 1,       // the stream holds no document
  kSyntax,        // malformed YAML; nothing was set
  kTooDeep,       // nested deeper than kMaxDepth; nothing was set
  kTypeMismatch,  // some keys were left alone; the others were set
  kTooLarge,      // larger than kMaxExpandedSize with its aliases written out; nothing was set
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

// Far beyond any configuration file, and far below what would exhaust the
// stack of yaml-cpp's recursive parser.
inline constexpr int kMaxDepth = 64;

// The most a document may hold with each alias written out in full, counting
// the bytes of its scalars and one for each node: a thousand times a large
// configuration file. One alias of a long text repeated a few hundred
// thousand times would otherwise cost gigabytes to decode.
inline constexpr std::size_t kMaxExpandedSize = 1 << 20;

class Record {
 public:
  // `type_name` names the record in error texts.
  explicit Record(std::string type_name) : type_name_(std::move(type_name)) {}

  // Says why a decoded value is not acceptable; empty when it is. A null
  // value is not checked: it sets the zero value.
  template <class T>
  using Check = std::function<std::string(const T&)>;

  Record& Text(std::string key, std::string& target, Check<std::string> check = {});
  // A sequence of scalars, each taken as text.
  Record& TextList(std::string key, std::vector<std::string>& target,
                   Check<std::vector<std::string>> check = {});
  // A map of scalars to scalars, each taken as text, in document order.
  Record& TextMap(std::string key, std::vector<std::pair<std::string, std::string>>& target,
                  Check<std::vector<std::pair<std::string, std::string>>> check = {});
  Record& Integer(std::string key, std::int64_t& target, Check<std::int64_t> check = {});
  Record& Switch(std::string key, bool& target);
  Record& Duration(std::string key, std::chrono::nanoseconds& target);
  Record& Nested(std::string key, Record record);
  // Keys this record lacks become errors instead of being ignored.
  Record& Strict();
  // The keys of `other` belong to this record too: two records read from one
  // map, when a check must know every key of it.
  Record& Include(const Record& other);
  // As a nested record: `target` tells whether its key is in the document
  // (a map, or null), since an absent section and one of defaults differ.
  Record& Given(bool& target);

 private:
  friend class RecordDecoder;
  friend class RecordEncoder;
  struct Field {
    std::string key;
    std::variant<std::string*, std::int64_t*, bool*, std::chrono::nanoseconds*,
                 std::shared_ptr<const Record>, std::vector<std::string>*,
                 std::vector<std::pair<std::string, std::string>>*>
        target;
    Check<std::string> check_text{};
    Check<std::vector<std::string>> check_list{};
    Check<std::vector<std::pair<std::string, std::string>>> check_map{};
    Check<std::int64_t> check_integer{};
  };

  std::string type_name_;
  bool strict_ = false;
  bool* given_ = nullptr;
  std::vector<Field> fields_;
};

// What a text without any document means.
enum class EmptyInput {
  kNoChange,  // success, nothing set (reading a whole file)
  kEOF,       // the error "EOF", code Errc::kEOF (reading a stream)
};

// One key the decoder refused or ignored.
struct Problem {
  int line = 0;
  std::string key;  // the path of keys, "log.max_size"
  std::string what;
  bool operator==(const Problem&) const = default;
};

// Decodes the first document of `text` into `record`. `problems`, when given,
// also gets each key the error names, in the error's order, followed by the
// keys a record that is not strict ignored (what: "unknown key, ignored").
Error Decode(std::string_view text, const Record& record, EmptyInput empty = EmptyInput::kNoChange,
             std::vector<Problem>* problems = nullptr);

// The line of the key at `path` in the first document of `text`, or 0 when
// it is not there or the text does not load.
int LineOf(std::string_view text, const std::vector<std::string_view>& path);

// The record's values as a YAML document in its keys' order: durations as
// duration texts, a nested record whose Given flag is false left out.
std::string Encode(const Record& record);

}  // namespace platform::yaml

template <>
struct std::is_error_code_enum<platform::yaml::Errc> : std::true_type {};
