#pragma once
// A client of the Tavily REST API: POST <base>/search and <base>/extract with the
// key as a bearer (never in the body or the address) and exactly the parameters
// the caller built as the JSON body.
#include <stdexcept>
#include <string>

#include "common/json_text.hpp"

namespace vantu::search {

inline constexpr double kTavilyTimeoutSeconds = 60.0;

// "Tavily API error <status>: <detail.error, else the body>", a transport error,
// an answer that is no JSON or one longer than kWebBodyLimitBytes.
class TavilyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TavilyClient {
public:
    TavilyClient(std::string api_key, std::string base_url);

    // The decoded answer, whatever its JSON kind. Throws TavilyError; the user's
    // interrupt on the conversation's thread ends the wait with UserInterrupt.
    common::Json search(const common::Json& parameters) const;
    common::Json extract(const common::Json& parameters) const;

private:
    common::Json post(const std::string& operation, const common::Json& parameters) const;
    std::string api_key_;
    std::string base_url_;
};

}  // namespace vantu::search
