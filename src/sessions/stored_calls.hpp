#pragma once
// The tool calls of a stored session made fit to be sent again. A session file
// may come from another program or from a hand edit: arguments written as an
// object, ids written as numbers, a type other than "function", calls without an
// id or a name. Each would make a request that the model service refuses, so a
// resumed conversation takes them mended or leaves them out; the file itself is
// left as it is.
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vantu::sessions {

class StoredCallMender {
public:
    // Takes the next message of the conversation, converted from the record on
    // line `line` of the file, in file order. Mends its calls (arguments that are
    // not text become their JSON text, an id that is a whole number its decimal
    // text, the type "function"), or the id of the call a result answers; drops
    // calls whose id or name is not a non-empty text, and a call whose mended id
    // repeats another call's id of the same message (7 and 7.0 both read "7"),
    // with the results that answered it: those whose id is its id as written.
    // False when the message is left out: a result of a dropped call, or a call
    // message left with neither calls nor content.
    bool take(Json& message, std::size_t line);

    // The one warning that names the file and the lines mended or left out, with
    // how many; "" when every call was well-formed.
    std::string warning(const std::filesystem::path& file) const;

private:
    bool take_calls(Json& message);
    void take_call_list(Json& calls, bool& mended);
    bool take_result(Json& message);
    bool answers_a_repeat(const Json& written_id);
    void note(std::size_t line);

    std::vector<std::size_t> lines_;
    std::size_t mended_ = 0;
    std::size_t dropped_ = 0;
    std::size_t repeats_ = 0;
    std::size_t line_ = 0;
    // The results right after a call message answer its calls; those of its
    // dropped calls go with them.
    bool in_results_ = false;
    bool calls_dropped_ = false;
    std::set<std::string> kept_ids_;
    // Ids as written (their JSON text: 7 is "7", 7.0 is "7.0") of the calls left
    // out as repeats, and how many results each id's kept calls still take.
    std::set<std::string> repeated_ids_;
    std::map<std::string, std::size_t> kept_answers_;
};

}  // namespace vantu::sessions
