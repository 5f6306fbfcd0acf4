#pragma once

#include "metrics/state.hpp"
#include "reports/attachment.hpp"
#include "util/error.hpp"

namespace vexmoor::metrics {

// Reads the attachment with the reader of its kind and adds the report's counts to state.
// Errors: "attachment {} is not valid UTF-8", "parsing TLS-RPT report {}" or "parsing DMARC
// report {}" (the file name), over the reader's error; state is then left as it was.
util::Result<void> apply_report(State& state, const reports::ReportAttachment& attachment);

} // namespace vexmoor::metrics
