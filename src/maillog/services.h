// The closed vocabulary of the `service` label: Postfix's daemon and command
// names, and the service names of master.cf ("submission" in
// "postfix/submission/smtpd"). A program name that is neither reads as
// `other`, so forged names cannot fill the family.
//
//   Services s = Services::Load("/etc/postfix/master.cf");
//   s.Label("submission/smtpd");  // "submission/smtpd"
//   s.Label("svc1/smtpd");        // "other"
//
// Thread-safe once built (const).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailgauge::maillog {

inline constexpr std::string_view kDefaultMasterCf = "/etc/postfix/master.cf";

class Services {
 public:
  // Postfix's own names only.
  Services();
  // Postfix's names and those of `master_cf`'s text. A name made of other than letters, digits,
  // '-', '_' and '.' (an inet service's "host:port") is not a program name and
  // is left out; one equal to a reserved label value is left out and said in
  // `warning`.
  static Services Read(std::string_view master_cf_text, std::string* warning);
  // Read() on the file, printing any warning as one line on standard error;
  // Postfix's names only when the file is missing, or (said in one line)
  // cannot be read, is not a regular file or holds more than
  // utils::kMaxReadSize bytes.
  static Services Load(std::string_view master_cf_path);

  // `service` ("smtpd", "submission/smtpd") when every part of it is a known
  // name, "unknown" as is, else "other".
  std::string_view Label(std::string_view service) const;

  // The labels Postfix's delivery agents (smtp, lmtp, local, virtual, pipe,
  // error, discard) log their recipients' status records under: for each
  // master.cf entry that runs one, the agent's name, or "NAME/agent" when
  // the entry sets `-o syslog_name=prefix/NAME` ($service_name expanded);
  // each agent's own name without master.cf. At most one per entry read.
  const std::vector<std::string>& DeliveryLabels() const { return delivery_; }

 private:
  bool Known(std::string_view name) const;
  std::vector<std::string> names_;     // sorted
  std::vector<std::string> delivery_;  // sorted, unique
};

}  // namespace mailgauge::maillog
