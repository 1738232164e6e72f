// Postfix's "key=value, key=value" lists, read one field at a time.
//
//   FieldReader r("to=<a@b>, relay=local, delay=0.1, dsn=2.0.0, status=sent (ok)");
//   Field f;
//   while (r.Next(f)) ...;  // {"to", "a@b", bracketed}, {"relay", "local"}, ...
//   r.ok();                 // true: the list was well formed up to where it ended
//   r.rest();               // " (ok)": what follows the last value
//
// A key is lower-case letters and underscores followed by '='. A value is
// "<...>" (given without its brackets) or a plain run that ends at ',' or ' ';
// in either, double quotes hide ',', ' ', '<' and '>' and a backslash inside
// quotes escapes the next character, as in a quoted local part. The list goes
// on only where ", " is followed by another key: a client's address, however
// it is quoted, cannot end its field early or add one. Nothing allocates: the
// views point into the text. Not thread-safe per object; pure otherwise.
#pragma once

#include <string_view>

namespace mailgauge::maillog {

struct Field {
  std::string_view key;
  std::string_view value;
  bool bracketed = false;  // the value was written "<...>"
};

class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  // The next field; false at the end of the list or at text that is not a
  // well-formed field (then ok() is false and the reader stays there).
  bool Next(Field& out);
  // False once a field was malformed: an unclosed '<' or quote, a bracketed
  // value not followed by ',', ' ' or the end, a '<' or '>' in a plain value.
  bool ok() const { return ok_; }
  // What follows the last value read (or the whole text before the first).
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
  bool started_ = false;
  bool ok_ = true;
};

}  // namespace mailgauge::maillog
