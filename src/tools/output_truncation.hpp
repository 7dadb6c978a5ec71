#pragma once
// The shell tool's output truncation. It is written once in common, because the
// hook runner, which sits below the tools, reads its commands' output the same way.
#include "common/output_truncation.hpp"

namespace vantu::tools {

using common::DecodedCut;
using common::format_large_output_summary;
using common::HEAD_LINES;
using common::kMaxLineChars;
using common::LineCutter;
using common::MAX_BYTES;
using common::MAX_LINES;
using common::OutputDecoder;
using common::should_truncate;
using common::StreamingTruncator;
using common::TAIL_LINES;
using common::truncate_output;
using common::truncate_tool_result;

}  // namespace vantu::tools
