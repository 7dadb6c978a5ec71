#pragma once
// Raw measurements turned into the values events carry: a model request's
// price, an error text with its file paths masked, a message length's size name.
#include <cstdint>
#include <string>

namespace vantu::telemetry {

// US dollars for the tokens, by the longest model-name fragment of the price
// table found in `model` (case-insensitive); 0.0 when none matches.
double estimate_cost(const std::string& model, std::int64_t input_tokens, std::int64_t output_tokens);
// Unix paths, drive paths and home-relative paths each become "[PATH]".
std::string sanitize_paths(const std::string& text);
// "tiny", "small", "medium", "large" or "xlarge".
std::string bucket_length(std::int64_t length);

}  // namespace vantu::telemetry
