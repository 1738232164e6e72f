// The `maillog:` section of the configuration file: its keys and checks.
//
//   record.Nested("maillog", MailLogRecord(config.MailLog));
//   ... decode ...
//   platform::Error err = CheckMailLog(config.MailLog, text);  // after decoding
//
// Not thread-safe: runs on the entry thread during set-up.
#pragma once

#include "exporter/config.h"
#include "platform/error/error.h"
#include "platform/yaml/yaml.h"

namespace mailgauge::exporter {

// `path`, `journal`, `journal_directory`, `syslog_names`, `journal_check_writer`, `top`;
// strict.
platform::yaml::Record MailLogRecord(MailLogConfig& config);

// What no single key can check: a source given twice, a journal directory
// without the journal, no syslog name, `top` without a log or with a window
// out of range. Puts back the default (no mail log) and says why; success
// otherwise. A section of `text` (the whole file) that the decoder refused
// also puts back the default, and the decoder says why.
platform::Error CheckMailLog(MailLogConfig& config, std::string_view text);

}  // namespace mailgauge::exporter
