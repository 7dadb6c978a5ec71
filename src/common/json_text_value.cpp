#include "common/json_text_value.hpp"

#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "common/json_text.hpp"

namespace vantu::common {

namespace {

using Sax = nlohmann::json_sax<Json>;

// The events of one reading, for the checks or the copy that need them.
class SaxBase : public Sax {
public:
    bool binary(binary_t&) override { return false; }  // JSON text has none
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Whether the value is an object and whether any object repeats a key.
class Checker final : public SaxBase {
public:
    bool object = false;
    bool repeats_key = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        if (!started_) object = true;
        started_ = true;
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        if (!keys_.back().insert(name).second) repeats_key = true;
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return scalar(); }
    bool end_array() override { return true; }

private:
    bool started_ = false;
    std::vector<std::unordered_set<std::string>> keys_;  // of each open object

    bool scalar() {
        started_ = true;
        return true;
    }
};

// Writes each event as JsonText writes the value's parts.
class Copier final : public SaxBase {
public:
    explicit Copier(JsonText& out) : out_(out) {}

    bool null() override { return put(Json()); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
    bool string(string_t& text) override {
        out_.string(text);
        return true;
    }
    bool start_object(std::size_t) override {
        out_.begin_object();
        return true;
    }
    bool key(string_t& name) override {
        out_.key(name);
        return true;
    }
    bool end_object() override {
        out_.end_object();
        return true;
    }
    bool start_array(std::size_t) override {
        out_.begin_array();
        return true;
    }
    bool end_array() override {
        out_.end_array();
        return true;
    }

private:
    JsonText& out_;

    bool put(const Json& value) {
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
    Checker checker;
    if (!Json::sax_parse(text.begin(), text.end(), &checker)) return false;
    object_ = checker.object;
    repeats_key_ = checker.repeats_key;
    return true;
}

void JsonTextValue::write(JsonText& out) const {
    const std::string_view source = repaired_.empty() ? text_ : std::string_view(repaired_);
    if (repeats_key_) {
        out.value(Json::parse(source.begin(), source.end()));
        return;
    }
    Copier copier(out);
    Json::sax_parse(source.begin(), source.end(), &copier);
}

}  // namespace vantu::common
