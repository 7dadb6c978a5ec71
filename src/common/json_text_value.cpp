#include "common/json_text_value.hpp"

#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"

namespace vantu::common {

namespace {

using Sax = nlohmann::json_sax<Json>;

// Writes each event as JsonText writes the value's parts and, while checking,
// notes whether the value is an object and whether any object repeats a key.
class Copier final : public Sax {
public:
    Copier(JsonText& out, bool checking) : out_(out), checking_(checking) {}

    bool object = false;
    bool repeats_key = false;

    bool null() override { return put(Json()); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
    bool string(string_t& text) override {
        started_ = true;
        out_.string(text);
        return true;
    }
    bool binary(binary_t&) override { return false; }  // JSON text has none
    bool start_object(std::size_t) override {
        if (!started_) object = true;
        started_ = true;
        if (checking_) keys_.emplace_back();
        out_.begin_object();
        return true;
    }
    bool key(string_t& name) override {
        if (checking_ && !keys_.back().insert(name).second) repeats_key = true;
        out_.key(name);
        return true;
    }
    bool end_object() override {
        if (checking_) keys_.pop_back();
        out_.end_object();
        return true;
    }
    bool start_array(std::size_t) override {
        started_ = true;
        out_.begin_array();
        return true;
    }
    bool end_array() override {
        out_.end_array();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    JsonText& out_;
    const bool checking_;
    bool started_ = false;
    std::vector<std::unordered_set<std::string>> keys_;  // of each open object

    bool put(const Json& value) {
        started_ = true;
        out_.value(value);
        return true;
    }
};

}  // namespace

JsonTextValue::JsonTextValue(std::string_view text) {
    // The reader's own order: the text as it is, then with its lone halves mended.
    text_ = text;
    if (check(text)) {
        ok_ = true;
        return;
    }
    if (text.find("\\u") == std::string_view::npos) return;
    std::string repaired = replace_lone_surrogates(text);
    if (repaired == text || !check(repaired)) return;
    repaired_ = std::move(repaired);
    ok_ = true;
}

bool JsonTextValue::check(std::string_view text) {
    if (nests_deeper_than(text)) return false;
    // One reading checks the text and finds whether it is already in the form
    // written, as a call's arguments mostly are: such a text is then copied as
    // it stands, with no reading each time it is written.
    bool read = false;
    const bool same = JsonText::writes(text, [&](JsonText& out) {
        Copier copier(out, true);
        read = Json::sax_parse(text.begin(), text.end(), &copier);
        object_ = copier.object;
        repeats_key_ = copier.repeats_key;
    });
    as_written_ = read && same;
    return read;
}

void JsonTextValue::write(JsonText& out) const {
    const std::string_view source = repaired_.empty() ? text_ : std::string_view(repaired_);
    if (repeats_key_) {
        out.value(Json::parse(source.begin(), source.end()));
        return;
    }
    if (as_written_) {
        out.written(source);
        return;
    }
    Copier copier(out, false);
    Json::sax_parse(source.begin(), source.end(), &copier);
}

}  // namespace vantu::common
